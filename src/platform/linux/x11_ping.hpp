#pragma once
// Asks a window's program whether it has caught up with its events, through
// the window manager's ping (_NET_WM_PING): a program answers a ping when
// it handles it, so the answer means every event queued for it before the
// ping (the keys just typed, a keyboard-map change) has been handled.
#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <string>

namespace qm::platform::x11 {

class X11Ping {
 public:
  // A connection of its own, which hears the answers sent to the root
  // window; nullptr when the display cannot be opened.
  static std::unique_ptr<X11Ping> open(const std::string& display_name);
  ~X11Ping();
  X11Ping(const X11Ping&) = delete;
  X11Ping& operator=(const X11Ping&) = delete;

  // True once the program of `window` answered, false when it does not
  // take pings or gave no answer within `limit` (then, or once before).
  bool caught_up(Window window, std::chrono::milliseconds limit);

 private:
  explicit X11Ping(Display* display);
  bool takes_pings(Window window);

  Display* display_;
  Window root_;
  Atom protocols_, ping_;
  long next_token_ = 1;
  Window unanswered_ = None;
};

}  // namespace qm::platform::x11
