/*
 * Tests the Dispatcher, which maps a named command call to the handler wired under that name. It
 * decodes each argument from a JSON or bytes payload according to the handler's parameter types
 * and fills state parameters from ManagedStates. A fixture wires echo handlers and checks the
 * exact success and error text for each kind of argument. Main-thread commands reply synchronously
 * through answer. Task commands run on the Runtime and deliver their replies through the post
 * function, which the fixture queues and run_main_queue drains on the test thread. Other tests
 * check that wiring rejects handlers that disagree with the command registry, and that the
 * registry and the real handlers name the same commands.
 */
#include "dispatcher.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "command_handlers.hpp"

namespace qm {
namespace {

// State types used only as distinct types for the dispatcher to inject; the handlers never read
// their contents.
struct FakeDictations {
  std::string microphone_seen;
};
struct FakeHistory {};
struct FakeVault {};

// Renders an optional as quoted text or as none, so the reply shows which of the two the decoder
// produced.
std::string quoted(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "none"; }

// A dispatcher with test handlers that echo what they were given, and a
// main thread simulated by a queue the test drains.
class DispatcherTest : public ::testing::Test {
 protected:
  // The dispatcher's post function hands each task's reply to the fixture's queue, so nothing a
  // task command posts runs until a test calls run_main_queue.
  DispatcherTest() : runtime_(make_runtime(2, 1)), dispatcher_(states_, *runtime_, [this](auto f) { post(f); }) {
    // FakeHistory is deliberately left unmanaged so history_clear can show the unmanaged-state
    // error; tests that need it manage it themselves.
    states_.manage(std::make_shared<FakeDictations>());
    states_.manage(std::make_shared<FakeVault>());
    // An App& parameter is filled from the call's app pointer rather than from a payload key; the
    // check proves the same address arrives.
    dispatcher_.wire("pill_hide", [this](App& app, std::uint64_t id) {
      EXPECT_EQ(&app, app_);
      return id;
    });
    // A state reference is filled from ManagedStates, and the remaining parameters are decoded
    // from payload keys in order.
    dispatcher_.wire("settings_set_microphone", [](FakeDictations&, std::optional<std::string> name) {
      return quoted(name);
    });
    dispatcher_.wire("styles_set", [](Category category, Style style) {
      return fmt::format("{}/{}", to_name(category), to_name(style));
    });
    dispatcher_.wire("set_insert_settings", [](FakeDictations&, InsertSettings settings) {
      return insert_settings_to_json(settings);
    });
    // A std::expected error reaches the caller as reply error text unchanged, and a void success
    // replies null.
    dispatcher_.wire("vocabulary_remove", [](FakeVault&, const std::string& id) -> std::expected<void, std::string> {
      if (id == "gone") return std::unexpected("That word is no longer in your vocabulary.");
      return {};
    });
    dispatcher_.wire("snippets_add", [](FakeVault&, std::string trigger, std::string text, bool exact) {
      return nlohmann::ordered_json{trigger, text, exact};
    });
    dispatcher_.wire("stats_week", [](FakeVault&, std::vector<std::string> dates) { return dates; });
    dispatcher_.wire("history_clear", [](FakeHistory&) {});  // FakeHistory is never managed
    // With no parameters, any payload succeeds, including one with extra keys or a bytes payload.
    dispatcher_.wire("settings_get", [] { return nlohmann::ordered_json::object(); });
    // Three states plus three decoded arguments; its run mode as a task is what the task tests
    // rely on.
    dispatcher_.wire("clip_share", [](FakeVault&, FakeHistory&, FakeDictations&, std::string id, std::string,
                                      bool) { return id; });
  }

  // Called from runtime worker threads, so the push and the notify happen under mutex_.
  void post(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(f));
    posted_.notify_all();
  }

  // Runs what tasks posted to the main thread, waiting up to a second for
  // `count` of them.
  void run_main_queue(std::size_t count) {
    // If the tasks do not arrive within a second, ASSERT_TRUE records a failure and returns from
    // this function without running any of them.
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(posted_.wait_for(lock, std::chrono::seconds(1), [&] { return main_queue_.size() >= count; }));
    // The queue is taken out and the lock released before running tasks, so a task that posts
    // again does not block on mutex_.
    auto queue = std::move(main_queue_);
    // A moved-from deque is valid but in an unspecified state, so it is emptied explicitly.
    main_queue_.clear();
    lock.unlock();
    for (auto& f : queue) f();
  }

  // The reply of a main-thread call (or of the shell's "not found").
  CommandReply call(std::string name, CommandPayload payload) {
    std::vector<CommandReply> replies;
    // answer replies before returning for these calls, so a callback capturing the local vector by
    // reference is enough.
    CommandCall c{std::move(name), std::move(payload), app_, [&](CommandReply r) { replies.push_back(std::move(r)); }};
    dispatcher_.answer(std::move(c));
    EXPECT_EQ(replies.size(), 1u);
    // If nothing replied, the failure above is already recorded and a placeholder error lets the
    // caller's comparison go on.
    return replies.empty() ? CommandReply(std::unexpected("no reply")) : replies.front();
  }

  // Members are initialised in declaration order, whatever the initializer list says, so states_
  // and runtime_ must stay above dispatcher_, which is built from them.
  ManagedStates states_;
  std::unique_ptr<Runtime> runtime_;
  Dispatcher dispatcher_;
  App* app_ = reinterpret_cast<App*>(&states_);  // only compared, never used
  // mutex_ guards main_queue_, and posted_ wakes run_main_queue when tasks arrive.
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> main_queue_;
};

// nested(3) is "[[[]]]": levels empty arrays, each inside the last.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct Case {
  const char* command;
  std::string payload;
  std::string reply;  // "ok:<json>" or "err:<sentence>"
};

TEST_F(DispatcherTest, RepliesExactlyAsSpecifiedForEachKindOfArgument) {
  // Argument failures share this prefix, then name the key and command before the decoder's own
  // message.
  const std::string bad = "err:invalid args ";
  // A u64 one past the maximum is read as floating point and rejected as such. nested(127) inside
  // the outer object makes 128 levels and passes, while nested(128) makes 129 and trips the limit.
  // A non-object payload makes required keys missing and optional ones none.
  const std::vector<Case> cases{
      // Names match whole and case-sensitively; unwired names are unknown.
      {"Settings_get", "{}", "err:Command Settings_get not found"},
      {"settings_get ", "{}", "err:Command settings_get  not found"},
      {"history_list", "{}", "err:Command history_list not found"},
      {"settings_get", "{\"extra\":1}", "ok:{}"},
      // Unsigned 64-bit integers.
      {"pill_hide", R"({"id":0})", "ok:0"},
      {"pill_hide", R"({"id":18446744073709551615})", "ok:18446744073709551615"},
      {"pill_hide", R"({"id":-1})", bad + "`id` for command `pill_hide`: invalid value: integer `-1`, expected u64"},
      {"pill_hide", R"({"id":1.5})", bad + "`id` for command `pill_hide`: invalid type: floating point `1.5`, expected u64"},
      {"pill_hide", R"({"id":18446744073709551616})",
       bad + "`id` for command `pill_hide`: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"pill_hide", R"({"id":"7"})", bad + "`id` for command `pill_hide`: invalid type: string \"7\", expected u64"},
      {"pill_hide", R"({"ID":7})",
       bad + "`id` for command `pill_hide`: command pill_hide missing required key id"},
      // Optional text: absent and null are none.
      {"settings_set_microphone", "{}", "ok:\"none\""},
      {"settings_set_microphone", R"({"name":null})", "ok:\"none\""},
      {"settings_set_microphone", R"({"name":"USB"})", "ok:\"\\\"USB\\\"\""},
      {"settings_set_microphone", R"({"name":1})",
       bad + "`name` for command `settings_set_microphone`: invalid type: integer `1`, expected a string"},
      // Enumerations by name, in both forms.
      {"styles_set", R"({"category":"email","style":"formal"})", "ok:\"email/formal\""},
      {"styles_set", R"({"category":{"code":null},"style":{"as_spoken":null}})", "ok:\"code/as_spoken\""},
      {"styles_set", R"({"category":"Email","style":"formal"})",
       bad + "`category` for command `styles_set`: unknown variant `Email`, expected one of `email`, `messaging`, "
             "`documents`, `code`, `other`"},
      {"styles_set", R"({"category":{"email":1},"style":"formal"})",
       bad + "`category` for command `styles_set`: invalid type: a map, expected variant identifier"},
      // InsertSettings as an object or a two-element array.
      {"set_insert_settings", R"({"settings":{"enabled":false,"method":"type","more":1}})",
       R"(ok:{"enabled":false,"method":"type"})"},
      {"set_insert_settings", R"({"settings":[true,{"paste":null}]})", R"(ok:{"enabled":true,"method":"paste"})"},
      {"set_insert_settings", R"({"settings":{"enabled":true,"method":"Type"}})",
       bad + "`settings` for command `set_insert_settings`: unknown variant `Type`, expected `paste` or `type`"},
      {"set_insert_settings", R"({"settings":{}})",
       bad + "`settings` for command `set_insert_settings`: missing field `enabled`"},
      {"set_insert_settings", R"({"settings":{"enabled":true}})",
       bad + "`settings` for command `set_insert_settings`: missing field `method`"},
      {"set_insert_settings", R"({"settings":"paste"})",
       bad + "`settings` for command `set_insert_settings`: invalid type: string \"paste\", expected struct "
             "InsertSettings"},
      {"set_insert_settings", R"({"settings":{"enabled":true,"enabled":false,"method":"type"}})",
       bad + "`settings` for command `set_insert_settings`: duplicate field `enabled`"},
      // Keys are decoded in order; the first failure wins.
      {"snippets_add", "{}", bad + "`trigger` for command `snippets_add`: command snippets_add missing required key trigger"},
      {"snippets_add", R"({"trigger":"a","text":"b"})",
       bad + "`exact` for command `snippets_add`: command snippets_add missing required key exact"},
      {"snippets_add", R"({"trigger":"a","text":"b","exact":true})", R"(ok:["a","b",true])"},
      // Lists of texts.
      {"stats_week", R"({"dates":["2026-01-02"]})", R"(ok:["2026-01-02"])"},
      {"stats_week", R"({"dates":"2026-01-02"})",
       bad + "`dates` for command `stats_week`: invalid type: string \"2026-01-02\", expected a sequence"},
      {"stats_week", R"({"dates":[1]})", bad + "`dates` for command `stats_week`: invalid type: integer `1`, expected a string"},
      // Handler failures pass through unchanged.
      {"vocabulary_remove", R"({"id":"gone"})", "err:That word is no longer in your vocabulary."},
      {"vocabulary_remove", R"({"id":"x"})", "ok:null"},
      {"vocabulary_remove", "{}",
       bad + "`id` for command `vocabulary_remove`: command vocabulary_remove missing required key id"},
      // The argument object is read strictly.
      {"vocabulary_remove", R"({"id":"a","id":"b"})", bad + "`id` for command `vocabulary_remove`: duplicate field `id`"},
      {"vocabulary_remove", R"({"id":"x","deep":)" + nested(127) + "}", "ok:null"},
      {"vocabulary_remove", R"({"id":"x","deep":)" + nested(128) + "}",
       bad + "`id` for command `vocabulary_remove`: recursion limit exceeded: more than 128 nested levels"},
      // A payload that is not an object has no keys.
      {"vocabulary_remove", "[\"x\"]",
       bad + "`id` for command `vocabulary_remove`: command vocabulary_remove missing required key id"},
      {"settings_set_microphone", "\"USB\"", "ok:\"none\""},
      // Unmanaged state.
      {"history_clear", "{}",
       "err:state not managed for field `history` on command `history_clear`. You must call `.manage()` before using "
       "this command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    auto reply = call(c.command, c.payload);
    // Replies are flattened to ok: or err: text, so one string comparison checks both the outcome
    // and its content.
    EXPECT_EQ(reply ? "ok:" + *reply : "err:" + reply.error(), c.reply);
  }
}

TEST_F(DispatcherTest, BytesPayloadFailsAtTheFirstArgumentReadFromJsonOnly) {
  // A lambda builds a new three-byte payload for each call.
  auto bytes = [] { return CommandPayload(BytesPayload{{1, 2, 3}}); };
  // vocabulary_remove fails at its first key, while settings_get reads no keys and succeeds.
  EXPECT_EQ(call("vocabulary_remove", bytes()).error(),
            "invalid args `id` for command `vocabulary_remove`: command vocabulary_remove expected a value for key id "
            "but the IPC call used a bytes payload");
  EXPECT_EQ(call("settings_get", bytes()).value(), "{}");
  // The optional text is read from JSON too, so it fails rather than meaning none.
  EXPECT_FALSE(call("settings_set_microphone", bytes()).has_value());
}

TEST_F(DispatcherTest, TaskCommandsReplyOnceEachOnTheMainThread) {
  // clip_share needs FakeHistory, which the fixture leaves unmanaged.
  states_.manage(std::make_shared<FakeHistory>());
  std::vector<std::string> replies;
  for (std::string id : {"first", "second"}) {
    CommandCall c{"clip_share", std::string(R"({"id":")" + id + R"(","said":"s","agreed":true})"), app_,
                  [&](CommandReply r) { replies.push_back(r ? *r : r.error()); }};
    // dispatch returning true means the dispatcher took the call; the reply comes later through
    // the main queue.
    EXPECT_TRUE(dispatcher_.dispatch(c));
  }
  EXPECT_TRUE(replies.empty());  // nothing replies off the main thread
  // Running the queue delivers both replies on this thread, which is the only one that touches
  // replies.
  run_main_queue(2);
  // A multiset, because the two tasks may finish in either order.
  std::multiset<std::string> got(replies.begin(), replies.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"\"first\"", "\"second\""}));
  // A failing decode inside a task replies through the main thread as well.
  CommandCall missing{"clip_share", std::string("{}"), app_, [&](CommandReply r) { replies.push_back(r.error()); }};
  EXPECT_TRUE(dispatcher_.dispatch(missing));
  run_main_queue(1);
  EXPECT_EQ(replies.back(), "invalid args `id` for command `clip_share`: command clip_share missing required key id");
}

TEST(DispatcherTasks, ALongTaskCommandLeavesTheRuntimeWorkersFree) {
  // One worker: a task command that waited on it would never see the
  // worker's own task run.
  auto runtime = make_runtime(1, 1);
  ManagedStates states;
  states.manage(std::make_shared<FakeHistory>());
  states.manage(std::make_shared<FakeDictations>());
  // Posting runs each reply at once on whichever thread finishes, so the test waits on a promise
  // instead of a queue.
  Dispatcher dispatcher(states, *runtime, [](auto f) { f(); });
  // The handler schedules a second task on the same runtime and reports whether it ran within two
  // seconds. That can only be true if the handler itself is not occupying the sole worker.
  dispatcher.wire("clip_delete_shared", [&runtime](FakeHistory&, FakeDictations&, std::string) {
    auto ran = std::make_shared<std::promise<void>>();
    runtime->spawn([ran] { ran->set_value(); });
    return ran->get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  });
  std::promise<CommandReply> reply;
  // No app is needed for this command, so the call carries nullptr.
  CommandCall c{"clip_delete_shared", std::string(R"({"id":"x"})"), nullptr,
                [&](CommandReply r) { reply.set_value(std::move(r)); }};
  ASSERT_TRUE(dispatcher.dispatch(c));
  // The reply is the handler's bool encoded as JSON.
  EXPECT_EQ(*reply.get_future().get(), "true");
}

TEST_F(DispatcherTest, UnhandledCallIsLeftToTheShell) {
  bool replied = false;
  CommandCall c{"nope", std::string("{}"), app_, [&](CommandReply) { replied = true; }};
  // dispatch returns false for a name with no handler and does not reply.
  EXPECT_FALSE(dispatcher_.dispatch(c));
  EXPECT_FALSE(replied);
  EXPECT_TRUE(c.respond);  // still the shell's to answer
}

TEST(DispatcherWiring, RefusesHandlersThatDoNotMatchTheRegistry) {
  ManagedStates states;
  Dispatcher dispatcher(states, runtime(), [](auto f) { f(); });
  // wire checks the name and parameter list against the registry: an unknown name, pill_hide
  // without its id, pill_hide with a string id, and App& in place of history_clear's state all
  // throw logic_error.
  EXPECT_THROW(dispatcher.wire("not_a_command", [] {}), std::logic_error);
  EXPECT_THROW(dispatcher.wire("pill_hide", [](App&) {}), std::logic_error);
  EXPECT_THROW(dispatcher.wire("pill_hide", [](App&, std::string) {}), std::logic_error);
  EXPECT_THROW(dispatcher.wire("history_clear", [](App&) {}), std::logic_error);
  // A handler taking the state that history_clear declares is accepted even though no state is
  // managed here; management is only checked when a call arrives.
  EXPECT_NO_THROW(dispatcher.wire("history_clear", [](FakeHistory&) {}));
}

TEST(CommandRegistry, HoldsEveryCommandWithItsRunMode) {
  const auto& registry = command_registry();
  // 54 entries with 54 distinct names, each 9 to 23 characters long.
  EXPECT_EQ(registry.size(), 54u);
  std::set<std::string_view> names, tasks;
  for (const auto& spec : registry) {
    names.insert(spec.name);
    EXPECT_GE(spec.name.size(), 9u);
    EXPECT_LE(spec.name.size(), 23u);
    // RunMode::task marks the commands that run on the runtime rather than on the main thread;
    // exactly these twelve must be marked.
    if (spec.runs == RunMode::task) tasks.insert(spec.name);
  }
  EXPECT_EQ(names.size(), 54u);
  // The account's state may wait for the keyring; the browser opens off the
  // main thread; the sound settings are watched a moment as they start.
  EXPECT_EQ(tasks, (std::set<std::string_view>{"account_state", "account_google", "account_email", "account_sign_out",
                                               "account_export", "account_delete", "clip_share", "clip_delete_shared",
                                               "update_check", "update_unavailable", "update_install",
                                               "open_mic_settings"}));
}

TEST(CommandRegistry, ListsTheCommandsThatHaveHandlers) {
  ManagedStates states;
  Dispatcher dispatcher(states, runtime(), [](auto f) { f(); });
  // wire_command_handlers wires the application's real handlers. Because registry names are
  // unique, equal sizes leave no name missing or extra.
  wire_command_handlers(dispatcher);
  // Every command of the registry answers from its handler.
  const auto wired = dispatcher.wired();
  for (const CommandSpec& spec : command_registry())
    EXPECT_NE(std::ranges::find(wired, spec.name), wired.end()) << spec.name;
  EXPECT_EQ(wired.size(), command_registry().size());

  std::vector<CommandReply> replies;
  // update_status is not a task command, so answer replies synchronously from its real handler.
  dispatcher.answer({"update_status", std::string("{}"), nullptr, [&](CommandReply r) { replies.push_back(r); }});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], R"({"state":"up_to_date"})");
}

}  // namespace
}  // namespace qm
