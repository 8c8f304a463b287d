#pragma once
// The history of inserted dictations (history.json): newest first, at most
// 2000 entries after every add, saved whole after every change.
//
// Whenever entries leave the history their ids go to the removal hook, which
// set-up connects to the recordings store so that a removed dictation's
// recording goes with it. The hook always runs after the History lock has
// been released.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "settings.hpp"

namespace qm {

inline constexpr std::size_t kHistoryCap = 2000;

struct Entry {
  std::string id;         // 32 lowercase hex digits; also the recording's name
  std::uint64_t date = 0;  // unix seconds when added
  std::string raw;        // the text as inserted
  std::string text;       // raw, or the improved text once it replaced it
  std::optional<std::string> app;  // display name of the application
  std::optional<Category> category;
  std::optional<Style> style;  // set when improved text replaced the insertion
  std::optional<std::string> clip_code;  // set once the recording was shared
  bool operator==(const Entry&) const = default;
};

std::expected<Entry, std::string> read_entry(const json::Value& value);
std::expected<std::vector<Entry>, std::string> read_history(const json::Value& value);
nlohmann::ordered_json entry_to_json(const Entry& entry);
nlohmann::ordered_json history_to_json(const std::vector<Entry>& entries);

// One element of the history_list reply: the entry and whether a recording
// of it is kept.
struct HistoryItem {
  Entry entry;
  bool has_clip = false;
};
// The argument "settings" of the command history_settings.
struct HistorySettings {
  bool enabled = true;
  std::uint32_t days = 30;
  bool operator==(const HistorySettings&) const = default;
};
std::expected<HistorySettings, std::string> read_history_settings(const json::Value& value);

// Whether the recordings store holds a recording for an entry id.
using ClipCheck = std::function<bool(const std::string& id)>;
// Called once for every id that leaves the history.
using RemovalHook = std::function<void(const std::string& id)>;

class History;

// Reads history.json at `path` (missing, unreadable or invalid: empty).
std::shared_ptr<History> load_history(std::filesystem::path path,
                                      const platform::Clock& clock = platform::system_clock(),
                                      platform::RandomSource& random = platform::system_random());
// history.json in the data folder.
std::filesystem::path history_file_path();

// Adds an entry for an inserted text at the front; returns its new id.
std::string add_history_entry(History& history, std::string_view text, std::optional<std::string> app,
                              Category category);
// Removes the entries added before now - days * 86400 (saturating at 0).
void prune_history(History& history, std::uint32_t days, std::uint64_t now);
// These two return the save's failure sentence; the change in memory and
// the removal hook happen either way.
std::expected<void, std::string> clear_history(History& history);
std::expected<void, std::string> remove_history_entry(History& history, const std::string& id);

std::vector<Entry> list_history(const History& history);
std::vector<HistoryItem> list_history_items(const History& history, const ClipCheck& has_clip);
std::optional<Entry> find_history_entry(const History& history, const std::string& id);
void set_history_clip_code(History& history, const std::string& id, std::optional<std::string> code);
void set_improved_history_text(History& history, const std::string& id, std::string_view text, Style style);
std::vector<std::string> history_recording_ids(const History& history);

// Fills the removal hook once (later calls change nothing). The recordings
// store passes a callable that deletes the recording of an id.
void attach_vault_to_history(History& history, RemovalHook delete_recording);

// The history_list reply: a compact JSON array of the entries with has_clip.
std::string history_list_reply(const std::vector<HistoryItem>& items);

// The command history_settings: stores enabled and the days (clamped to
// 1..365) in the settings, then prunes (enabled) or clears (disabled) the
// history. Returns the settings save's sentence (the history is then left
// alone), or the sentence of a failed clear.
std::expected<void, std::string> apply_history_settings(History& history, std::uint32_t days, bool enabled);

class History {
 public:
  History(std::filesystem::path path, std::vector<Entry> entries, const platform::Clock& clock,
          platform::RandomSource& random)
      : path_(std::move(path)), entries_(std::move(entries)), clock_(clock), random_(random) {}
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const platform::Clock& clock() const { return clock_; }

 private:
  friend std::string add_history_entry(History&, std::string_view, std::optional<std::string>, Category);
  friend void prune_history(History&, std::uint32_t, std::uint64_t);
  friend std::expected<void, std::string> clear_history(History&);
  friend std::expected<void, std::string> remove_history_entry(History&, const std::string&);
  friend std::vector<Entry> list_history(const History&);
  friend std::optional<Entry> find_history_entry(const History&, const std::string&);
  friend void set_history_clip_code(History&, const std::string&, std::optional<std::string>);
  friend void set_improved_history_text(History&, const std::string&, std::string_view, Style);
  friend std::vector<std::string> history_recording_ids(const History&);
  friend void attach_vault_to_history(History&, RemovalHook);

  // Caller holds mutex_. Logs a failure and returns it.
  std::expected<void, std::string> save_locked();
  // Caller does not hold mutex_.
  void pass_to_hook(const std::vector<std::string>& ids) const;

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  const platform::Clock& clock_;
  platform::RandomSource& random_;

  // Set once, then read without the lock.
  std::once_flag hook_once_;
  RemovalHook hook_storage_;
  std::atomic<const RemovalHook*> hook_{nullptr};
};

}  // namespace qm
