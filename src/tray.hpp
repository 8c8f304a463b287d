#pragma once
// The tray icon: the permanent way back into the program while its windows
// are hidden, and the only way to end it.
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

}  // namespace qm
