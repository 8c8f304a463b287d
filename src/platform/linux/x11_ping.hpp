#pragma once
// Asks a window's program whether it has caught up with its events, through
// the window manager's ping (_NET_WM_PING): a program answers a ping when
// it handles it, so the answer means every event queued for it before the
// ping (the keys just typed, a keyboard-map change) has been handled. A
// program handles its events in order, so the answer to one ping also
// answers every earlier ping of the same window.
#include <X11/Xlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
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

  // Pings the program of `window`; returns the ping's number, or none when
  // it does not take pings (or the window is gone).
  std::optional<long> send(Window window);
  // Whether the program of `window` takes pings; if it does, the window's
  // destruction is heard of from now on, as after send().
  bool prepare(Window window);
  // Pings a window that prepare() found to take pings through `display`, a
  // connection of the caller's: the ping reaches the program after what the
  // caller sent there before, and nothing waits for the server. An error
  // for a window gone meanwhile comes on `display`.
  long send_through(Display* display, Window window);
  // The latest ping of `window` answered so far (0 for none), as far as the
  // answers that have arrived tell; does not wait.
  long last_answered(Window window);
  // Whether the ping numbered `ping` (or a later one) of `window` has been
  // answered, waiting up to `limit` for it.
  bool answered(Window window, long ping, std::chrono::milliseconds limit);
  // Pings and waits up to `limit` for the answer; false when the program
  // does not take pings or gave no answer in time.
  bool caught_up(Window window, std::chrono::milliseconds limit);
  // Whether the window that the ping numbered `ping` went to has been
  // destroyed since: that ping is never answered, though a window created
  // later (by another program, even) may have the same id.
  bool went_away(Window window, long ping);

 private:
  explicit X11Ping(Display* display);
  bool takes_pings(Window window);
  // Notes the answers and the destructions of pinged windows that have
  // arrived.
  void read_answers();
  // Reads every event the server has sent until now.
  void read_all_until_now();
  bool gone(Window window, long ping) const;
  XEvent ping_event(Window window, long number) const;

  Display* display_;
  Window root_;
  Atom protocols_, ping_;
  long next_ping_ = 1;
  struct Pinged {
    long last_answered = 0;
    long gone_before = 0;  // pings numbered below went to a window destroyed since
  };
  std::map<Window, Pinged> pinged_;
};

}  // namespace qm::platform::x11
