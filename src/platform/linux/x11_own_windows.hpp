#pragma once
// What the main thread's GTK connection knows of our own windows, for the
// hook thread: the X server takes the hooks' connection and GTK's for two
// programs.
#include <chrono>
#include <functional>
#include <optional>

namespace qm::platform::x11 {

// The pill's X window (0 while it has none). It shows above every window
// without the user working with it, so it tells nothing of who holds the
// keyboard. Any thread.
void set_pill_window(unsigned long window);
unsigned long pill_window();

// Whether GTK's connection holds the keyboard now (a menu of ours, the
// drop-down of a page's <select>), asked while some client holds it; none
// when nobody answers within `limit`. The GTK shell installs the answer,
// which it finds on the main thread. Any thread.
using GtkKeyboardCheck = std::function<std::optional<bool>(std::chrono::milliseconds limit)>;
void set_gtk_keyboard_check(GtkKeyboardCheck check);
std::optional<bool> gtk_connection_holds_keyboard(std::chrono::milliseconds limit);

}  // namespace qm::platform::x11
