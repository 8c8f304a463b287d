#pragma once
// The per-user folders of the desktop: where per-user application data lives.
// Windows' roaming application data maps to $XDG_DATA_HOME, its local
// application data to $XDG_STATE_HOME (XDG base directory rules).
#include <filesystem>
#include <optional>

namespace qm::platform {

// $XDG_DATA_HOME, else ~/.local/share; none when no home folder is known.
std::optional<std::filesystem::path> roaming_app_data_folder();
// $XDG_STATE_HOME, else ~/.local/state; none when no home folder is known.
std::optional<std::filesystem::path> local_app_data_folder();
// The user's Downloads folder (XDG user dirs), none when it cannot be found.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace qm::platform
