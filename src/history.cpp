/*
 * Keeps the dictation history: Entry records converted to and from JSON, and a History whose
 * entries, newest first, sit in memory behind a mutex and are saved to history.json after each
 * change. Mutating functions take the lock, change entries_ and save while still holding it.
 * Functions that drop entries pass the dropped ids to the removal hook only after releasing the
 * lock. Reads copy entries out under the lock. apply_history_settings saves the preferences first,
 * then clears or prunes.
 */
#include "history.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ids.hpp"
#include "log.hpp"
#include "store.hpp"

namespace qm {
namespace {

// Turns retention days into seconds for the pruning cutoff.
constexpr std::uint64_t kSecondsPerDay = 86'400;

// An absent value becomes JSON null, so the key is still written.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

template <class Enum>
nlohmann::ordered_json optional_name(const std::optional<Enum>& value) {
  return value ? nlohmann::ordered_json(to_name(*value)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// id, date, raw and text go through required, the other four through optional. The reader's
// outcome is checked once, at finish, and its error text returned.
std::expected<Entry, std::string> read_entry(const json::Value& value) {
  auto fields = json::Fields::open(value, "Entry",
                                   {"id", "date", "raw", "text", "app", "category", "style", "clip_code"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  Entry entry;
  json::RecordReader read(*fields);
  read.required("id", entry.id, json::read_string);
  read.required("date", entry.date, json::read_u64);
  read.required("raw", entry.raw, json::read_string);
  read.required("text", entry.text, json::read_string);
  read.optional("app", entry.app, json::read_string);
  read.optional("category", entry.category, read_category);
  read.optional("style", entry.style, read_style);
  read.optional("clip_code", entry.clip_code, json::read_string);
  if (auto done = std::move(read).finish(); !done) return std::unexpected(std::move(done.error()));
  return entry;
}

std::expected<std::vector<Entry>, std::string> read_history(const json::Value& value) {
  return json::read_array(value, read_entry);
}

std::expected<HistorySettings, std::string> read_history_settings(const json::Value& value) {
  auto fields = json::Fields::open(value, "HistorySettings", {"enabled", "days"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  HistorySettings settings;
  json::RecordReader read(*fields);
  read.required("enabled", settings.enabled, json::read_bool);
  read.required("days", settings.days, json::read_u32);
  if (auto done = std::move(read).finish(); !done) return std::unexpected(std::move(done.error()));
  return settings;
}

// ordered_json keeps this key order in the file and in replies. Every key is written, absent
// optionals as null.
nlohmann::ordered_json entry_to_json(const Entry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = entry.id;
  out["date"] = entry.date;
  out["raw"] = entry.raw;
  out["text"] = entry.text;
  out["app"] = optional_text(entry.app);
  out["category"] = optional_name(entry.category);
  out["style"] = optional_name(entry.style);
  out["clip_code"] = optional_text(entry.clip_code);
  return out;
}

nlohmann::ordered_json history_to_json(const std::vector<Entry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Entry& entry : entries) out.push_back(entry_to_json(entry));
  return out;
}

// Each entry's JSON plus a has_clip flag, dumped compactly.
std::string history_list_reply(const std::vector<HistoryItem>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const HistoryItem& item : items) {
    nlohmann::ordered_json element = entry_to_json(item.entry);
    element["has_clip"] = item.has_clip;
    out.push_back(std::move(element));
  }
  return json::dump_compact(out);
}

std::filesystem::path history_file_path() { return data_folder_path() / "history.json"; }

// A missing or unreadable file gives an empty history instead of a failure.
std::shared_ptr<History> load_history(std::filesystem::path path, const platform::Clock& clock,
                                      platform::RandomSource& random) {
  auto entries = load_json_store_as<std::vector<Entry>>(path, &read_history).value_or(std::vector<Entry>{});
  return std::make_shared<History>(std::move(path), std::move(entries), clock, random);
}

// The caller must hold mutex_. A failed save is logged and returned, though most callers discard
// it.
std::expected<void, std::string> History::save_locked() {
  auto saved = save_json_store(path_, history_to_json(entries_));
  if (!saved) log_message(fmt::format("[history] {}", saved.error()));
  return saved;
}

void History::pass_to_hook(const std::vector<std::string>& ids) const {
  // The acquire load pairs with the release store in attach_vault_to_history, so a non-null
  // pointer sees the stored function. Before a hook is attached, ids are dropped without any call.
  const RemovalHook* hook = hook_.load(std::memory_order_acquire);
  if (!hook) return;
  for (const std::string& id : ids) (*hook)(id);
}

// Stamps the new entry with the clock, cleans its text, and keeps raw and text equal until the
// text is improved. Returns the new id.
std::string add_history_entry(History& history, std::string_view text, std::optional<std::string> app,
                              Category category) {
  Entry entry;
  entry.date = platform::unix_seconds(history.clock_);
  // Text from the platform may carry broken UTF-8: clean it once, here, so
  // that memory and file agree.
  entry.raw = json::clean_utf8(text);
  entry.text = entry.raw;
  if (app) entry.app = json::clean_utf8(*app);
  entry.category = category;

  std::vector<std::string> cut_off;
  {
    std::lock_guard lock(history.mutex_);
    // Made under the lock because random_ is shared by every caller.
    entry.id = new_record_id(history.random_);
    history.entries_.insert(history.entries_.begin(), entry);
    // Example: holding kHistoryCap entries, the insert makes one too many, so the oldest, now
    // last, is cut and its id passed to the hook.
    if (history.entries_.size() > kHistoryCap) {
      for (auto it = history.entries_.begin() + kHistoryCap; it != history.entries_.end(); ++it)
        cut_off.push_back(std::move(it->id));
      history.entries_.resize(kHistoryCap);
    }
    (void)history.save_locked();
  }
  // Called outside the lock, so a hook that calls back into History does not block on mutex_.
  history.pass_to_hook(cut_off);
  return entry.id;
}

void prune_history(History& history, std::uint32_t days, std::uint64_t now) {
  // Example: days 30 and now 3,000,000 give span 2,592,000 and cutoff 408,000. When the span
  // exceeds now, the cutoff is 0 and nothing is old enough to remove.
  const std::uint64_t span = std::uint64_t{days} * kSecondsPerDay;
  const std::uint64_t cutoff = span > now ? 0 : now - span;
  std::vector<std::string> removed;
  {
    std::lock_guard lock(history.mutex_);
    for (const Entry& entry : history.entries_)
      if (entry.date < cutoff) removed.push_back(entry.id);
    // With nothing older than the cutoff there is no save and no hook call.
    if (removed.empty()) return;
    std::erase_if(history.entries_, [&](const Entry& entry) { return entry.date < cutoff; });
    (void)history.save_locked();
  }
  history.pass_to_hook(removed);
}

// Ids are moved out before clearing. The save result is returned after the hook has run.
std::expected<void, std::string> clear_history(History& history) {
  std::vector<std::string> removed;
  std::expected<void, std::string> saved;
  {
    std::lock_guard lock(history.mutex_);
    removed.reserve(history.entries_.size());
    for (Entry& entry : history.entries_) removed.push_back(std::move(entry.id));
    history.entries_.clear();
    saved = history.save_locked();
  }
  history.pass_to_hook(removed);
  return saved;
}

// The file is saved and the hook gets the id even when no entry matched.
std::expected<void, std::string> remove_history_entry(History& history, const std::string& id) {
  std::expected<void, std::string> saved;
  {
    std::lock_guard lock(history.mutex_);
    std::erase_if(history.entries_, [&](const Entry& entry) { return entry.id == id; });
    saved = history.save_locked();
  }
  history.pass_to_hook({id});
  return saved;
}

std::vector<Entry> list_history(const History& history) {
  std::lock_guard lock(history.mutex_);
  return history.entries_;
}

// Copies the entries through list_history, which takes and releases the lock, then checks clips.
std::vector<HistoryItem> list_history_items(const History& history, const ClipCheck& has_clip) {
  // The clip check looks at files: do it outside the History lock.
  std::vector<HistoryItem> items;
  for (Entry& entry : list_history(history)) {
    const bool clip = has_clip(entry.id);
    items.push_back({std::move(entry), clip});
  }
  return items;
}

std::optional<Entry> find_history_entry(const History& history, const std::string& id) {
  std::lock_guard lock(history.mutex_);
  auto it = std::ranges::find(history.entries_, id, &Entry::id);
  if (it == history.entries_.end()) return std::nullopt;
  return *it;
}

// An unknown id is ignored without saving.
void set_history_clip_code(History& history, const std::string& id, std::optional<std::string> code) {
  std::lock_guard lock(history.mutex_);
  auto it = std::ranges::find(history.entries_, id, &Entry::id);
  if (it == history.entries_.end()) return;
  it->clip_code = std::move(code);
  (void)history.save_locked();
}

// Replaces only text and records the style; raw keeps the dictated words.
void set_improved_history_text(History& history, const std::string& id, std::string_view text, Style style) {
  std::lock_guard lock(history.mutex_);
  auto it = std::ranges::find(history.entries_, id, &Entry::id);
  if (it == history.entries_.end()) return;
  it->text = json::clean_utf8(text);
  it->style = style;
  (void)history.save_locked();
}

std::vector<std::string> history_recording_ids(const History& history) {
  std::lock_guard lock(history.mutex_);
  std::vector<std::string> ids;
  ids.reserve(history.entries_.size());
  for (const Entry& entry : history.entries_) ids.push_back(entry.id);
  return ids;
}

void attach_vault_to_history(History& history, RemovalHook delete_recording) {
  // call_once keeps only the first hook, and later calls change nothing. The storage is written
  // before the pointer is published.
  std::call_once(history.hook_once_, [&] {
    history.hook_storage_ = std::move(delete_recording);
    history.hook_.store(&history.hook_storage_, std::memory_order_release);
  });
}

std::expected<void, std::string> apply_history_settings(History& history, std::uint32_t days, bool enabled) {
  // Example: 0 becomes 1 and 400 becomes 365.
  const std::uint32_t kept_days = std::clamp<std::uint32_t>(days, 1, 365);
  // The settings lock is released before the History lock is taken.
  auto saved = change_settings([&](Prefs& prefs) {
    prefs.history = enabled;
    prefs.history_days = kept_days;
  });
  // A failed settings save returns before History is touched.
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!enabled) return clear_history(history);
  // Enabled history is pruned against the clock's current time.
  prune_history(history, kept_days, platform::unix_seconds(history.clock()));
  return {};
}

}  // namespace qm
