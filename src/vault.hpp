#pragma once
// The recordings store: while the user allows it, the audio of recent
// dictations is kept as FLAC files named after their history entry ids, so
// the history page can play one back and the user may share it. Files older
// than 7 days, or whose entry has gone, are swept at start and after every
// saved recording; removing a history entry removes its recording.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery.hpp"
#include "files.hpp"
#include "history.hpp"
#include "platform/clock.hpp"

namespace qm {

// 120 s at 16 kHz: the most a recording ever holds.
inline constexpr std::size_t kRecordingMaxSamples = 1'920'000;
inline constexpr std::chrono::seconds kRecordingMaxAge{604'800};

// 1 to 64 characters, each of 0-9, a-f, A-F: nothing else reaches a path.
bool is_recording_id(std::string_view id);
// "clips" in the data folder.
std::filesystem::path clips_folder_path();

class Vault final : public RecordingStore {
 public:
  // Without `sweeps` (no data folder is known, so the folder may be the
  // user's own), nothing is deleted in bulk.
  Vault(std::filesystem::path folder, bool sweeps, const platform::Clock& clock = platform::system_clock());

  const std::filesystem::path& folder() const { return folder_; }

  // The recording of `id` exists as a regular file.
  bool has_recording(const std::string& id) const;
  // The file's bytes, or "not a recording name" / "The recording is no
  // longer on this computer.".
  std::expected<std::string, std::string> read_recording(const std::string& id) const;
  // "data:audio/flac;base64," and the file in standard base64.
  std::expected<std::string, std::string> read_recording_base64(const std::string& id) const;
  // Encodes and stores one recording (replacing an earlier one of the id).
  std::expected<void, std::string> save_recording_flac(const std::string& id, std::span<const std::int16_t> samples);
  // Failures, a missing file included, are ignored.
  void delete_recording(const std::string& id);
  void delete_all_recordings();
  // Removes every file that is older than 7 days or belongs to none of `ids`.
  void prune_recordings(const std::vector<std::string>& ids);

  std::expected<void, std::string> save(const std::string& entry_id, std::span<const std::int16_t> samples) override {
    return save_recording_flac(entry_id, samples);
  }
  void prune(const std::function<std::vector<std::string>()>& entry_ids) override;

 private:
  static std::string file_name_of(const std::string& id) { return id + ".flac"; }
  // The folder, refusing anything but a real folder in its place (a link
  // above all); logged when `log_refusal`.
  FileDescriptor open_folder(bool log_refusal) const;
  // Caller holds writing_.
  void prune_locked(const std::vector<std::string>& ids);
  // Removes the recordings (and temporary files of recordings) for which
  // `remove` says so; anything else in the folder is logged and left.
  // Caller holds writing_.
  void sweep_locked(const std::function<bool(const std::string& name, const struct stat& info)>& remove);

  const std::filesystem::path folder_;
  const bool sweeps_;
  const platform::Clock& clock_;
  // A sweep with an older id list must never remove the recording (or its
  // temporary file) that another finishing thread is saving.
  std::mutex writing_;
};

// The set-up step: the store in clips_folder_path(), connected to the
// history's removal hook; every recording deleted while the user does not
// share clips, then the sweep against the history's ids.
std::shared_ptr<Vault> set_up_vault(History& history);

// The command set_share_clips: saves the setting; switching off deletes
// every recording, also when the save failed. Returns the save's sentence.
std::expected<void, std::string> set_recording_sharing(Vault& vault, bool on);

// has_clip of the history_list reply.
ClipCheck recording_check(const Vault& vault);

}  // namespace qm
