#pragma once
// Which application has the keyboard focus, and what kind of application it
// is. Applications are known by the lower-cased file name of their program
// ("winword.exe"); programs of this platform are first given the name of
// their counterpart, so that one set of tables serves every platform. Their
// display name stays their own.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"
#include "settings.hpp"

namespace qm {

struct FocusedApp {
  std::optional<std::string> exe;    // lower-cased program file name, or its counterpart's
  std::optional<std::string> title;  // read for browsers only
  platform::WindowId window = 0;     // the foreground window
  platform::WindowId focus = 0;      // the control with the keyboard focus
  // The program's own lower-cased file name ("gedit" where `exe` is
  // "notepad.exe"); none where it is `exe` itself.
  std::optional<std::string> program;
  std::optional<std::string> window_class;  // as the window system names it
  // Built on Chromium: a Chromium browser, or a program such as VS Code or
  // Slack under a name of its own.
  bool chromium = false;
  bool operator==(const FocusedApp&) const = default;
};

struct WebApp {
  std::string_view name;
  Category category;
  bool operator==(const WebApp&) const = default;
};

FocusedApp read_focused_app(platform::Desktop& desktop);

// The program's file name: after the last "/" or "\", lower-cased.
std::string program_name_from_image(std::string_view path);
// The executable name for a program path: its file name, replaced by the
// counterpart's name when this platform's program has one
// ("gnome-terminal-server" -> "windowsterminal.exe").
std::string exe_name_from_image(std::string_view path);

bool is_browser(std::string_view exe);
bool is_chromium_browser(std::string_view exe);
// The resource pack of Chromium's own user interface, which every program
// built on it loads (Chromium, Electron and CEF programs; not Qt WebEngine,
// which brings its own): a program with it mapped is built on Chromium.
inline constexpr std::string_view kChromiumResourcePack = "chrome_100_percent.pak";
// An unknown program counts as a terminal: it may not be able to undo a paste.
bool is_terminal(const std::optional<std::string>& exe);
// A window class (X11 WM_CLASS: instance and class joined by a space) that
// belongs to a terminal.
bool is_terminal_window_class(std::string_view window_class);
std::optional<WebApp> web_app_from_title(const std::optional<std::string>& title);
// The name the application goes by: the web application in a browser, else
// the program's own name as the desktop shows it (the Name of the launcher
// among `launchers` that starts it), else one made from its file name.
std::optional<std::string> app_display_name(const FocusedApp& app, std::span<const platform::Launcher> launchers = {});
Category app_category(const FocusedApp& app);

}  // namespace qm
