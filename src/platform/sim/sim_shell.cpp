/*
 * A desktop shell for tests that records what it is asked to do. SimOpener keeps each URL it opens
 * and SimAutostart keeps an on/off flag; either can be made to fail with a scripted error.
 * SimShell keeps windows by label, a tray, monitors, a cursor and a foreground rectangle, and logs
 * window, tray and exit operations as text lines that operations() returns and clear_operations()
 * empties. Close and tray handlers are copied under the mutex and called after it is released, so
 * a handler can call back into the shell.
 */
#include "platform/sim/sim_shell.hpp"

#include <fmt/format.h>
#include <utility>

namespace qm::platform::sim {

std::expected<void, std::string> SimOpener::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  // A scripted error is checked first, so a failing open records nothing; it stays in effect until
  // fail_with(std::nullopt).
  if (error_) return std::unexpected(*error_);
  opened_.push_back(url);
  return {};
}

std::expected<void, std::string> SimOpener::open_path(const std::string& path) { return open_url("file://" + path); }

std::expected<void, std::string> SimOpener::open_sound_input_settings() {
  return open_url(std::string(kSoundInputSettings));
}

std::vector<std::string> SimOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void SimOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::expected<bool, std::string> SimAutostart::is_enabled() {
  std::lock_guard lock(mutex_);
  // The scripted error wins over the stored flag, and a failing set_enabled leaves the flag
  // unchanged.
  if (error_) return std::unexpected(*error_);
  return enabled_;
}

std::expected<void, std::string> SimAutostart::set_enabled(bool on) {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  enabled_ = on;
  return {};
}

void SimAutostart::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

void SimShell::emit(std::string_view event, std::string payload_json) { events_.emit(event, std::move(payload_json)); }

// Work runs at once on the calling thread, so it has finished before post returns.
void SimShell::post(std::function<void()> work) { work(); }

// Nothing stops here: the code is only recorded, and a later call overwrites it.
void SimShell::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  operations_.push_back(fmt::format("exit {}", code));
}

void SimShell::add_exit_wait(ExitWait wait) {
  std::lock_guard lock(mutex_);
  exit_waits_.push_back(std::move(wait));
}

std::expected<void, std::string> SimShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  // std::exchange makes the failure one-shot: the next create_window fails, and the one after it
  // succeeds.
  if (window_failure_) return std::unexpected(*std::exchange(window_failure_, std::nullopt));
  // A duplicate label is refused without being logged, and the existing window keeps its state.
  if (windows_.contains(spec.label)) return std::unexpected(fmt::format("a window labelled `{}` already exists", spec.label));
  windows_[spec.label] = SimWindow{spec, spec.visible};
  operations_.push_back("create " + spec.label);
  return {};
}

bool SimShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

void SimShell::set_close_handler(std::function<void(std::string_view, CloseRequest&)> handler) {
  std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
}

template <class Change>
void SimShell::change_window(std::string_view label, std::string operation, Change change) {
  // The operation is logged even when no window has the label; the change is applied only to a
  // window that exists.
  std::lock_guard lock(mutex_);
  operations_.push_back(std::move(operation));
  if (auto it = windows_.find(label); it != windows_.end()) change(it->second);
}

void SimShell::show_window(std::string_view label) {
  change_window(label, fmt::format("show {}", label), [](SimWindow& w) { w.visible = true; });
}

void SimShell::hide_window(std::string_view label) {
  change_window(label, fmt::format("hide {}", label), [](SimWindow& w) { w.visible = false; });
}

void SimShell::unminimize_window(std::string_view label) {
  change_window(label, fmt::format("unminimize {}", label), [](SimWindow& w) { w.minimized = false; });
}

void SimShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  operations_.push_back(fmt::format("focus {}", label));
  // Focusing one window unfocuses every other. A target that is not focusable, or unknown, leaves
  // no window focused.
  for (auto& [name, w] : windows_) w.focused = name == label && w.spec.focusable;
}

void SimShell::ignore_mouse(std::string_view label) {
  change_window(label, fmt::format("ignore-mouse {}", label), [](SimWindow& w) { w.ignores_mouse = true; });
}

void SimShell::set_window_size(std::string_view label, std::int32_t width, std::int32_t height) {
  change_window(label, fmt::format("size {} {}x{}", label, width, height), [&](SimWindow& w) {
    // With no placement yet, the position starts at 0,0. Setting the position first keeps the
    // spec's size, because the other lambda starts from the spec.
    Rect place = w.placement.value_or(Rect{});
    place.width = width;
    place.height = height;
    w.placement = place;
  });
}

void SimShell::set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {
  change_window(label, fmt::format("position {} {},{}", label, x, y), [&](SimWindow& w) {
    Rect place = w.placement.value_or(Rect{0, 0, w.spec.width, w.spec.height});
    place.x = x;
    place.y = y;
    w.placement = place;
  });
}

void SimShell::show_window_no_activate(std::string_view label) {
  // The window's state changes as with show_window. Only the logged line differs, so tests tell
  // the two apart through operations().
  change_window(label, fmt::format("show-no-activate {}", label), [](SimWindow& w) { w.visible = true; });
}

std::optional<Rect> SimShell::foreground_window_rect() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

std::optional<Point> SimShell::cursor_position() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

std::optional<Monitor> SimShell::monitor_at(Point point) {
  std::lock_guard lock(mutex_);
  for (const SimMonitor& m : monitors_) {
    // Areas are half-open: with x = 0 and width = 1920, x = 1919.5 is inside and x = 1920 is not.
    // The far edge is computed in double, so x + width cannot overflow. Where monitors overlap,
    // the first listed one wins.
    if (point.x >= m.area.x && point.y >= m.area.y && point.x < double(m.area.x) + m.area.width &&
        point.y < double(m.area.y) + m.area.height)
      return m.monitor;
  }
  return std::nullopt;
}

std::optional<Monitor> SimShell::primary_monitor() {
  std::lock_guard lock(mutex_);
  // The first monitor flagged primary is returned; with none flagged there is no primary.
  for (const SimMonitor& m : monitors_)
    if (m.primary) return m.monitor;
  return std::nullopt;
}

std::expected<void, std::string> SimShell::create_tray(TraySpec spec) {
  std::lock_guard lock(mutex_);
  // Unlike a window failure, a tray failure is kept and refuses every later call.
  if (tray_failure_) return std::unexpected(*tray_failure_);
  tray_ = std::move(spec);
  operations_.push_back("create tray");
  return {};
}

bool SimShell::tray_host_present() {
  std::lock_guard lock(mutex_);
  return tray_host_present_;
}

void SimShell::set_tray_host_present(bool present) {
  std::lock_guard lock(mutex_);
  tray_host_present_ = present;
}

void SimShell::set_monitors(std::vector<SimMonitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void SimShell::set_foreground_window(std::optional<Rect> rect) {
  std::lock_guard lock(mutex_);
  foreground_ = rect;
}

void SimShell::set_cursor(std::optional<Point> point) {
  std::lock_guard lock(mutex_);
  cursor_ = point;
}

void SimShell::fail_next_window(std::string error) {
  std::lock_guard lock(mutex_);
  window_failure_ = std::move(error);
}

void SimShell::fail_tray(std::string error) {
  std::lock_guard lock(mutex_);
  tray_failure_ = std::move(error);
}

bool SimShell::request_close(std::string_view label) {
  std::function<void(std::string_view, CloseRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    // An unknown label returns false without calling the handler.
    if (!windows_.contains(label)) return false;
    handler = close_handler_;
  }
  CloseRequest request;
  // The handler runs without the lock and may prevent the close through the request.
  if (handler) handler(label, request);
  // A prevented close keeps the window, logs nothing and returns true; a completed close returns
  // false.
  if (request.prevented()) return true;
  std::lock_guard lock(mutex_);
  windows_.erase(windows_.find(label));
  operations_.push_back(fmt::format("destroy {}", label));
  return false;
}

void SimShell::pick_tray_item(std::string_view id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    // Tray events reach a handler only after create_tray has succeeded; before that, they are
    // dropped.
    if (tray_) handler = tray_->on_menu_event;
  }
  if (handler) handler(id);
}

void SimShell::tray_icon_event(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_) handler = tray_->on_icon_event;
  }
  if (handler) handler(event);
}

void SimShell::set_tray_shown(bool shown) {
  std::function<void(bool)> handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_) handler = tray_->on_shown;
  }
  if (handler) handler(shown);
}

std::vector<std::string> SimShell::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

void SimShell::clear_operations() {
  std::lock_guard lock(mutex_);
  operations_.clear();
}

std::optional<SimWindow> SimShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // A copy is returned, so later changes in the shell do not show in it.
  if (auto it = windows_.find(label); it != windows_.end()) return it->second;
  return std::nullopt;
}

std::optional<TraySpec> SimShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::optional<int> SimShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::size_t SimShell::exit_waits() const {
  std::lock_guard lock(mutex_);
  return exit_waits_.size();
}

}  // namespace qm::platform::sim
