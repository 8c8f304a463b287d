#pragma once
// The main window and the pill. The main window comes from the application
// configuration and is only brought to the front here; the pill is built in
// code, placed at the bottom centre of the monitor the user works on for each
// dictation, and hidden when its page asks, unless a newer dictation has
// shown it since.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "lib.hpp"

namespace qm {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kPillWindowLabel = "pill";

// Shows the main window, un-minimises it and gives it the focus.
void show_main_window(App& app);

platform::WindowSpec pill_window_spec();
// Builds the hidden pill; the error is the shell's.
std::expected<void, std::string> create_pill_window(App& app);

// Where the pill goes on `monitor`: its size and position in physical pixels.
platform::Rect pill_placement(const platform::Monitor& monitor);
// The monitor for the pill: the one holding the centre of the foreground
// window, else the one under the mouse cursor, else the primary one.
std::optional<platform::Monitor> pill_monitor(platform::Shell& shell);

// Any thread (the key thread at each dictation start).
void show_pill(App& app, std::uint64_t dictation_id);
// Hides the pill unless a dictation newer than `dictation_id` showed it.
void hide_pill(App& app, std::uint64_t dictation_id);
// Shows the pill again for a late result of its dictation (a failure that
// comes after the pill has gone), unless a newer dictation showed it.
void show_pill_again(App& app, std::uint64_t dictation_id);

}  // namespace qm
