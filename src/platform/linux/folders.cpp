#include "platform/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qm::platform {
namespace {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
    return std::filesystem::path(entry->pw_dir);
  return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path (relative
// values are invalid and ignored), else the fallback under the home folder.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback_under_home) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  if (auto home = home_folder()) return *home / fallback_under_home;
  return std::nullopt;
}

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs, a line such as
// XDG_DOWNLOAD_DIR="$HOME/Downloads"; none when it is missing, not absolute,
// or the home folder itself (which means "not configured").
std::optional<std::filesystem::path> named_downloads_folder(const std::filesystem::path& home,
                                                            const std::filesystem::path& config_home) {
  std::ifstream dirs(config_home / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(dirs, line)) {
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.starts_with("$HOME")) value = home.string() + value.substr(5);
    if (value.empty() || value[0] != '/') return std::nullopt;
    const std::filesystem::path named = std::filesystem::path(value).lexically_normal();
    if ((named / "") == (home / "").lexically_normal()) return std::nullopt;
    return named;
  }
  return std::nullopt;
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> local_app_data_folder() { return xdg_folder("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> downloads_or_home_folder(const std::optional<std::filesystem::path>& home,
                                                              const std::optional<std::filesystem::path>& config_home) {
  if (!home) return std::nullopt;
  if (auto named = config_home ? named_downloads_folder(*home, *config_home) : std::nullopt) {
    // Only the folder itself is made: a missing parent may be a drive that
    // is not mounted.
    if (is_folder(*named) || ::mkdir(named->c_str(), 0700) == 0) return named;
  }
  if (is_folder(*home / "Downloads")) return *home / "Downloads";
  return home;
}

std::optional<std::filesystem::path> downloads_or_home_folder() {
  return downloads_or_home_folder(home_folder(), xdg_folder("XDG_CONFIG_HOME", ".config"));
}

std::filesystem::path resource_folder_of(const std::filesystem::path& program) {
  const std::filesystem::path folder = program.parent_path();
  if (folder.filename() == "bin") {
    const std::filesystem::path installed = folder.parent_path() / "lib/quillmarsh";
    std::error_code ec;
    if (std::filesystem::is_directory(installed, ec)) return installed;
  }
  return folder;
}

std::expected<std::filesystem::path, std::string> resource_folder() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("The program cannot find its own file: " + ec.message());
  return resource_folder_of(program);
}

}  // namespace qm::platform
