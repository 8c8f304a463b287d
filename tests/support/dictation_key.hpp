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

// Starts the tone flowing into `fifo` (a pipe keeps what nobody read, so the
// tone starts at the next press).
inline bool start_tone(const std::string& fifo) {
  using namespace std::chrono_literals;
  if (std::system((std::string(QM_SOURCE_DIR) + "/tests/env/feed-sine " + fifo + " 48000 440 0.5 &").c_str()) != 0)
    return false;
  for (int i = 0; i < 500 && !std::filesystem::exists(fifo + ".feeding"); ++i) std::this_thread::sleep_for(2ms);
  return true;
}

// Presses or releases right Ctrl through XTEST. False when the display
// cannot be reached.
inline bool press_right_ctrl(bool down) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Control_R), down ? True : False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

// Holds right Ctrl for `duration` while the tone flows into `fifo`. False
// when the display cannot be reached.
inline bool hold_right_ctrl(const std::string& fifo, std::chrono::milliseconds duration) {
  using namespace std::chrono_literals;
  std::this_thread::sleep_for(300ms);  // the hook thread selects its events
  if (!start_tone(fifo) || !press_right_ctrl(true)) return false;
  std::this_thread::sleep_for(duration);
  return press_right_ctrl(false);
}

// Holds right Ctrl for `duration` with no microphone fed. False when the
// display cannot be reached.
inline bool hold_right_ctrl(std::chrono::milliseconds duration) {
  if (!press_right_ctrl(true)) return false;
  std::this_thread::sleep_for(duration);
  return press_right_ctrl(false);
}

}  // namespace qm::test
