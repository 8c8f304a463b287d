#include "vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base64.hpp"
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

// Reads a whole regular file; false for anything else or on any failure.
bool read_regular_file(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  std::size_t done = 0;
  // A file that grows meanwhile is read to its size at the start.
  if (ok) {
    out.resize_and_overwrite(static_cast<std::size_t>(info.st_size), [&](char* data, std::size_t size) {
      while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = n == 0;  // shrank meanwhile: what is there
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      return done;
    });
  }
  ::close(fd);
  return ok;
}

// Makes the folder private to the user, creating it (and its parents) first.
std::expected<void, std::string> make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("could not make " + folder.string() + ": " + std::generic_category().message(errno));
  ::chmod(folder.c_str(), 0700);
  return {};
}

}  // namespace

bool is_recording_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, is_hex_digit);
}

fs::path clips_folder_path() { return data_folder_path() / "clips"; }

Vault::Vault(fs::path folder, bool sweeps, const platform::Clock& clock)
    : folder_(std::move(folder)), sweeps_(sweeps), clock_(clock) {}

bool Vault::has_recording(const std::string& id) const {
  if (!is_recording_id(id)) return false;
  struct stat info {};
  return ::stat(file_of(id).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::expected<std::string, std::string> Vault::read_recording(const std::string& id) const {
  if (!is_recording_id(id)) return std::unexpected(std::string(kNotARecordingName));
  std::string bytes;
  if (!read_regular_file(file_of(id), bytes)) return std::unexpected(std::string(kRecordingGone));
  return bytes;
}

std::expected<std::string, std::string> Vault::read_recording_base64(const std::string& id) const {
  auto bytes = read_recording(id);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string url;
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
  auto encoded = encode_flac(samples);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  std::lock_guard lock(writing_);
  if (auto folder = make_private_folder(folder_); !folder) return folder;
  return write_file_atomically(file_of(id), *encoded);
}

void Vault::delete_recording(const std::string& id) {
  if (!is_recording_id(id)) return;
  ::unlink(file_of(id).c_str());
}

void Vault::delete_all_recordings() {
  if (!sweeps_) return;
  std::lock_guard lock(writing_);
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) ::unlink(it->path().c_str());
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
  const auto cutoff = clock_.now() - kRecordingMaxAge;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // Only "<id>.flac" of a kept entry stays: a left-over temporary file
    // ("<id>.tmp") or anything else goes.
    const bool recording = path.extension() == ".flac" && kept.contains(path.stem().string());
    if (recording && written >= cutoff) continue;
    ::unlink(path.c_str());
  }
}

std::shared_ptr<Vault> set_up_vault(History& history) {
  auto vault = std::make_shared<Vault>(clips_folder_path(), data_folder_recorded());
  attach_vault_to_history(history, [vault](const std::string& id) { vault->delete_recording(id); });
  if (!settings_snapshot().share_clips) vault->delete_all_recordings();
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
  return [&vault](const std::string& id) { return vault.has_recording(id); };
}

}  // namespace qm
