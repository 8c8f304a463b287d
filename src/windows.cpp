/*
 * Brings the main window forward, and builds, places, shows and hides the borderless pill window
 * through the app's platform shell. Placement runs in two steps: pill_monitor picks a monitor,
 * then pill_placement scales the pill's fixed size by that monitor's scale and sets it at the
 * bottom centre of the work area. show_pill writes its dictation id into the app's shared pill
 * generation counter. hide_pill and show_pill_again compare their id with that counter, so a call
 * for an older dictation cannot undo what a newer one showed.
 */
#include "windows.hpp"

#include <cmath>
#include <limits>

namespace qm {
namespace {

// Rounds half away from zero into the 32-bit range; not-a-number gives 0.
std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // A rounded value at or past either bound, infinities included, clamps to that bound, so the
  // cast below never goes out of range.
  if (rounded <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

// 32-bit sums wrap as the window system's own arithmetic does.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  // The addition is done on unsigned values, where wrap-around is defined; signed overflow would
  // be undefined.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

constexpr std::int32_t kPillWidth = 760;
constexpr std::int32_t kPillHeight = 320;

}  // namespace

void show_main_window(App& app) {
  platform::Shell& shell = app.shell();
  // Without a main window this does nothing; the order is show, then un-minimise, then take the
  // focus.
  if (!shell.has_window(kMainWindowLabel)) return;
  shell.show_window(kMainWindowLabel);
  shell.unminimize_window(kMainWindowLabel);
  shell.focus_window(kMainWindowLabel);
}

// Width and height here are the unscaled constants; show_pill replaces them with the scaled size
// from pill_placement before each showing.
platform::WindowSpec pill_window_spec() {
  platform::WindowSpec spec;
  spec.label = kPillWindowLabel;
  spec.page = "pill.html";
  spec.title = "Quillmarsh pill";
  spec.width = kPillWidth;
  spec.height = kPillHeight;
  spec.visible = false;
  spec.decorations = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.focused = false;
  spec.focusable = false;
  spec.shadow = false;
  spec.resizable = false;
  return spec;
}

std::expected<void, std::string> create_pill_window(App& app) {
  // On failure the shell's error is returned as it is, and mouse pass-through is never set.
  if (auto built = app.shell().create_window(pill_window_spec()); !built) return built;
  // The backend builds the pill as a window that can never take the focus
  // (no-activate and tool-window styles on Windows have no separate step).
  app.shell().ignore_mouse(kPillWindowLabel);
  return {};
}

platform::Rect pill_placement(const platform::Monitor& monitor) {
  const platform::Rect& area = monitor.work_area;
  // Example: at scale 1.5 the pill is round(760 × 1.5) = 1140 by round(320 × 1.5) = 480 pixels.
  const std::int32_t width = round_to_i32(kPillWidth * monitor.scale);
  const std::int32_t height = round_to_i32(kPillHeight * monitor.scale);
  // 64-bit intermediate sums: a huge work area must not overflow here.
  const auto x = static_cast<std::int64_t>(area.x) + (static_cast<std::int64_t>(area.width) - width) / 2;
  // Example: work area {0, 0, 1920, 1040} at scale 1 gives x = (1920 − 760) / 2 = 580 and y = 1040
  // − 320 = 720. If the pill is wider than the area, x falls to the left of area.x.
  const auto y = static_cast<std::int64_t>(area.y) + area.height - height;
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), width, height};
}

std::optional<platform::Monitor> pill_monitor(platform::Shell& shell) {
  if (auto rect = shell.foreground_window_rect()) {
    // (x + (x + width)) × 0.5 equals x + width / 2; for example x = 100 and width = 800 give 1000
    // × 0.5 = 500. Wrapping keeps huge rectangles from overflowing a signed int.
    const platform::Point centre{wrapping_add(rect->x, wrapping_add(rect->x, rect->width)) * 0.5,
                                 wrapping_add(rect->y, wrapping_add(rect->y, rect->height)) * 0.5};
    if (auto monitor = shell.monitor_at(centre)) return monitor;
  }
  if (auto cursor = shell.cursor_position()) {
    if (auto monitor = shell.monitor_at(*cursor)) return monitor;
  }
  return shell.primary_monitor();
}

void show_pill(App& app, std::uint64_t dictation_id) {
  // The id is stored before the window check, so the generation moves on even when no pill window
  // exists.
  app.pill_show_generation().exchange(dictation_id);
  platform::Shell& shell = app.shell();
  if (!shell.has_window(kPillWindowLabel)) return;
  // With no monitor found, the pill keeps its previous size and position.
  if (auto monitor = pill_monitor(shell)) {
    const platform::Rect place = pill_placement(*monitor);
    shell.set_window_size(kPillWindowLabel, place.width, place.height);
    shell.set_window_position(kPillWindowLabel, place.x, place.y);
  }
  shell.show_window_no_activate(kPillWindowLabel);
}

void show_pill_again(App& app, std::uint64_t dictation_id) {
  // Only strictly older ids are dropped; the id equal to the stored generation is shown again.
  if (dictation_id < app.pill_show_generation().load()) return;
  show_pill(app, dictation_id);
}

void hide_pill(App& app, std::uint64_t dictation_id) {
  if (dictation_id < app.pill_show_generation().load()) return;
  if (app.shell().has_window(kPillWindowLabel)) app.shell().hide_window(kPillWindowLabel);
}

}  // namespace qm
