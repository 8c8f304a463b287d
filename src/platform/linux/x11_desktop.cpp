#include "platform/linux/x11_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qm::platform::gtk {

bool keyboard_held_by_another_client(Display* display, Window never_mapped) {
  const int status = XGrabKeyboard(display, never_mapped, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  // Should a server ever let an unmapped window grab, it is given back at once.
  if (status == GrabSuccess) {
    XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
  }
  return status == AlreadyGrabbed || status == GrabFrozen;
}

Window create_grab_probe_window(Display* display) {
  const Window window =
      XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
  XSync(display, False);
  return window;
}

std::vector<long> cardinal_property(Display* display, Window window, const char* name, Atom type) {
  const Atom atom = XInternAtom(display, name, True);
  if (atom == None) return {};
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, atom, 0, 1024, False, type, &actual_type, &actual_format, &count, &remaining,
                         &data) != Success ||
      !data)
    return {};
  std::vector<long> values;
  if (actual_format == 32) {
    const long* items = reinterpret_cast<const long*>(data);
    values.assign(items, items + count);
  }
  XFree(data);
  return values;
}

bool window_manager_running(Display* display, Window root) {
  const auto check = cardinal_property(display, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty() || check[0] == 0) return false;
  const auto self = cardinal_property(display, static_cast<Window>(check[0]), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  return !self.empty() && self[0] == check[0];
}

double desktop_scale(int window_scale, double font_dpi) {
  return std::max(static_cast<double>(std::max(1, window_scale)), font_dpi / 96.0);
}

Rect monitor_work_area(const Rect& monitor, const std::optional<Rect>& desktop) {
  if (!desktop) return monitor;
  const std::int64_t left = std::max<std::int64_t>(monitor.x, desktop->x);
  const std::int64_t top = std::max<std::int64_t>(monitor.y, desktop->y);
  const std::int64_t right =
      std::min<std::int64_t>(std::int64_t{monitor.x} + monitor.width, std::int64_t{desktop->x} + desktop->width);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{monitor.y} + monitor.height, std::int64_t{desktop->y} + desktop->height);
  if (right <= left || bottom <= top) return monitor;
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(right - left),
          static_cast<std::int32_t>(bottom - top)};
}

X11Desktop::~X11Desktop() {
  if (display_) XCloseDisplay(display_);
}

Display* X11Desktop::display() {
  if (!tried_) {
    tried_ = true;
    display_ = XOpenDisplay(nullptr);
  }
  return display_;
}

std::vector<X11Monitor> X11Desktop::monitors() {
  std::lock_guard lock(mutex_);
  Display* d = display();
  if (!d) return {};
  const Window root = DefaultRootWindow(d);

  std::optional<Rect> desktop_area;
  const auto areas = cardinal_property(d, root, "_NET_WORKAREA", XA_CARDINAL);
  const auto current = cardinal_property(d, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  const std::size_t desktop = current.empty() ? 0 : static_cast<std::size_t>(current[0]);
  if (areas.size() >= (desktop + 1) * 4) {
    const long* a = &areas[desktop * 4];
    desktop_area = Rect{static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1]),
                        static_cast<std::int32_t>(a[2]), static_cast<std::int32_t>(a[3])};
  }
  const double scale = this->scale();

  std::vector<X11Monitor> result;
  int count = 0;
  XRRMonitorInfo* infos = XRRGetMonitors(d, root, True, &count);
  for (int i = 0; infos && i < count; ++i) {
    const Rect area{infos[i].x, infos[i].y, infos[i].width, infos[i].height};
    result.push_back({area, monitor_work_area(area, desktop_area), scale, infos[i].primary != 0});
  }
  if (infos) XRRFreeMonitors(infos);
  if (result.empty()) {  // no RandR: the whole screen is one monitor
    const Rect screen{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    result.push_back({screen, monitor_work_area(screen, desktop_area), scale, true});
  }
  return result;
}

std::optional<Rect> X11Desktop::active_window_rect() {
  std::lock_guard lock(mutex_);
  Display* d = display();
  if (!d) return std::nullopt;
  const Window root = DefaultRootWindow(d);
  if (!window_manager_running(d, root)) return std::nullopt;
  const auto active = cardinal_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (active.empty() || active[0] == 0) return std::nullopt;
  const auto window = static_cast<Window>(active[0]);
  XWindowAttributes attributes{};
  Window child = None;
  int x = 0, y = 0;
  if (!XGetWindowAttributes(d, window, &attributes) || !XTranslateCoordinates(d, window, root, 0, 0, &x, &y, &child))
    return std::nullopt;
  // The frame belongs to the window's rectangle, as the user sees it.
  const auto frame = cardinal_property(d, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  const long left = frame.size() == 4 ? frame[0] : 0, right = frame.size() == 4 ? frame[1] : 0;
  const long top = frame.size() == 4 ? frame[2] : 0, bottom = frame.size() == 4 ? frame[3] : 0;
  return Rect{static_cast<std::int32_t>(x - left), static_cast<std::int32_t>(y - top),
              static_cast<std::int32_t>(attributes.width + left + right),
              static_cast<std::int32_t>(attributes.height + top + bottom)};
}

std::optional<Point> X11Desktop::pointer() {
  std::lock_guard lock(mutex_);
  Display* d = display();
  if (!d) return std::nullopt;
  Window root_return = None, child = None;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask))
    return std::nullopt;
  return Point{static_cast<double>(root_x), static_cast<double>(root_y)};
}

}  // namespace qm::platform::gtk
