/*
 * Lists every command that can be called over IPC, each with where its handler runs and the
 * parameters it takes. It also routes incoming calls to the handlers wired for them. add checks a
 * handler's parameter kinds against the registry entry before storing it. dispatch looks the name
 * up under a lock, then runs the handler on the dispatching thread or on the runtime's blocking
 * pool, posting the reply back through post_to_main. CallArguments parses a call's text payload
 * once and serves it key by key, wording each error with the key and the command.
 */
#include "dispatcher.hpp"

#include <fmt/format.h>

namespace qm {
namespace {

using K = ParamKind;
// main runs the handler on the dispatching thread; task runs it on the runtime's blocking pool and
// posts the reply back.
constexpr RunMode kMain = RunMode::main;
constexpr RunMode kTask = RunMode::task;

ParamSpec state(std::string_view key) { return {key, K::state}; }
const ParamSpec kApp{"app", K::app};

}  // namespace

// Built once on first use as a function-local static, so find_command and wired can hand out
// pointers and string_views into it for the whole run. Each params list gives the order and kinds
// that a handler wired for that name must take.
const std::vector<CommandSpec>& command_registry() {
  static const std::vector<CommandSpec> registry{
      {"settings_get", kMain, {}},
      {"settings_set_key", kMain, {kApp, {"key", K::dictation_key}}},
      {"settings_set_microphone", kMain, {state("dictations"), {"name", K::optional_text}}},
      {"set_improve", kMain, {{"on", K::boolean}}},
      {"onboarding_done", kMain, {}},
      {"microphones", kMain, {}},
      {"hotkey_status", kMain, {}},
      {"styles_get", kMain, {}},
      {"styles_set", kMain, {{"category", K::category}, {"style", K::style}}},
      {"set_punctuation", kMain, {state("text"), {"on", K::boolean}}},
      {"punctuation_status", kMain, {state("text")}},
      {"punctuation_retry", kMain, {state("text")}},
      {"server_settings", kMain, {state("dictations")}},
      {"set_server_settings", kMain, {state("dictations"), {"url", K::text}, {"token", K::optional_text}}},
      {"insert_settings", kMain, {state("dictations")}},
      {"set_insert_settings", kMain, {state("dictations"), {"settings", K::insert_settings}}},
      {"pill_hide", kMain, {kApp, {"id", K::u64}}},
      {"pill_show", kMain, {kApp, {"id", K::u64}}},
      {"history_list", kMain, {state("history"), state("vault")}},
      {"history_remove", kMain, {state("history"), {"id", K::text}}},
      {"history_clear", kMain, {state("history")}},
      {"history_settings", kMain, {state("history"), {"settings", K::history_settings}}},
      {"stats_week", kMain, {state("stats"), {"dates", K::text_list}}},
      {"vocabulary_list", kMain, {state("vocabulary")}},
      {"vocabulary_add", kMain, {state("vocabulary"), {"text", K::text}}},
      {"vocabulary_remove", kMain, {state("vocabulary"), {"id", K::text}}},
      {"snippets_list", kMain, {state("snippets")}},
      {"snippets_add", kMain, {state("snippets"), {"trigger", K::text}, {"text", K::text}, {"exact", K::boolean}}},
      {"snippets_update", kMain, {state("snippets"), {"snippet", K::snippet}}},
      {"snippets_remove", kMain, {state("snippets"), {"id", K::text}}},
      // The state waits while the saved session is read; the browser
      // sign-in opens the browser off the main thread.
      {"account_state", kTask, {state("accounts")}},
      {"account_google", kTask, {kApp, state("accounts")}},
      {"account_email", kTask, {state("accounts"), {"email", K::text}}},
      {"account_sign_out", kTask, {state("accounts")}},
      {"account_export", kTask, {kApp, state("dictations"), state("accounts")}},
      {"account_delete", kTask, {state("dictations"), state("accounts")}},
      {"clip_consent", kMain, {}},
      {"clip_audio", kMain, {state("vault"), {"id", K::text}}},
      {"clip_share", kTask,
       {state("vault"), state("history"), state("dictations"), {"id", K::text}, {"said", K::text},
        {"agreed", K::boolean}}},
      {"clip_delete_shared", kTask, {state("history"), state("dictations"), {"id", K::text}}},
      {"set_share_clips", kMain, {state("vault"), {"on", K::boolean}}},
      {"update_check", kTask, {kApp}},
      {"update_unavailable", kTask, {kApp}},
      {"update_status", kMain, {}},
      {"update_install", kTask, {kApp}},
      {"autostart_get", kMain, {kApp}},
      {"autostart_set", kMain, {kApp, {"on", K::boolean}}},
      {"autostart_off_reason", kMain, {}},
      {"open_logs", kMain, {kApp}},
      {"open_notices", kMain, {kApp}},
      {"open_support_mail", kMain, {kApp}},
      // Waits a moment to see that the settings program stays up.
      {"open_mic_settings", kTask, {kApp}},
      {"tray_status", kMain, {kApp}},
      {"tray_menu_item", kMain, {kApp, {"id", K::text}}},
  };
  return registry;
}

// Searches the registry linearly by exact name; an unknown name yields null.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_registry()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Reads a JSON array of strings. A non-array value, or the first non-string element, fails the
// whole read with that error, so no partial list is returned.
std::expected<std::vector<std::string>, std::string> CommandArg<std::vector<std::string>>::read(
    const json::Value& v) {
  const auto* array = v.as_array();
  if (!array) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (const auto& element : *array) {
    auto text = json::read_string(element);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

CallArguments::CallArguments(const CommandCall& call, const ManagedStates& states)
    : command_(call.name), app_(call.app), states_(states), arguments_(json::Value()) {
  // A text payload is parsed once here, and a parse failure is stored and reported by value for
  // each key. Any other payload sets bytes_, and every key read then fails.
  if (const auto* text = std::get_if<std::string>(&call.payload)) {
    arguments_ = json::parse(*text);
    // An argument object is read like a record: a repeated key is refused.
    if (arguments_ && arguments_->is_object()) {
      // Fields is opened with no expected keys only to detect a repeated key; on success its
      // result is discarded.
      if (auto fields = json::Fields::open(*arguments_, "arguments", {}); !fields)
        arguments_ = std::unexpected(fields.error());
    }
  } else {
    bytes_ = true;
  }
}

std::expected<const json::Value*, std::string> CallArguments::value(std::string_view key) const {
  // A bytes payload and a failed parse are reported before any lookup; an absent key gets whatever
  // find returns for it.
  if (bytes_)
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  if (!arguments_) return std::unexpected(invalid(key, arguments_.error()));
  return arguments_->find(key);
}

std::string CallArguments::missing_key(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

// Every argument error shares one wording: invalid args `key` for command `name`: reason.
std::string CallArguments::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string CallArguments::state_not_managed(std::string_view key) const {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command_);
}

Dispatcher::Dispatcher(const ManagedStates& states, Runtime& runtime, PostToMain post_to_main)
    : states_(states), runtime_(runtime), post_to_main_(std::move(post_to_main)) {}

// Throws logic_error before taking the lock when the name is not in the registry, or when the
// kinds differ from its params in count or order. Example: set_improve takes one boolean, so
// {boolean} matches while {text} or {boolean, text} throw. A second add for the same name replaces
// the first.
void Dispatcher::add(std::string_view name, const std::vector<ParamKind>& kinds, Invoker invoker) {
  const CommandSpec* spec = find_command(name);
  if (!spec) throw std::logic_error(fmt::format("wiring unknown command {}", name));
  bool matches = kinds.size() == spec->params.size();
  for (std::size_t i = 0; matches && i < kinds.size(); ++i) matches = kinds[i] == spec->params[i].kind;
  if (!matches) throw std::logic_error(fmt::format("handler of {} does not take the registry's parameters", name));
  std::lock_guard lock(mutex_);
  wired_[std::string(name)] = Wired{spec, std::make_shared<Invoker>(std::move(invoker))};
}

// The Wired entry is copied under the lock and the handler runs after the lock is released, so a
// slow handler never blocks add or other dispatches; the shared invoker stays alive even if it is
// replaced meanwhile. Returns false only for a name never wired, leaving the call untouched.
bool Dispatcher::dispatch(CommandCall& call) {
  Wired wired;
  {
    std::lock_guard lock(mutex_);
    auto it = wired_.find(call.name);
    if (it == wired_.end()) return false;
    wired = it->second;
  }
  if (wired.spec->runs == RunMode::main) {
    CommandReply reply = (*wired.invoker)(CallArguments(call, states_), wired.spec->params);
    call.respond(std::move(reply));
    return true;
  }
  // The task decodes the call itself, then hands its reply to the main thread.
  // It may wait on the network for long: it runs on the blocking pool, away
  // from the workers that carry the live streams.
  runtime_.spawn_blocking([this, wired, call = std::move(call)]() mutable {
    CommandReply reply = (*wired.invoker)(CallArguments(call, states_), wired.spec->params);
    // Only the respond callback and the reply are posted: the reply is computed off the main
    // thread and delivered on it.
    post_to_main_([respond = std::move(call.respond), reply = std::move(reply)]() mutable {
      respond(std::move(reply));
    });
  });
  return true;
}

void Dispatcher::answer(CommandCall call) {
  if (dispatch(call)) return;
  // An unwired name gets a "Command … not found" error reply instead of no reply.
  call.respond(std::unexpected(fmt::format("Command {} not found", call.name)));
}

// Lists wired names in registry order, not in the order they were added; the string_views point
// into the static registry.
std::vector<std::string_view> Dispatcher::wired() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string_view> names;
  for (const auto& spec : command_registry()) {
    if (wired_.contains(spec.name)) names.push_back(spec.name);
  }
  return names;
}

}  // namespace qm
