#pragma once
// For tests of the whole dictation on a virtual desktop with a private audio
// server: a microphone of the test's own that plays a tone from the press
// on, and the dictation key held through XTEST.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

// Xlib's macros must come after everything else that includes this.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qm::test {

// Loads the source "E2E-Tone" on the private server; returns its pipe, or
// an empty text when it could not be loaded.
inline std::string load_tone_source() {
  const std::string fifo = std::string(std::getenv("QM_PULSE_DIR")) + "/e2e.fifo";
  const int loaded = std::system(("pactl load-module module-pipe-source source_name=e2e file=" + fifo +
                                  " format=float32le rate=48000 channels=1 source_properties=device.description=E2E-Tone"
                                  " >/dev/null").c_str());
  return loaded == 0 ? fifo : std::string();
}

// Holds right Ctrl for `duration` on an open display.
inline void hold_right_ctrl_on(Display* display, std::chrono::milliseconds duration) {
  const KeyCode right_ctrl = XKeysymToKeycode(display, XK_Control_R);
  XTestFakeKeyEvent(display, right_ctrl, True, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(duration);
  XTestFakeKeyEvent(display, right_ctrl, False, CurrentTime);
  XSync(display, False);
}

// Holds right Ctrl for `duration` while the tone flows into `fifo` (a pipe
// keeps what nobody read, so the tone starts at the press). False when the
// display cannot be reached.
inline bool hold_right_ctrl(const std::string& fifo, std::chrono::milliseconds duration) {
  using namespace std::chrono_literals;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  std::this_thread::sleep_for(300ms);  // the hook thread selects its events
  if (std::system((std::string(QM_SOURCE_DIR) + "/tests/env/feed-sine " + fifo + " 48000 440 0.5 &").c_str()) != 0)
    return false;
  for (int i = 0; i < 500 && !std::filesystem::exists(fifo + ".feeding"); ++i) std::this_thread::sleep_for(2ms);
  hold_right_ctrl_on(display, duration);
  XCloseDisplay(display);
  return true;
}

// Holds right Ctrl for `duration` with no microphone fed. False when the
// display cannot be reached.
inline bool hold_right_ctrl(std::chrono::milliseconds duration) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  hold_right_ctrl_on(display, duration);
  XCloseDisplay(display);
  return true;
}

}  // namespace qm::test
