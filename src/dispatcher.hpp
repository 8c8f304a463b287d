#pragma once
// The command dispatcher: the one way the pages reach the core.
//
// A page calls a command by name with a JSON object of arguments and gets one
// reply: compact JSON, or a rejection holding one sentence. The registry
// fixes every command's name, its parameters in decoding order and whether
// it runs at once on the main thread or as a task on the runtime. Handlers
// are wired by the module that owns the command; until then the name answers
// as an unknown one does.
//
// Wiring is typed: a handler's parameters, in registry order, are
//   - `T&` for a managed state object (looked up by type among those the
//     set-up step manages),
//   - `App&` for the application handle of the calling window,
//   - a type with a CommandArg specialisation for a value read from the
//     arguments (bool, std::uint64_t, std::string, std::optional<std::string>,
//     std::vector<std::string>, DictationKey, Category, Style, InsertSettings;
//     the owners of HistorySettings and Snippet add theirs).
// A state parameter may also be taken as std::shared_ptr<T>, for handlers that
// hand the object on to work that outlives the call.
// It returns void (reply null), a value convertible to nlohmann::ordered_json,
// JsonText (a reply its owner has already written), or std::expected of
// either with a failure sentence. wire() checks the
// signature against the registry and throws std::logic_error on a mismatch.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "insert_settings.hpp"
#include "json.hpp"
#include "runtime.hpp"
#include "settings.hpp"

namespace qm {

// The application handle (lib.hpp): the shell's windows, opener, paths and events.
class App;

enum class RunMode { main, task };

enum class ParamKind {
  state,
  app,
  boolean,
  u64,
  text,
  optional_text,
  text_list,
  dictation_key,
  category,
  style,
  history_settings,
  snippet,
  insert_settings,
};

struct ParamSpec {
  std::string_view key;
  ParamKind kind;
};

struct CommandSpec {
  std::string_view name;
  RunMode runs;
  std::vector<ParamSpec> params;
};

// All 51 commands, in a fixed order.
const std::vector<CommandSpec>& command_registry();
// Exact, case-sensitive match; nullptr when the name is not a command.
const CommandSpec* find_command(std::string_view name);

// Raw bytes sent in place of a JSON argument object.
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};
// The JSON text of the arguments, or raw bytes.
using CommandPayload = std::variant<std::string, BytesPayload>;

// Compact JSON on success, the failure sentence otherwise.
using CommandReply = std::expected<std::string, std::string>;
using Responder = std::function<void(CommandReply)>;

struct CommandCall {
  std::string name;
  CommandPayload payload;
  App* app = nullptr;  // of the calling window
  Responder respond;         // called exactly once for a handled call
};

// The long-lived objects the set-up step hands to the handlers, one per type.
// Managing may happen while calls already arrive.
class ManagedStates {
 public:
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    objects_[std::type_index(typeid(T))] = std::move(object);
  }

  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(std::remove_const_t<T>)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

// A reply already written as compact JSON by the module that owns it.
struct JsonText {
  std::string text;
};

// The reply of a command that answers with a sentence or null.
inline nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// How a handler parameter of type T is read from the arguments.
template <class T>
struct CommandArg;

template <>
struct CommandArg<bool> {
  static constexpr ParamKind kind = ParamKind::boolean;
  static std::expected<bool, std::string> read(const json::Value& v) { return json::read_bool(v); }
};
template <>
struct CommandArg<std::uint64_t> {
  static constexpr ParamKind kind = ParamKind::u64;
  static std::expected<std::uint64_t, std::string> read(const json::Value& v) { return json::read_u64(v); }
};
template <>
struct CommandArg<std::string> {
  static constexpr ParamKind kind = ParamKind::text;
  static std::expected<std::string, std::string> read(const json::Value& v) { return json::read_string(v); }
};
template <>
struct CommandArg<std::optional<std::string>> {
  static constexpr ParamKind kind = ParamKind::optional_text;
  static constexpr bool absent_is_none = true;
  static std::expected<std::optional<std::string>, std::string> read(const json::Value& v) {
    return json::read_optional_string(v);
  }
};
template <>
struct CommandArg<std::vector<std::string>> {
  static constexpr ParamKind kind = ParamKind::text_list;
  static std::expected<std::vector<std::string>, std::string> read(const json::Value& v);
};
template <>
struct CommandArg<DictationKey> {
  static constexpr ParamKind kind = ParamKind::dictation_key;
  static std::expected<DictationKey, std::string> read(const json::Value& v) { return read_dictation_key(v); }
};
template <>
struct CommandArg<Category> {
  static constexpr ParamKind kind = ParamKind::category;
  static std::expected<Category, std::string> read(const json::Value& v) { return read_category(v); }
};
template <>
struct CommandArg<Style> {
  static constexpr ParamKind kind = ParamKind::style;
  static std::expected<Style, std::string> read(const json::Value& v) { return read_style(v); }
};
template <>
struct CommandArg<InsertSettings> {
  static constexpr ParamKind kind = ParamKind::insert_settings;
  static std::expected<InsertSettings, std::string> read(const json::Value& v) { return read_insert_settings_arg(v); }
};

// One call's arguments while they are decoded; forms the failure sentences.
class CallArguments {
 public:
  CallArguments(const CommandCall& call, const ManagedStates& states);

  const std::string& command() const { return command_; }
  App* app() const { return app_; }
  const ManagedStates& states() const { return states_; }

  // The value under `key` (nullptr when absent or when the arguments are not
  // an object), or the full failure sentence when the payload cannot give
  // one (raw bytes, unreadable JSON, a repeated key).
  std::expected<const json::Value*, std::string> value(std::string_view key) const;

  std::string missing_key(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;
  std::string state_not_managed(std::string_view key) const;

 private:
  std::string command_;
  App* app_;
  const ManagedStates& states_;
  bool bytes_ = false;
  std::expected<json::Value, std::string> arguments_;
};

namespace detail {

template <class T>
concept ReadFromArguments = requires { CommandArg<std::remove_cvref_t<T>>::kind; };

template <class T>
struct Slot;

// A value read from the arguments.
template <class T>
  requires ReadFromArguments<T>
struct Slot<T> {
  using Held = std::remove_cvref_t<T>;
  static constexpr ParamKind kind = CommandArg<Held>::kind;
  static std::expected<Held, std::string> decode(const CallArguments& args, const ParamSpec& spec) {
    auto value = args.value(spec.key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr) {
      if constexpr (requires { CommandArg<Held>::absent_is_none; }) return Held{};
      else return std::unexpected(args.missing_key(spec.key));
    }
    auto read = CommandArg<Held>::read(**value);
    if (!read) return std::unexpected(args.invalid(spec.key, read.error()));
    return std::move(*read);
  }
  static Held& get(Held& held) { return held; }
};

// The application handle of the calling window.
template <>
struct Slot<App&> {
  using Held = App*;
  static constexpr ParamKind kind = ParamKind::app;
  static std::expected<Held, std::string> decode(const CallArguments& args, const ParamSpec&) { return args.app(); }
  static App& get(Held held) { return *held; }
};

// A managed state object.
template <class T>
  requires(!ReadFromArguments<T&> && !std::is_same_v<std::remove_const_t<T>, App>)
struct Slot<T&> {
  using Held = std::shared_ptr<T>;
  static constexpr ParamKind kind = ParamKind::state;
  static std::expected<Held, std::string> decode(const CallArguments& args, const ParamSpec& spec) {
    if (auto object = args.states().template find<T>()) return object;
    return std::unexpected(args.state_not_managed(spec.key));
  }
  static T& get(const Held& held) { return *held; }
};

// A managed state object, shared with the handler.
template <class T>
  requires(!ReadFromArguments<std::shared_ptr<T>>)
struct Slot<std::shared_ptr<T>> {
  using Held = std::shared_ptr<T>;
  static constexpr ParamKind kind = ParamKind::state;
  static std::expected<Held, std::string> decode(const CallArguments& args, const ParamSpec& spec) {
    return Slot<T&>::decode(args, spec);
  }
  static Held get(const Held& held) { return held; }
};

template <class R>
struct IsExpected : std::false_type {};
template <class V>
struct IsExpected<std::expected<V, std::string>> : std::true_type {};

template <class V>
std::string reply_text(V&& value) {
  if constexpr (std::is_same_v<std::remove_cvref_t<V>, JsonText>) return std::forward<V>(value).text;
  else return json::dump_compact(nlohmann::ordered_json(std::forward<V>(value)));
}

template <class R>
CommandReply to_reply(R&& result) {
  using Plain = std::remove_cvref_t<R>;
  if constexpr (IsExpected<Plain>::value) {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<typename Plain::value_type>) return std::string("null");
    else return reply_text(std::move(*result));
  } else {
    return reply_text(std::forward<R>(result));
  }
}

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... Args>
struct Signature<R (C::*)(Args...) const> {
  using Result = R;
  using Params = std::tuple<Args...>;
};
template <class C, class R, class... Args>
struct Signature<R (C::*)(Args...)> : Signature<R (C::*)(Args...) const> {};
template <class R, class... Args>
struct Signature<R (*)(Args...)> {
  using Result = R;
  using Params = std::tuple<Args...>;
};

template <class F, class... Args, std::size_t... I>
CommandReply invoke(F& handler, const CallArguments& args, const std::vector<ParamSpec>& specs,
                    std::index_sequence<I...>) {
  std::tuple<std::optional<typename Slot<Args>::Held>...> held;
  std::string failure;
  // Decodes in registry order and stops at the first failure.
  [[maybe_unused]] auto decode_one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    using S = Slot<std::tuple_element_t<J, std::tuple<Args...>>>;
    auto decoded = S::decode(args, specs[J]);
    if (!decoded) {
      failure = std::move(decoded.error());
      return false;
    }
    std::get<J>(held).emplace(std::move(*decoded));
    return true;
  };
  if (!(decode_one(std::integral_constant<std::size_t, I>{}) && ...)) return std::unexpected(std::move(failure));
  using R = std::invoke_result_t<F&, Args...>;
  if constexpr (std::is_void_v<R>) {
    handler(Slot<Args>::get(*std::get<I>(held))...);
    return std::string("null");
  } else {
    return to_reply(handler(Slot<Args>::get(*std::get<I>(held))...));
  }
}

template <class F, class Params>
struct Wiring;
template <class F, class... Args>
struct Wiring<F, std::tuple<Args...>> {
  static std::vector<ParamKind> kinds() { return {Slot<Args>::kind...}; }
  static std::function<CommandReply(const CallArguments&, const std::vector<ParamSpec>&)> invoker(F handler) {
    return [handler = std::move(handler)](const CallArguments& args, const std::vector<ParamSpec>& specs) mutable {
      return invoke<F, Args...>(handler, args, specs, std::index_sequence_for<Args...>{});
    };
  }
};

}  // namespace detail

class Dispatcher {
 public:
  // Runs a function on the main thread, in the order posted.
  using PostToMain = std::function<void(std::function<void()>)>;

  Dispatcher(const ManagedStates& states, Runtime& runtime, PostToMain post_to_main);

  // Wires `handler` to the registry command `name` (see the header comment).
  template <class F>
  void wire(std::string_view name, F handler) {
    using Sig = detail::Signature<std::decay_t<F>>;
    using W = detail::Wiring<std::decay_t<F>, typename Sig::Params>;
    add(name, W::kinds(), W::invoker(std::move(handler)));
  }

  // Handles a call of a wired command and returns true: main-thread commands
  // reply before this returns, task commands reply on the main thread when
  // their task ends. Returns false, leaving `call` untouched, for any other
  // name.
  bool dispatch(CommandCall& call);

  // dispatch(), and "Command {} not found" for a name it does not handle.
  void answer(CommandCall call);

  // The names of the wired commands, in registry order.
  std::vector<std::string_view> wired() const;

 private:
  using Invoker = std::function<CommandReply(const CallArguments&, const std::vector<ParamSpec>&)>;
  struct Wired {
    const CommandSpec* spec;
    std::shared_ptr<Invoker> invoker;
  };

  void add(std::string_view name, const std::vector<ParamKind>& kinds, Invoker invoker);

  const ManagedStates& states_;
  Runtime& runtime_;
  PostToMain post_to_main_;
  mutable std::mutex mutex_;
  std::map<std::string, Wired, std::less<>> wired_;
};

}  // namespace qm
