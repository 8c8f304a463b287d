/*
 * Binds command names to handler lambdas on a dispatcher, in two groups: the settings and
 * dictation set-up, and the locally kept history, statistics, vocabulary and snippets. Each
 * lambda's parameter types say what it needs, whether the App, a long-lived state such as
 * Dictations or History, or values read from the command's JSON. The two CommandArg
 * specialisations let HistorySettings and Snippet be such values. The replies take one of a few
 * forms: nothing, JSON, prebuilt JsonText, or an expected whose error is a sentence for the page.
 * The local helpers shape those replies.
 */
#include "local_commands.hpp"

#include "vault.hpp"

#include <array>

#include "audio.hpp"
#include "delivery.hpp"
#include "dictation.hpp"
#include "history.hpp"
#include "hotkey.hpp"
#include "lib.hpp"
#include "snippets.hpp"
#include "stats.hpp"
#include "stream.hpp"
#include "styles.hpp"
#include "text.hpp"
#include "vocabulary.hpp"
#include "windows.hpp"

namespace qm {

template <>
struct CommandArg<HistorySettings> {
  // The kind tags the parameter, and read converts the JSON value, passing the reader's error
  // sentence on unchanged.
  static constexpr ParamKind kind = ParamKind::history_settings;
  static std::expected<HistorySettings, std::string> read(const json::Value& v) { return read_history_settings(v); }
};
template <>
struct CommandArg<Snippet> {
  static constexpr ParamKind kind = ParamKind::snippet;
  static std::expected<Snippet, std::string> read(const json::Value& v) { return read_snippet(v); }
};

namespace {

using Reply = std::expected<void, std::string>;

// A setter's outcome without its record: the save's sentence or nothing.
Reply saved(const SettingsResult& result) {
  // A failed save becomes the reply's error sentence. On success the saved record is dropped, so
  // the page gets no value back.
  if (!result) return std::unexpected(result.error());
  return {};
}

// The new record's reply form, or the sentence that refused it.
template <class T, class ToJson>
std::expected<nlohmann::ordered_json, std::string> reply_of(const std::expected<T, std::string>& result, ToJson to_json) {
  // An adder's refusal passes on as the error. Otherwise the new record is turned into JSON by
  // `to_json`, for example the added vocabulary entry.
  if (!result) return std::unexpected(result.error());
  return to_json(*result);
}

// Keeps the items' order, and an empty vector becomes an empty JSON array, not null.
template <class T, class ToJson>
nlohmann::ordered_json json_array(const std::vector<T>& items, ToJson to_json) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

void wire_settings_commands(Dispatcher& dispatcher) {
  dispatcher.wire("settings_get", [] { return JsonText{prefs_compact(settings_snapshot())}; });
  dispatcher.wire("settings_set_key", [](App& app, DictationKey key) -> Reply {
    // The hook follows the new key before anything is saved, and the pages
    // hear the record in memory even when it could not be saved.
    set_dictation_key(key);
    auto result = save_dictation_key(key);
    app.shell().emit("settings", prefs_compact(settings_snapshot()));
    return saved(result);
  });
  // Dictations hear of the change even when the save failed; the reply then carries that save's
  // error.
  dispatcher.wire("settings_set_microphone", [](Dictations& dictations, std::optional<std::string> name) -> Reply {
    auto result = save_microphone_setting(std::move(name));
    notify_microphone_changed(dictations);
    return saved(result);
  });
  dispatcher.wire("set_improve", [](bool on) { return saved(save_improve_setting(on)); });
  dispatcher.wire("onboarding_done", [] { return saved(mark_onboarded()); });
  dispatcher.wire("microphones", [] { return list_microphones(); });
  // The hook's failure message as a JSON string, or null when the hook reported none.
  dispatcher.wire("hotkey_status", [] {
    auto failure = hook_failure_message();
    return failure ? nlohmann::ordered_json(*failure) : nlohmann::ordered_json(nullptr);
  });
  dispatcher.wire("styles_get", [] {
    // These five categories are asked for in this order. Each pair returned becomes an object
    // holding the category's and style's names.
    constexpr std::array categories{Category::email, Category::messaging, Category::documents, Category::code,
                                    Category::other};
    return json_array(styles_by_category(settings_snapshot().styles, categories), [](const CategoryStyle& pair) {
      return nlohmann::ordered_json{{"category", to_name(pair.category)}, {"style", to_name(pair.style)}};
    });
  });
  dispatcher.wire("styles_set",
                  [](Category category, Style style) { return saved(save_style_setting(category, style)); });
  // Punctuation setting and retry take the Text as a shared pointer, while the status query only
  // borrows it by reference.
  dispatcher.wire("set_punctuation",
                  [](std::shared_ptr<Text> text, bool on) { return set_punctuation_enabled(text, on); });
  dispatcher.wire("punctuation_status",
                  [](Text& text) { return punctuation_status_to_json(get_punctuation_status(text)); });
  dispatcher.wire("punctuation_retry", [](std::shared_ptr<Text> text) { ensure_punctuation_model(text); });
  // The reply shows whether a token is set but never the token itself.
  dispatcher.wire("server_settings", [](Dictations& dictations) {
    const ServerSettingsView view = server_settings_view(dictations);
    // No page needs a password or token that the address may hold.
    return nlohmann::ordered_json{{"url", redact_address(view.url)}, {"has_token", view.has_token}};
  });
  dispatcher.wire("set_server_settings",
                  [](Dictations& dictations, std::string url, std::optional<std::string> token) {
                    apply_server_settings(dictations, url, token);
                  });
  dispatcher.wire("insert_settings",
                  [](Dictations& dictations) { return insert_settings_to_json(get_insert_settings(dictations)); });
  // Only the enabled flag and the method of the InsertSettings read from the page are applied.
  dispatcher.wire("set_insert_settings", [](Dictations& dictations, InsertSettings settings) {
    apply_insert_settings(dictations, settings.enabled, settings.method);
  });
  dispatcher.wire("pill_hide", [](App& app, std::uint64_t id) { hide_pill(app, id); });
  dispatcher.wire("pill_show", [](App& app, std::uint64_t id) { show_pill_again(app, id); });
}

void wire_local_data_commands(Dispatcher& dispatcher) {
  // Each item is checked against the vault through recording_check, and the reply is prebuilt JSON
  // text, not built here.
  dispatcher.wire("history_list", [](History& history, Vault& vault) {
    return JsonText{history_list_reply(list_history_items(history, recording_check(vault)))};
  });
  // A failed save is the user's to know: the entry would be back at the
  // next start.
  dispatcher.wire("history_remove",
                  [](History& history, std::string id) { return remove_history_entry(history, id); });
  dispatcher.wire("history_clear", [](History& history) { return clear_history(history); });
  // The HistorySettings value arrives through the CommandArg specialisation above, so a malformed
  // object is refused before this runs.
  dispatcher.wire("history_settings", [](History& history, HistorySettings settings) {
    return apply_history_settings(history, settings.days, settings.enabled);
  });
  // The page names the dates it wants, and the summary comes back as prebuilt JSON text.
  dispatcher.wire("stats_week", [](Stats& stats, std::vector<std::string> dates) {
    return JsonText{week_summary_reply(week_stats(stats, dates))};
  });
  dispatcher.wire("vocabulary_list",
                  [](Vocabulary& vocabulary) { return json_array(list_vocabulary(vocabulary), vocabulary_entry_to_json); });
  dispatcher.wire("vocabulary_add", [](Vocabulary& vocabulary, std::string text) {
    return reply_of(add_vocabulary_word(vocabulary, text), vocabulary_entry_to_json);
  });
  dispatcher.wire("vocabulary_remove",
                  [](Vocabulary& vocabulary, std::string id) { return remove_vocabulary_word(vocabulary, id); });
  dispatcher.wire("snippets_list",
                  [](Snippets& snippets) { return json_array(list_snippets(snippets), snippet_to_json); });
  // The reply is the new snippet's JSON, or the sentence that refused it.
  dispatcher.wire("snippets_add", [](Snippets& snippets, std::string trigger, std::string text, bool exact) {
    return reply_of(add_snippet(snippets, trigger, std::move(text), exact), snippet_to_json);
  });
  dispatcher.wire("snippets_update",
                  [](Snippets& snippets, Snippet snippet) { return update_snippet(snippets, std::move(snippet)); });
  dispatcher.wire("snippets_remove", [](Snippets& snippets, std::string id) { return remove_snippet(snippets, id); });
}

}  // namespace qm
