#pragma once
// The installed tree of the program, as `cmake --install` makes it, and how
// an update package replaces it: the marker the install writes, unpacking a
// package next to the installation with every entry kept inside, and the
// swap by rename that leaves the old or the new tree whole at every moment.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// "share/quillmarsh/installation.json" under the prefix: written by the
// install, listing the prefix it was made for and every file it put there
// (paths relative to the prefix, the marker's own included).
inline constexpr std::string_view kInstallMarkerPath = "share/quillmarsh/installation.json";
inline constexpr std::string_view kInstalledProgramPath = "bin/quillmarsh";
inline constexpr std::string_view kInstalledLauncherPath = "share/applications/quillmarsh.desktop";

// The running program, by the name the kernel gives it: the installation
// it belongs to decides whether it updates itself.
inline constexpr std::string_view kRunningProgram = "/proc/self/exe";

struct InstallMarker {
  std::string prefix;
  std::vector<std::string> files;
};

std::expected<InstallMarker, std::string> parse_install_marker(std::string_view text);
std::string install_marker_json(const InstallMarker& marker);

// The installation the program at `program` belongs to: the prefix above
// its "bin" folder, when that carries the install marker. The error is the
// sentence for a program that runs from its build folder.
std::expected<std::filesystem::path, std::string> find_installation(const std::filesystem::path& program);

// Refuses a prefix that holds anything the install did not put there (a
// shared prefix such as /usr/local must never be swapped).
std::expected<void, std::string> check_installation_is_own(const std::filesystem::path& root);

// Unpacks a gzip-compressed tar package into `destination` (made here; it
// must not exist). Only regular files, folders and symbolic links whose
// targets stay inside are accepted; an absolute name, a ".." step, a name
// under a link, a repeated name or a file larger than `max_file_bytes`
// refuses the whole package. Nothing is written outside `destination`.
std::expected<void, std::string> unpack_package(const std::filesystem::path& archive,
                                                const std::filesystem::path& destination,
                                                std::uint64_t max_total_bytes);

// Makes an unpacked tree fit the installation at `root`: its launcher and its
// marker name `root` instead of the prefix the package was made for.
std::expected<void, std::string> adapt_unpacked_tree(const std::filesystem::path& tree,
                                                     const std::filesystem::path& root);

// Exchanges two folders on one file system atomically (falls back to two
// renames, undone on failure, where the file system cannot exchange).
std::expected<void, std::string> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// The folder beside the installation where an update is prepared.
std::filesystem::path update_staging_folder(const std::filesystem::path& root);

}  // namespace qm
