#pragma once
// The desktop shell on GTK 3 + WebKitGTK 4.1 (X11).
//
// Both windows' web views share one web process: the first view made owns
// the web context, every later one is created related to a view that is
// alive. Each view has
// a user content manager of its own, so the page bridge can tell the windows
// apart.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace qm::platform::gtk {

// How the page side attaches to the web views (a URI scheme on the context,
// script message handlers on each view). Every hook runs on the main thread.
struct WebViewHooks {
  // Once, before the first view is made.
  std::function<void(WebKitWebContext*)> on_context;
  // For each window, after its view is made and before its page loads.
  std::function<void(std::string_view label, WebKitWebView*)> on_view;
  // The address a window's page is loaded from ("index.html" → address);
  // unset: a built-in placeholder page.
  std::function<std::string(std::string_view page)> page_address;
  // Delivers one event to one view; unset: the page gets a DOM event
  // "quillmarsh-event" whose detail is {event, payload}.
  std::function<void(WebKitWebView*, std::string_view event, std::string_view payload_json)> deliver_event;
};

struct GtkShellOptions {
  WebViewHooks web_views;
  std::vector<Image> window_icon;  // every size, smallest first
  std::unique_ptr<Opener> opener;
  std::unique_ptr<Autostart> autostart;
  // Test-only: the window whose view WebKitWebDriver may drive (none when
  // empty).
  std::string automated_window;
  // Runs first when the program ends, on the thread that ends it, before
  // anything that may wait: what must stop at once (taking later launches).
  std::function<void()> on_exit;
};

// The longest the program takes to end once asked: the exit waits, then
// the log's flush.
std::chrono::milliseconds longest_exit();

// Test build only: how long an extra exit wait lasts
// (QUILLMARSH_TEST_SLOW_EXIT_MS), as a slow keyring or paste can make the
// end last; zero in the program users run.
std::chrono::milliseconds slow_exit_for_tests();

class GtkShell final : public Shell {
 public:
  // Opens the display; the error says why it could not be opened.
  static std::expected<std::unique_ptr<GtkShell>, std::string> open(GtkShellOptions options);
  ~GtkShell() override;

  // Runs `on_ready` on the main thread, then the event loop; never returns.
  [[noreturn]] void run(const std::function<void()>& on_ready);

  void emit(std::string_view event, std::string payload_json) override;
  void post(std::function<void()> work) override;
  void exit(int code) override;
  void add_exit_wait(ExitWait wait) override;

  std::expected<void, std::string> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  void set_close_handler(std::function<void(std::string_view, CloseRequest&)> handler) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void ignore_mouse(std::string_view label) override;
  void set_window_size(std::string_view label, std::int32_t width, std::int32_t height) override;
  void set_window_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  void show_window_no_activate(std::string_view label) override;

  std::optional<Rect> foreground_window_rect() override;
  std::optional<Point> cursor_position() override;
  std::optional<Monitor> monitor_at(Point point) override;
  std::optional<Monitor> primary_monitor() override;

  std::expected<void, std::string> create_tray(TraySpec spec) override;
  bool tray_host_present() override;

  // Test-only (automation): destroys the window at once. Main thread.
  void destroy_window(std::string_view label);
  Opener& opener() override;
  Autostart& autostart() override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::platform::gtk
