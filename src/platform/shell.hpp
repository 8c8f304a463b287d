#pragma once
// The desktop shell: the event loop on the main thread, the program's
// web-view windows, events to their pages, the tray, the opener and starting
// with the session. Backends: GTK 3 + WebKitGTK on X11 (platform/linux) and
// a simulated shell that records what it is asked (platform/sim).
//
// Threads: every request below may be made from any thread. Window requests
// and events are carried out on the main thread in the order they were made
// (one queue for all of them); queries answer on the calling thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"

namespace qm::platform {

// Physical pixels, desktop coordinates.
struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Point {
  double x = 0, y = 0;
};

struct Monitor {
  Rect work_area;      // the monitor less the panels and docks
  double scale = 1.0;  // dots per inch / 96
  bool operator==(const Monitor&) const = default;
};

// 8-bit RGBA, rows top to bottom, not premultiplied.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// A web-view window. Sizes are logical pixels.
struct WindowSpec {
  std::string label;  // "main", "pill"
  std::string page;   // the front-end page it shows: "index.html"
  std::string title;
  std::int32_t width = 800, height = 600;
  std::optional<std::pair<std::int32_t, std::int32_t>> min_size;
  bool centred = false;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;  // the window and the page background
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;
  bool focusable = true;
  bool shadow = true;
  bool resizable = true;
};

// What the window-event handler can do with a close request.
class CloseRequest {
 public:
  void prevent_close() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

struct TrayMenuItem {
  std::string id;    // empty for a separator
  std::string text;  // empty for a separator
  bool separator() const { return id.empty(); }
};

struct TraySpec {
  std::string id;
  std::vector<Image> icon;  // the same picture at one or more sizes
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  // These run on the main thread.
  std::function<void(std::string_view item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  // Whether a tray shows the icon, each time that changes (a tray appears
  // or goes); not shown until first told.
  std::function<void(bool shown)> on_shown;
};

// Opens addresses and files with the user's default applications. Programs
// are started directly, never through a command shell.
class Opener {
 public:
  virtual ~Opener() = default;
  // Error: the system's description.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  virtual std::expected<void, std::string> open_path(const std::string& path) = 0;
  // Opens the desktop's settings for sound input (microphones). Error: the
  // sentence for the user, also when no such settings are installed.
  virtual std::expected<void, std::string> open_sound_input_settings() = 0;
};

// Starting with the desktop session (an XDG autostart entry on Linux).
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> set_enabled(bool on) = 0;
};

class Shell : public EventSink {
 public:
  // --- the main thread ---
  // Runs `work` on the main thread after everything requested before it.
  virtual void post(std::function<void()> work) = 0;
  // Ends the process with `code`: first every exit wait runs (each gets the
  // same deadline), then the log is flushed (bounded), then the process ends
  // without running static destructors. Never returns on a real desktop.
  virtual void exit(int code) = 0;
  // A bounded wait for work that must not be cut off at exit (an insertion
  // that still has to restore the clipboard).
  using ExitWait = std::function<void(std::chrono::steady_clock::time_point deadline)>;
  virtual void add_exit_wait(ExitWait wait) = 0;

  // --- windows ---
  // Builds a web-view window whose page starts loading at once. Main thread.
  virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // The handler of close requests for every window. Set it on the main
  // thread before the event loop runs; it runs on the main thread.
  // A request it does not prevent destroys the window.
  virtual void set_close_handler(std::function<void(std::string_view label, CloseRequest&)> handler) = 0;
  // Requests: queued to the main thread; a missing window is ignored.
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  // Lets clicks pass through the window to the windows below it.
  virtual void ignore_mouse(std::string_view label) = 0;
  // Physical pixels.
  virtual void set_window_size(std::string_view label, std::int32_t width, std::int32_t height) = 0;
  virtual void set_window_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  // Shows the window above every other one without taking the focus.
  virtual void show_window_no_activate(std::string_view label) = 0;

  // --- the desktop (queries, any thread) ---
  // The window that has the user's focus (another program's, usually).
  virtual std::optional<Rect> foreground_window_rect() = 0;
  virtual std::optional<Point> cursor_position() = 0;
  virtual std::optional<Monitor> monitor_at(Point point) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  // --- tray, opener, autostart ---
  // Main thread. The shell keeps the icon for the life of the process.
  virtual std::expected<void, std::string> create_tray(TraySpec spec) = 0;
  // Whether a tray that can show the icon runs on the desktop now (a
  // StatusNotifier host or an XEmbed system tray). Main thread.
  virtual bool tray_host_present() = 0;
  virtual Opener& opener() = 0;
  virtual Autostart& autostart() = 0;

  // --- events (EventSink::emit): queued like window requests, delivered
  // to the page of every window in the order emitted ---
};

}  // namespace qm::platform
