#pragma once
// Desktop Entry files: the Exec line of a launcher, quoted by the Desktop
// Entry rules, the XDG autostart entry that starts the program with the
// desktop session, and the launchers installed for the user.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/shell.hpp"

namespace qm::platform {

// The value of an Exec key that runs `program` with `args` exactly: each
// argument quoted where it needs it, '%' doubled, and the whole escaped as a
// Desktop Entry string.
std::string desktop_exec_value(const std::vector<std::string>& command);

// The autostart entry in `autostart_folder` ($XDG_CONFIG_HOME/autostart),
// starting `program` with `argument`. Without a folder every request fails.
std::unique_ptr<Autostart> make_xdg_autostart(std::optional<std::filesystem::path> autostart_folder,
                                              std::filesystem::path program, std::string argument);
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::optional<std::filesystem::path> autostart_folder();

// The launchers of $XDG_DATA_HOME and $XDG_DATA_DIRS (GIO's list), in the
// order of their ids.
std::vector<Launcher> installed_launchers();

// The programs that open the sound settings, as command lines: those of the
// desktops named in `current_desktops` (XDG_CURRENT_DESKTOP, names joined by
// ":") first, then the others.
std::vector<std::string> sound_settings_commands(std::string_view current_desktops);

// The default applications' opener (GIO); never a command shell.
std::unique_ptr<Opener> make_gio_opener();

}  // namespace qm::platform
