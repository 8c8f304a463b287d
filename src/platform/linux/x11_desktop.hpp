#pragma once
// What the pill's placement asks of the X11 desktop: monitors (RandR 1.5
// monitors, so virtual ones count), their work areas (EWMH), the pointer and
// the focused window (EWMH). Uses a connection of its own, so any thread may
// ask.
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/shell.hpp"

typedef struct _XDisplay Display;

namespace qm::platform::gtk {

struct X11Monitor {
  Rect area;
  Rect work_area;
  double scale = 1.0;
  bool primary = false;
};

// A window property of 32-bit items (longs on the client side); empty when
// absent. `window` and `type` are an X Window and Atom.
std::vector<long> cardinal_property(Display* display, unsigned long window, const char* name, unsigned long type);

// The window manager is alive: its check window names itself. After the
// manager exits, _NET_ACTIVE_WINDOW stays behind and must not be trusted.
bool window_manager_running(Display* display, unsigned long root);

// Whether another client holds the whole keyboard now (a screen locker, an
// open menu): asked by a keyboard grab on `never_mapped`, a window of this
// connection that is never mapped. The server refuses it as AlreadyGrabbed
// (or frozen) while another client holds the keyboard and as unviewable
// otherwise, so nothing is ever grabbed and no program sees a focus change;
// a grab of this connection's own does not count. Costs a round trip.
bool keyboard_held_by_another_client(Display* display, unsigned long never_mapped);
// An input-only window for that question.
unsigned long create_grab_probe_window(Display* display);

// The scale of the desktop (device pixels per 96-DPI pixel), the same for
// every monitor on X11: GTK's window scale, which our windows are laid out
// at, raised to GTK's font DPI over 96 where that asks for more (a desktop
// scaled by Xft.dpi alone).
double desktop_scale(int window_scale, double font_dpi);

// The part of `monitor` inside the desktop's work area; the whole monitor
// when they do not overlap.
Rect monitor_work_area(const Rect& monitor, const std::optional<Rect>& desktop_work_area);

class X11Desktop {
 public:
  X11Desktop() = default;
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  std::vector<X11Monitor> monitors();
  std::optional<Rect> active_window_rect();
  std::optional<Point> pointer();

  // The desktop's scale is GTK's to know, and GTK is the main thread's: it
  // keeps the scale here for the threads that place the pill.
  void set_scale(double scale) { scale_.store(scale); }
  double scale() const { return scale_.load(); }

 private:
  Display* display();  // caller holds mutex_

  std::mutex mutex_;
  Display* display_ = nullptr;
  bool tried_ = false;
  std::atomic<double> scale_{1.0};
};

}  // namespace qm::platform::gtk
