#pragma once
// The updater of an installed copy: asks the update feed for a newer
// version, downloads its package to a file beside the installation while
// hashing it, checks the minisign signature against the built-in key,
// unpacks it with every entry kept inside, swaps it in by rename and starts
// the new program in place of this process.
//
// The feed is JSON of our own:
//   {"version": "0.1.2", "notes": "…" (optional),
//    "platforms": {"linux-x86_64": {"url": "https://…/package.tar.gz",
//                                   "signature": "<the .minisig file>"}}}
// The signature's trusted comment names the version and the package's file
// (update_trusted_comment), so a package is installed only as the version
// it was signed for, and only over an older one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates.hpp"

namespace qm {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
inline constexpr std::string_view kUpdateFeedPath = "/releases/windows/latest.json";
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

// The new program's argument after an update: the user installed it from
// the main window, which the new program shows again.
inline constexpr std::string_view kShowWindowArgument = "--show-window";

struct PackageUpdaterConfig {
  std::string feed_url;
  std::string public_key_base64;  // of the two-line minisign public key file
  std::string current_version;
  std::filesystem::path program;  // the running program's file
  std::vector<std::string> restart_args{std::string(kShowWindowArgument)};  // for the new program, after its path
  // The descriptors of the instance's locks (the single-instance lock and
  // the data folder's): the new program inherits them, so the instance
  // passes to it without a moment free and stays with this process should
  // the new program not start.
  std::function<std::vector<int>()> instance_locks;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds feed_timeout{30'000};
  std::chrono::seconds stall_timeout{30};  // no byte of the package for this long
};

// The feed beside the model server: its scheme and host (and port), the feed
// path. Plain http only to this machine. Error: a sentence.
std::expected<std::string, std::string> update_feed_url(std::string_view models_base_url);

// Reads the feed: the offer when its version is newer than `current_version`.
std::expected<std::optional<OfferedUpdate>, std::string> read_update_feed(std::string_view body,
                                                                          std::string_view current_version);

// Semantic versions ("1.2.3-rc.1+build", an initial "v" allowed); negative,
// zero or positive like a three-way comparison. None when one is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The trusted comment of a package's signature:
// "Quillmarsh 0.1.2 linux-x86_64 file:quillmarsh-0.1.2-linux-x86_64.tar.gz".
// `package_file` is the last segment of the package's address.
std::string update_trusted_comment(std::string_view version, std::string_view package_file);

// "404 Not Found"; "<unknown status code>" stands for the phrase of a code
// without one.
std::string http_status_text(long status);

// Fails with the updater's sentence when the program is not an installed
// copy, the key cannot be read or the feed address cannot be used.
std::expected<std::unique_ptr<Updater>, std::string> make_package_updater(PackageUpdaterConfig config);

// The updater of this program as built: the feed beside the model server
// (QUILLMARSH_MODELS_URL when it is not blank, else the built-in address) and
// the built-in public key. Read again at every set-up.
UpdaterSetup installed_program_updater(std::function<std::vector<int>()> instance_locks);

// Removes what an earlier update left beside the installation (the previous
// tree, a broken download). Does nothing for a program that is not installed.
void remove_update_leftovers(const std::filesystem::path& program);

}  // namespace qm
