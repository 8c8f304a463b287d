/*
 * Stores each dictation's audio as "<id>.flac" in one recordings folder and reads, lists and
 * deletes those files by id. Every file name comes from an id that is_recording_id accepts, and
 * the folder is opened only as a real folder, never through a link. Saves and bulk sweeps take the
 * writing_ mutex, so a sweep started with an older id list cannot remove a file that is still
 * being written. set_up_vault closes the folder to other users, attaches deletion to the history,
 * then sweeps once. A vault built without `sweeps` still saves, reads and deletes single
 * recordings, but never deletes in bulk.
 */
#include "vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <fmt/format.h>
#include <unordered_set>

#include "base64.hpp"
#include "files.hpp"
#include "flac.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "store.hpp"

namespace qm {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotARecordingName = "not a recording name";
constexpr std::string_view kRecordingGone = "The recording is no longer on this computer.";
constexpr std::string_view kDataUrlPrefix = "data:audio/flac;base64,";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Our own files in the recordings folder: "<id>.flac" and the temporary
// "<id>.tmp" of a save in progress or interrupted.
bool is_recording_file_name(std::string_view name) {
  // rfind takes the last dot, so "a.b.flac" tests the id "a.b", which is refused; ".flac" alone
  // tests an empty id, also refused.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot);
  return (extension == ".flac" || extension == ".tmp") && is_recording_id(name.substr(0, dot));
}

// Makes the folder private to the user, creating it (and its parents) first.
// A link in its place is refused: recordings are never written elsewhere.
std::expected<void, std::string> make_private_folder(const fs::path& folder) {
  // Creates missing parents first, so the open below fails only when something other than a real
  // folder is in the way.
  if (auto made = create_private_folders(folder); !made) return made;
  int error = 0;
  const FileDescriptor fd = open_real_folder(folder, error);
  if (!fd.valid()) return std::unexpected("could not make " + folder.string() + ": " + system_error_text(error));
  ::fchmod(fd.get(), kPrivateFolderMode);
  return {};
}

}  // namespace

bool is_recording_id(std::string_view id) {
  // The 64-character limit keeps file names short. Hex digits only means no slash, dot or space
  // can reach a path.
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, is_hex_digit);
}

fs::path clips_folder_path() { return data_folder_path() / "clips"; }

Vault::Vault(fs::path folder, bool sweeps, const platform::Clock& clock)
    : folder_(std::move(folder)), sweeps_(sweeps), clock_(clock) {}

FileDescriptor Vault::open_folder(bool log_refusal) const {
  int error = 0;
  // A folder that does not exist yet (ENOENT) is normal before the first save, so it is returned
  // invalid without a log line.
  FileDescriptor fd = open_real_folder(folder_, error);
  // Anything but a real folder in its place is not ours: a link to the
  // user's own folder above all, whose files a sweep must never touch.
  if (!fd.valid() && error != ENOENT && log_refusal)
    log_message(fmt::format("[clip] {:?} is not a folder of recordings ({}); nothing in it is touched", folder_.string(),
                            system_error_text(error)));
  return fd;
}

bool Vault::has_recording(const std::string& id) const {
  if (!is_recording_id(id)) return false;
  const FileDescriptor folder = open_folder(false);
  // AT_SYMLINK_NOFOLLOW makes a link named like a recording count as absent, the same as a missing
  // file.
  struct stat info {};
  return folder.valid() && ::fstatat(folder.get(), file_name_of(id).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode);
}

std::expected<std::string, std::string> Vault::read_recording(const std::string& id) const {
  if (!is_recording_id(id)) return std::unexpected(std::string(kNotARecordingName));
  const FileDescriptor folder = open_folder(false);
  std::string bytes;
  int error = 0;
  // There is no size cap here; save_recording_flac already limits what is written. Every failure,
  // whatever its cause, becomes the one sentence for the page.
  if (!folder.valid() || read_regular_file(folder.get(), file_name_of(id), std::numeric_limits<std::size_t>::max(),
                                           false, bytes, error) != ReadOutcome::ok)
    return std::unexpected(std::string(kRecordingGone));
  return bytes;
}

std::expected<std::string, std::string> Vault::read_recording_base64(const std::string& id) const {
  auto bytes = read_recording(id);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string url;
  // Base64 turns every 3 bytes, padded up, into 4 characters: 10 bytes give (10 + 2) / 3 * 4 = 16
  // characters after the prefix.
  url.reserve(kDataUrlPrefix.size() + (bytes->size() + 2) / 3 * 4 + 1);
  url = kDataUrlPrefix;
  append_base64(url, *bytes);
  return url;
}

std::expected<void, std::string> Vault::save_recording_flac(const std::string& id,
                                                            std::span<const std::int16_t> samples) {
  if (!is_recording_id(id)) return std::unexpected(std::string(kNotARecordingName));
  // The controller never delivers more; a longer one is not kept, and the
  // caller hears so.
  if (samples.size() > kRecordingMaxSamples) return std::unexpected("The recording is too long to keep.");
  if (samples.empty()) return std::unexpected("There is no audio to save.");
  // Encoding happens before the lock, so a long encode does not hold up sweeps or other saves.
  auto encoded = encode_flac(samples);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  std::lock_guard lock(writing_);
  // The folder is made again on each save, because a sweep or the user may have removed it since
  // start-up.
  if (auto folder = make_private_folder(folder_); !folder) return folder;
  return write_file_atomically(folder_ / file_name_of(id), *encoded);
}

void Vault::delete_recording(const std::string& id) {
  if (!is_recording_id(id)) return;
  const FileDescriptor folder = open_folder(false);
  if (folder.valid()) ::unlinkat(folder.get(), file_name_of(id).c_str(), 0);
}

void Vault::delete_all_recordings() {
  if (!sweeps_) return;
  std::lock_guard lock(writing_);
  // Every file named like a recording goes, whatever its age; anything else is still only logged
  // and left.
  sweep_locked([](const std::string&, const struct stat&) { return true; });
}

void Vault::prune_recordings(const std::vector<std::string>& ids) {
  if (!sweeps_) return;
  std::lock_guard lock(writing_);
  prune_locked(ids);
}

void Vault::prune(const std::function<std::vector<std::string>()>& entry_ids) {
  if (!sweeps_) return;
  std::lock_guard lock(writing_);
  prune_locked(entry_ids());
}

void Vault::prune_locked(const std::vector<std::string>& ids) {
  const std::unordered_set<std::string> kept(ids.begin(), ids.end());
  // The cutoff comes from the injected clock and is 7 days before now; a file whose modification
  // time is older than that is removed even if its entry is kept.
  const auto cutoff = clock_.now() - kRecordingMaxAge;
  sweep_locked([&](const std::string& name, const struct stat& info) {
    // st_mtim is converted to a system_clock time point so it can be compared with the cutoff.
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // Only "<id>.flac" of a kept entry stays: a left-over temporary file
    // ("<id>.tmp") goes.
    const fs::path path(name);
    const bool recording = path.extension() == ".flac" && kept.contains(path.stem().string());
    return !recording || written < cutoff;
  });
}

void Vault::sweep_locked(const std::function<bool(const std::string&, const struct stat&)>& remove) {
  // The refusal is logged here, because a bulk sweep is where a linked folder must be noticed.
  const FileDescriptor folder = open_folder(true);
  if (!folder.valid()) return;
  for (const FolderEntry& entry : list_folder(folder.get())) {
    // Links, subfolders and foreign files are logged on every sweep and never removed.
    if (!S_ISREG(entry.info.st_mode) || !is_recording_file_name(entry.name)) {
      log_message(fmt::format("[clip] left {:?} in {:?}: not a recording", entry.name, folder_.string()));
      continue;
    }
    if (remove(entry.name, entry.info)) ::unlinkat(folder.get(), entry.name.c_str(), 0);
  }
}

std::shared_ptr<Vault> set_up_vault(History& history) {
  // Without a recorded data folder, the clips folder may be the user's own, so it is neither
  // chmodded nor swept.
  const bool ours = data_folder_recorded();
  // A recordings folder that others can open (made so by hand or by an
  // earlier version) is closed at start, before anything is read from it.
  if (ours) make_folder_private(clips_folder_path());
  auto vault = std::make_shared<Vault>(clips_folder_path(), ours);
  // The hook captures the shared pointer, so the vault lives as long as the history keeps the
  // hook.
  attach_vault_to_history(history, [vault](const std::string& id) { vault->delete_recording(id); });
  if (!settings_snapshot().share_clips) vault->delete_all_recordings();
  // This runs after the share check, so with sharing off this sweep finds nothing left to remove.
  vault->prune_recordings(history_recording_ids(history));
  return vault;
}

std::expected<void, std::string> set_recording_sharing(Vault& vault, bool on) {
  const SettingsResult saved = save_share_clips_setting(on);
  if (!on) vault.delete_all_recordings();
  if (!saved) return std::unexpected(saved.error());
  return {};
}

ClipCheck recording_check(const Vault& vault) {
  // The check keeps a reference only, so the vault must outlive the returned function.
  return [&vault](const std::string& id) { return vault.has_recording(id); };
}

}  // namespace qm
