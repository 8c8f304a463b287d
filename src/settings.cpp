/*
 * Keeps the program's preferences in one process-wide copy guarded by a mutex, read from
 * settings.json the first time any caller needs them. read_prefs reads the stored object strictly,
 * starting from the defaults so that absent fields keep them, and prefs_to_json writes every field
 * back in a fixed key order. change_settings is the one path for edits: under the lock it applies
 * a change to the shared copy, saves the whole record and returns a copy. The save_* helpers each
 * set one field through it.
 */
#include "settings.hpp"

#include <mutex>

#include "log.hpp"
#include "store.hpp"

namespace qm {
namespace {

std::mutex settings_mutex;
std::optional<Prefs> settings;  // guarded by settings_mutex; loaded on first use

template <class Enum, std::size_t N>
std::expected<Enum, std::string> read_enum(const json::Value& value, const std::array<std::string_view, N>& names) {
  // read_variant yields a position in names, which is cast straight to the enum, so each names
  // array must list its values in the enum's declaration order.
  auto index = json::read_variant(value, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Enum>(*index);
}

std::expected<StylePolicy, std::string> read_style_policy(const json::Value& value) {
  // Both maps are optional; an absent one leaves its part of the policy empty.
  auto fields = json::Fields::open(value, "StylePolicy", {"by_category", "by_app"}, true);
  if (!fields) return std::unexpected(std::move(fields.error()));
  StylePolicy policy;
  if (const json::Value* by_category = fields->get("by_category")) {
    const json::Object* members = by_category->as_object();
    if (!members) return std::unexpected(json::invalid_type(*by_category, "a map"));
    // Each key is read as a category name and each value as a style; the first bad entry fails the
    // whole policy.
    for (const auto& member : *members) {
      auto category = read_category(json::Value(member.key));
      if (!category) return std::unexpected(std::move(category.error()));
      auto style = read_style(member.value);
      if (!style) return std::unexpected(std::move(style.error()));
      policy.by_category[*category] = *style;  // a repeated name: the later one wins
    }
  }
  if (const json::Value* by_app = fields->get("by_app")) {
    const json::Object* members = by_app->as_object();
    if (!members) return std::unexpected(json::invalid_type(*by_app, "a map"));
    for (const auto& member : *members) {
      auto style = read_style(member.value);
      if (!style) return std::unexpected(std::move(style.error()));
      // App keys are kept as written, without any check; a repeated key keeps the later style.
      policy.by_app[member.key] = *style;
    }
  }
  return policy;
}

nlohmann::ordered_json style_policy_to_json(const StylePolicy& policy) {
  // Both maps are always written, even when empty, so the output reads back through
  // read_style_policy.
  nlohmann::ordered_json by_category = nlohmann::ordered_json::object();
  for (const auto& [category, style] : policy.by_category) by_category[std::string(to_name(category))] = to_name(style);
  nlohmann::ordered_json by_app = nlohmann::ordered_json::object();
  for (const auto& [app, style] : policy.by_app) by_app[app] = to_name(style);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["by_category"] = std::move(by_category);
  out["by_app"] = std::move(by_app);
  return out;
}

// Caller holds settings_mutex.
Prefs& loaded_settings() {
  // Loaded once: a missing, oversized or unreadable file leaves the defaults in memory, and the
  // next change writes those defaults, with that change, over the file.
  if (!settings) {
    // Real settings are a few kilobytes; a larger file is not read, and
    // none of its strings is longer.
    settings = load_json_store_as<Prefs>(settings_file_path(), &read_prefs, {.bytes = std::size_t{1} << 20})
                   .value_or(default_prefs());
  }
  return *settings;
}

}  // namespace

std::string_view log_name(DictationKey v) {
  // Each table lists its names by enum value, so position i names value i.
  static constexpr std::string_view names[] = {"RightCtrl", "RightShift", "CapsLock"};
  return names[static_cast<std::size_t>(v)];
}
std::string_view log_name(Style v) {
  static constexpr std::string_view names[] = {"AsSpoken", "Clean", "Formal"};
  return names[static_cast<std::size_t>(v)];
}
std::string_view log_name(Category v) {
  static constexpr std::string_view names[] = {"Email", "Messaging", "Documents", "Code", "Other"};
  return names[static_cast<std::size_t>(v)];
}
std::string_view log_name(InsertMethod v) {
  static constexpr std::string_view names[] = {"Paste", "Type"};
  return names[static_cast<std::size_t>(v)];
}

std::expected<DictationKey, std::string> read_dictation_key(const json::Value& value) {
  return read_enum<DictationKey>(value, kDictationKeyNames);
}
std::expected<Style, std::string> read_style(const json::Value& value) { return read_enum<Style>(value, kStyleNames); }
std::expected<Category, std::string> read_category(const json::Value& value) {
  return read_enum<Category>(value, kCategoryNames);
}
std::expected<InsertMethod, std::string> read_insert_method(const json::Value& value) {
  return read_enum<InsertMethod>(value, kInsertMethodNames);
}

Prefs default_prefs() { return Prefs{}; }

std::expected<Prefs, std::string> read_prefs(const json::Value& value) {
  // The key list matches the fields read below and the keys prefs_to_json writes.
  auto fields = json::Fields::open(value, "Prefs",
                                   {"punctuation", "styles", "improve", "history", "history_days", "key", "microphone",
                                    "onboarded", "share_clips"},
                                   true);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // Starting from the defaults means a field missing from the file keeps its default.
  Prefs prefs = default_prefs();
  json::RecordReader read(*fields);
  read.defaulted("punctuation", prefs.punctuation, json::read_bool);
  read.defaulted("styles", prefs.styles, read_style_policy);
  read.defaulted("improve", prefs.improve, json::read_bool);
  read.defaulted("history", prefs.history, json::read_bool);
  read.defaulted("history_days", prefs.history_days, json::read_u32);
  read.defaulted("key", prefs.key, read_dictation_key);
  read.defaulted("microphone", prefs.microphone, json::read_optional_string);
  read.defaulted("onboarded", prefs.onboarded, json::read_bool);
  read.defaulted("share_clips", prefs.share_clips, json::read_bool);
  // The reads are checked once, through finish(); an error there rejects the whole record.
  if (auto done = std::move(read).finish(); !done) return std::unexpected(std::move(done.error()));
  return prefs;
}

nlohmann::ordered_json prefs_to_json(const Prefs& prefs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["punctuation"] = prefs.punctuation;
  out["styles"] = style_policy_to_json(prefs.styles);
  out["improve"] = prefs.improve;
  out["history"] = prefs.history;
  out["history_days"] = prefs.history_days;
  out["key"] = to_name(prefs.key);
  // A microphone that is not set is written as null rather than left out, so every key is always
  // present.
  out["microphone"] = prefs.microphone ? nlohmann::ordered_json(*prefs.microphone) : nlohmann::ordered_json(nullptr);
  out["onboarded"] = prefs.onboarded;
  out["share_clips"] = prefs.share_clips;
  return out;
}

std::string prefs_compact(const Prefs& prefs) { return json::dump_compact(prefs_to_json(prefs)); }

std::filesystem::path settings_file_path() { return data_folder_path() / "settings.json"; }

Prefs settings_snapshot() {
  std::lock_guard lock(settings_mutex);
  // Returns a copy, so the caller's value is unaffected by later changes.
  return loaded_settings();
}

SettingsResult change_settings(const std::function<void(Prefs&)>& change) {
  std::lock_guard lock(settings_mutex);
  // The lock is held across the change and the file write, so concurrent edits are applied and
  // saved one at a time, in order.
  Prefs& prefs = loaded_settings();
  // The change lands in the shared copy before saving; if the save fails, it stays in memory, so
  // later snapshots see it although the file does not.
  change(prefs);
  // The copy is returned so the caller holds the saved values after the lock is released.
  Prefs copy = prefs;
  auto saved = save_json_store(settings_file_path(), prefs_to_json(copy));
  if (!saved) return std::unexpected(std::move(saved.error()));
  return copy;
}

SettingsResult save_improve_setting(bool on) {
  return change_settings([&](Prefs& p) { p.improve = on; });
}
SettingsResult mark_onboarded() {
  return change_settings([](Prefs& p) { p.onboarded = true; });
}
SettingsResult save_dictation_key(DictationKey key) {
  return change_settings([&](Prefs& p) { p.key = key; });
}
SettingsResult save_microphone_setting(std::optional<std::string> name) {
  // An empty name is stored as none, written as null in the file.
  if (name && name->empty()) name.reset();
  return change_settings([&](Prefs& p) { p.microphone = std::move(name); });
}
SettingsResult save_punctuation_setting(bool on) {
  return change_settings([&](Prefs& p) { p.punctuation = on; });
}
SettingsResult save_share_clips_setting(bool on) {
  return change_settings([&](Prefs& p) { p.share_clips = on; });
}
SettingsResult save_style_setting(Category category, Style style) {
  // Sets or replaces the style of one category; app entries are untouched.
  return change_settings([&](Prefs& p) { p.styles.by_category[category] = style; });
}

}  // namespace qm
