#pragma once
// Another program that takes the whole keyboard, on a display connection
// of its own, behind a window of the given look: as an X11 screen locker
// does, with a full-screen override-redirect window (i3lock, xscreensaver)
// or an invisible one (xtrlock); or as a menu does, with a small popup.
#include <chrono>
#include <thread>

// Xlib's macros must come after everything else that includes this.
#include <X11/Xlib.h>

namespace qm::test {

enum class TakerLook { full_screen, invisible, popup };

class KeyboardTaker {
 public:
  explicit KeyboardTaker(TakerLook look = TakerLook::full_screen) : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display_, screen);
    const auto width = static_cast<unsigned>(DisplayWidth(display_, screen));
    const auto height = static_cast<unsigned>(DisplayHeight(display_, screen));
    if (look == TakerLook::invisible)
      window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent,
                              CWOverrideRedirect, &attributes);
    else if (look == TakerLook::popup)
      window_ = XCreateWindow(display_, RootWindow(display_, screen), 40, 40, 200, 300, 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    else
      window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, width, height, 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    // The grab succeeds once the window is viewable.
    for (int attempt = 0; attempt < 500 && !holds_; ++attempt) {
      holds_ = XGrabKeyboard(display_, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
      if (!holds_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XSync(display_, False);
  }
  ~KeyboardTaker() { give_back(); }
  KeyboardTaker(const KeyboardTaker&) = delete;
  KeyboardTaker& operator=(const KeyboardTaker&) = delete;

  bool holds() const { return holds_; }
  Window window() const { return window_; }

  // Ungrabs and goes away, as a locker does once unlocked.
  void give_back() {
    if (!display_) return;
    XUngrabKeyboard(display_, CurrentTime);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
    display_ = nullptr;
    holds_ = false;
  }

 private:
  Display* display_;
  Window window_ = None;
  bool holds_ = false;
};

// Whether any client holds the keyboard now: the server refuses a grab on a
// window that was never mapped as AlreadyGrabbed only then.
inline bool keyboard_taken() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Window probe =
      XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
  const int status = XGrabKeyboard(display, probe, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  XCloseDisplay(display);
  return status == AlreadyGrabbed;
}

}  // namespace qm::test
