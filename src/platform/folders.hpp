#pragma once
// The per-user folders of the desktop: where per-user application data lives.
// Windows' roaming application data maps to $XDG_DATA_HOME, its local
// application data to $XDG_STATE_HOME (XDG base directory rules).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::platform {

// $XDG_DATA_HOME, else ~/.local/share; none when no home folder is known.
std::optional<std::filesystem::path> roaming_app_data_folder();
// $XDG_STATE_HOME, else ~/.local/state; none when no home folder is known.
std::optional<std::filesystem::path> local_app_data_folder();
// Where a file for the user to pick up is saved: the Downloads folder that
// the user's dirs (user-dirs.dirs in `config_home`) name, made for the user
// alone when it is missing, as the desktop's own tools do; else ~/Downloads
// when it is a folder; else the home folder itself. None without a home
// folder.
std::optional<std::filesystem::path> downloads_or_home_folder(const std::optional<std::filesystem::path>& home,
                                                              const std::optional<std::filesystem::path>& config_home);
// The same for this user: $HOME, $XDG_CONFIG_HOME (else ~/.config).
std::optional<std::filesystem::path> downloads_or_home_folder();

// The folder of the files the program ships with (the acknowledgements, the
// ONNX Runtime library): <prefix>/lib/quillmarsh for a program installed as
// <prefix>/bin/quillmarsh, else the program's own folder (a build tree). The
// error is a sentence when the program's own file cannot be found.
std::expected<std::filesystem::path, std::string> resource_folder();
// The same rule for a program file at `program`.
std::filesystem::path resource_folder_of(const std::filesystem::path& program);

}  // namespace qm::platform
