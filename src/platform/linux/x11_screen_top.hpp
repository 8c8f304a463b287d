#pragma once
// What shows above the ordinary windows of the X11 screen (those the window
// manager places): a window that covers every monitor, as a screen locker's
// does, or a smaller one, such as an open menu (the window manager's own
// too), the window manager's window switcher or a notification. Asked while
// another program holds the keyboard, to tell a screen locker from a menu.
#include <cstdint>
#include <span>

#include "platform/shell.hpp"

typedef struct _XDisplay Display;

namespace qm::platform::x11 {

// One child of the root window, as the look needs it.
struct TopWindow {
  Rect area;
  bool viewable = false;
  bool input_only = false;  // never shows anything
  bool managed = false;     // an ordinary window: one the window manager places, or its frame
  bool pill = false;        // our pill, which hides nothing the user works with
};

struct ScreenTop {
  bool covered = false;  // every monitor is covered by one of them
  bool popup = false;    // a smaller one shows on a monitor
  bool operator==(const ScreenTop&) const = default;
};

// Of the children of the root window, listed top first: the visible windows
// above the topmost managed one but the pill, and what they show. A menu of
// ours counts like any other program's.
ScreenTop what_shows_on_top(std::span<const TopWindow> top_first, std::span<const Rect> monitors);

// The same read from the display: the root's children and the RandR
// monitors (the whole screen without RandR); `pill` is the pill's window (0:
// none). A window is managed when it holds a window with WM_STATE (which the
// window manager sets on each window it manages), itself or in its frame;
// the window manager's own windows (its menus) hold none, whether
// override-redirect or not. Without a window manager, the windows that are
// not override-redirect are the ordinary ones. Some round trips per window
// above the topmost managed one. Windows that close meanwhile raise X errors
// (BadWindow) that the caller's error handler is to take quietly.
ScreenTop look_at_screen_top(Display* display, unsigned long pill);

}  // namespace qm::platform::x11
