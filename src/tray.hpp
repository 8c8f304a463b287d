#pragma once
// The tray icon: the permanent way back into the program while its windows
// are hidden, and the way to end it. Where no tray shows it, the main
// window offers its menu's items instead.
#include <expected>
#include <string>
#include <string_view>

#include "lib.hpp"

namespace qm {

platform::TraySpec tray_spec(App& app);
// Builds the icon and its menu once; the error is the shell's.
std::expected<void, std::string> build_tray(App& app);

void on_tray_menu_event(App& app, std::string_view item_id);
void on_tray_icon_event(App& app, const platform::TrayIconEvent& event);
// A tray came or went: noted, logged and told to the pages ("tray").
void on_tray_shown(App& app, bool shown);
// {"shown": whether a tray shows the icon}: the payload of "tray".
std::string tray_status_json(App& app);

}  // namespace qm
