#pragma once
// The settings record (settings.json) and the application's enumerations
// with their JSON names.
//
// One process-wide record behind the settings lock; readers take a copy with
// settings_snapshot. The file is first written by the first change: loading
// never writes it.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json.hpp"

namespace qm {

enum class DictationKey { right_ctrl, right_shift, caps_lock };
enum class Style { as_spoken, clean, formal };
enum class Category { email, messaging, documents, code, other };
enum class KeyEventKind { pressed, released, cancelled, escape };
enum class InsertMethod { paste, type };

inline constexpr std::array<std::string_view, 3> kDictationKeyNames{"right_ctrl", "right_shift", "caps_lock"};
inline constexpr std::array<std::string_view, 3> kStyleNames{"as_spoken", "clean", "formal"};
inline constexpr std::array<std::string_view, 5> kCategoryNames{"email", "messaging", "documents", "code", "other"};
inline constexpr std::array<std::string_view, 4> kKeyEventKindNames{"pressed", "released", "cancelled", "escape"};
inline constexpr std::array<std::string_view, 2> kInsertMethodNames{"paste", "type"};

// JSON names ("right_ctrl", "as_spoken", ...).
inline std::string_view to_name(DictationKey v) { return kDictationKeyNames[static_cast<std::size_t>(v)]; }
inline std::string_view to_name(Style v) { return kStyleNames[static_cast<std::size_t>(v)]; }
inline std::string_view to_name(Category v) { return kCategoryNames[static_cast<std::size_t>(v)]; }
inline std::string_view to_name(KeyEventKind v) { return kKeyEventKindNames[static_cast<std::size_t>(v)]; }
inline std::string_view to_name(InsertMethod v) { return kInsertMethodNames[static_cast<std::size_t>(v)]; }

// The plain variant names that log lines use ("RightCtrl", "AsSpoken", "Paste").
std::string_view log_name(DictationKey v);
std::string_view log_name(Style v);
std::string_view log_name(Category v);
std::string_view log_name(InsertMethod v);

// Readers of a name: a JSON string, or {"name": null}.
std::expected<DictationKey, std::string> read_dictation_key(const json::Value& value);
std::expected<Style, std::string> read_style(const json::Value& value);
std::expected<Category, std::string> read_category(const json::Value& value);
std::expected<InsertMethod, std::string> read_insert_method(const json::Value& value);

struct StylePolicy {
  std::unordered_map<Category, Style> by_category;
  std::unordered_map<std::string, Style> by_app;  // keyed by executable name
  bool operator==(const StylePolicy&) const = default;
};

struct Prefs {
  bool punctuation = true;
  StylePolicy styles;
  bool improve = true;
  bool history = true;
  std::uint32_t history_days = 30;
  DictationKey key = DictationKey::right_ctrl;
  std::optional<std::string> microphone;  // none: the system default device
  bool onboarded = false;
  bool share_clips = false;
  bool operator==(const Prefs&) const = default;
};

Prefs default_prefs();

std::expected<Prefs, std::string> read_prefs(const json::Value& value);
nlohmann::ordered_json prefs_to_json(const Prefs& prefs);
// The reply of settings_get and the payload of the "settings" event.
std::string prefs_compact(const Prefs& prefs);

std::filesystem::path settings_file_path();

// A copy of the record, loading it on first use.
Prefs settings_snapshot();

// Every setter changes the record, saves it while still holding the lock and
// returns the new record, or the save's sentence. The change stays in memory
// after a failed save and reaches the file with the next successful one.
using SettingsResult = std::expected<Prefs, std::string>;
SettingsResult save_improve_setting(bool on);
SettingsResult mark_onboarded();
SettingsResult save_dictation_key(DictationKey key);
SettingsResult save_microphone_setting(std::optional<std::string> name);  // "" is stored as none
SettingsResult save_punctuation_setting(bool on);
SettingsResult save_share_clips_setting(bool on);
SettingsResult save_style_setting(Category category, Style style);
// The body all setters share, for owners that change several fields at once
// (the history retention settings).
SettingsResult change_settings(const std::function<void(Prefs&)>& change);

}  // namespace qm
