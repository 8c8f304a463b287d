/*
 * Decides what shows above the ordinary windows from the root's children listed top down.
 * `look_at_screen_top()` reads those children from the top, marks each as managed by searching it
 * for WM_STATE (or, without a window manager, by its override-redirect flag), and stops at the
 * first managed one. It then hands the list and the RandR monitors to `what_shows_on_top()`, which
 * works on that data alone. Rectangle edges are widened to 64 bits so that x plus width cannot
 * overflow.
 */
#include "platform/linux/x11_screen_top.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "platform/linux/x11_desktop.hpp"

namespace qm::platform::x11 {
namespace {

// A menu or a switcher is larger than this; a helper window of a few pixels
// left on screen is not something the user works with.
constexpr std::int32_t kSmallestPopup = 8;

std::int64_t right_of(const Rect& r) { return std::int64_t{r.x} + r.width; }
std::int64_t bottom_of(const Rect& r) { return std::int64_t{r.y} + r.height; }

// Edges are inclusive: a window exactly the size of a monitor covers it.
bool covers(const Rect& outer, const Rect& inner) {
  return outer.x <= inner.x && outer.y <= inner.y && right_of(outer) >= right_of(inner) &&
         bottom_of(outer) >= bottom_of(inner);
}

// The comparisons are strict, so rectangles that only touch do not overlap. For example, a window
// at x 1920 beside a monitor at x 0 with width 1920 gives 1920 < 1920, which is false.
bool overlaps(const Rect& a, const Rect& b) {
  return a.x < right_of(b) && b.x < right_of(a) && a.y < bottom_of(b) && b.y < bottom_of(a);
}

std::vector<Rect> monitors_of(Display* display, Window root) {
  std::vector<Rect> monitors;
  int count = 0;
  if (XRRMonitorInfo* infos = XRRGetMonitors(display, root, True, &count)) {
    for (int i = 0; i < count; ++i) monitors.push_back({infos[i].x, infos[i].y, infos[i].width, infos[i].height});
    XRRFreeMonitors(infos);
  }
  // The whole screen is used when RandR reports no monitors.
  if (monitors.empty())
    monitors.push_back({0, 0, DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))});
  return monitors;
}

// Whether `window` or a window inside it has WM_STATE: it is, or frames, a
// window that the window manager manages.
bool holds_managed_window(Display* display, Window window, Atom wm_state) {
  // The search is breadth-first through the whole subtree and stops at the first window with the
  // property.
  std::deque<Window> unseen{window};
  while (!unseen.empty()) {
    const Window next = unseen.front();
    unseen.pop_front();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A length of 0 reads no data, only whether the property exists: `type` stays None when it is
    // absent.
    if (XGetWindowProperty(display, next, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success && data)
      XFree(data);
    if (type != None) return true;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned child_count = 0;
    if (!XQueryTree(display, next, &root, &parent, &children, &child_count)) continue;  // closed meanwhile
    unseen.insert(unseen.end(), children, children + child_count);
    if (children) XFree(children);
  }
  return false;
}

}  // namespace

ScreenTop what_shows_on_top(std::span<const TopWindow> top_first, std::span<const Rect> monitors) {
  std::vector<bool> monitor_covered(monitors.size(), false);
  ScreenTop top;
  for (const TopWindow& window : top_first) {
    if (!window.viewable) continue;
    // Windows stacked below the topmost ordinary window never count.
    if (window.managed) break;  // the ordinary windows start here
    if (window.input_only || window.pill) continue;
    // Windows wholly off every monitor, such as ones parked outside the screen, are skipped.
    const bool on_screen = std::ranges::any_of(monitors, [&](const Rect& m) { return overlaps(window.area, m); });
    if (!on_screen) continue;
    bool covers_one = false;
    // One window can cover several monitors and marks each of them.
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      if (!covers(window.area, monitors[i])) continue;
      monitor_covered[i] = true;
      covers_one = true;
    }
    // A window that covers any monitor is never a popup. Windows under 8 pixels on a side are
    // ignored: a 4×4 helper is not a popup, while a 300×200 menu is.
    if (!covers_one && window.area.width >= kSmallestPopup && window.area.height >= kSmallestPopup) top.popup = true;
  }
  // The empty check is needed because `all_of` over no monitors is true. Several windows may
  // together cover all the monitors.
  top.covered = !monitors.empty() && std::ranges::all_of(monitor_covered, [](bool covered) { return covered; });
  return top;
}

ScreenTop look_at_screen_top(Display* display, unsigned long pill) {
  const Window root = DefaultRootWindow(display);
  Window root_return = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  // When the tree cannot be read, both flags stay false.
  if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) return {};
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  const bool window_manager = gtk::window_manager_running(display, root);
  std::vector<TopWindow> top_first;
  // Listed bottom first; only those above the topmost managed window matter.
  for (unsigned i = count; i-- > 0;) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;  // closed meanwhile
    TopWindow window{.area = {attributes.x, attributes.y, attributes.width, attributes.height},
                     .viewable = attributes.map_state == IsViewable,
                     .input_only = attributes.c_class == InputOnly,
                     .pill = pill != 0 && children[i] == pill};
    // `managed` is computed only for viewable windows other than the pill; the rest stay
    // unmanaged.
    if (window.viewable && !window.pill)
      window.managed = window_manager ? holds_managed_window(display, children[i], wm_state)
                                      : attributes.override_redirect == 0;
    top_first.push_back(window);
    // The managed window itself is kept in the list, so `what_shows_on_top()` stops on it.
    if (window.managed) break;
  }
  if (children) XFree(children);
  const std::vector<Rect> monitors = monitors_of(display, root);
  return what_shows_on_top(top_first, monitors);
}

}  // namespace qm::platform::x11
