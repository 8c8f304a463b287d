#pragma once
// A simulated desktop shell for tests. It does what it is asked at once, on
// the calling thread (that thread stands in for the main thread), and
// records every request: window operations, emitted events, the tray,
// opener calls, autostart changes and the exit code.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "platform/sim/recording_events.hpp"

namespace qm::platform::sim {

struct SimWindow {
  WindowSpec spec;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool ignores_mouse = false;
  std::optional<Rect> placement;  // physical pixels, once sized or moved
};

struct SimMonitor {
  Rect area;
  Monitor monitor;
  bool primary = false;
};

class SimOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> open_path(const std::string& path) override;
  // Noted in `opened` as kSoundInputSettings.
  std::expected<void, std::string> open_sound_input_settings() override;
  static constexpr std::string_view kSoundInputSettings = "(sound input settings)";
  std::vector<std::string> opened() const;
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> error_;
};

class SimAutostart final : public Autostart {
 public:
  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> set_enabled(bool on) override;
  // Every later request fails with this error (none: they work again).
  void fail_with(std::optional<std::string> error);

 private:
  std::mutex mutex_;
  bool enabled_ = false;
  std::optional<std::string> error_;
};

class SimShell final : public Shell {
 public:
  // --- the shell ---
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
  Opener& opener() override { return opener_; }
  Autostart& autostart() override { return autostart_; }

  // --- the simulated desktop ---
  void set_monitors(std::vector<SimMonitor> monitors);
  void set_foreground_window(std::optional<Rect> rect);
  void set_cursor(std::optional<Point> point);
  // The next create_window / create_tray fails with this error.
  void fail_next_window(std::string error);
  void fail_tray(std::string error);
  // The user asks to close a window; returns whether the window survived.
  bool request_close(std::string_view label);
  // The user picks a tray menu item or clicks the icon.
  void pick_tray_item(std::string_view id);
  void tray_icon_event(const TrayIconEvent& event);
  // A tray on the desktop takes the icon in, or goes.
  void set_tray_shown(bool shown);
  // Whether the desktop runs a tray at all (it does unless told).
  void set_tray_host_present(bool present);

  // --- what happened ---
  // "show main", "size pill 760x320", "position pill 10,20", ...
  std::vector<std::string> operations() const;
  void clear_operations();
  std::optional<SimWindow> window(std::string_view label) const;
  std::optional<TraySpec> tray() const;
  std::optional<int> exit_code() const;
  std::size_t exit_waits() const;
  RecordingEventSink& events() { return events_; }
  SimOpener& sim_opener() { return opener_; }
  SimAutostart& sim_autostart() { return autostart_; }

 private:
  template <class Change>
  void change_window(std::string_view label, std::string operation, Change change);

  mutable std::mutex mutex_;
  std::map<std::string, SimWindow, std::less<>> windows_;
  std::vector<std::string> operations_;
  std::function<void(std::string_view, CloseRequest&)> close_handler_;
  std::vector<SimMonitor> monitors_;
  std::optional<Rect> foreground_;
  std::optional<Point> cursor_;
  std::optional<std::string> window_failure_, tray_failure_;
  std::optional<TraySpec> tray_;
  bool tray_host_present_ = true;
  std::optional<int> exit_code_;
  std::vector<ExitWait> exit_waits_;
  RecordingEventSink events_;
  SimOpener opener_;
  SimAutostart autostart_;
};

}  // namespace qm::platform::sim
