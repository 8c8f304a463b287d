// The account commands as the pages call them through the dispatcher.
#include <future>

#include "account_commands.hpp"
#include "account_fixture.hpp"
#include "app_context.hpp"
#include "frontend.hpp"
#include "lib.hpp"
#include "platform/sim/sim_shell.hpp"
#include "sign_in.hpp"

namespace qm::test {
namespace {

class AccountCommandsTest : public AccountFixture {
 protected:
  AccountCommandsTest()
      : app(shell, build_app_context(embedded_frontend()), {"/usr/bin/quillmarsh"}),
        dispatcher(app.states(), *runtime, [](std::function<void()> work) { work(); }) {
    wire_account_commands(dispatcher);
  }
  void SetUp() override {
    accounts = make();
    app.states().manage(accounts);
  }

  // The reply of a call, main-thread or task.
  CommandReply call(std::string name, std::string arguments = "{}") {
    auto future = start_call(std::move(name), std::move(arguments));
    if (future.wait_for(20s) != std::future_status::ready) return std::unexpected(std::string("no reply"));
    return future.get();
  }
  std::future<CommandReply> start_call(std::string name, std::string arguments = "{}") {
    auto reply = std::make_shared<std::promise<CommandReply>>();
    dispatcher.answer({std::move(name), std::move(arguments), &app, [reply](CommandReply r) { reply->set_value(r); }});
    return reply->get_future();
  }

  platform::sim::SimShell shell;
  App app;
  std::unique_ptr<Runtime> runtime = make_runtime(1, 4);
  Dispatcher dispatcher;
  std::shared_ptr<Accounts> accounts;
};

TEST_F(AccountCommandsTest, StateFollowsTheSession) {
  EXPECT_EQ(call("account_state"), CommandReply(R"({"signed_in":false,"email":null})"));
  accounts->store_session({"r", "u", "a", "e@x", platform::unix_seconds(clock) + 3600});
  EXPECT_EQ(call("account_state"), CommandReply(R"({"signed_in":true,"email":"e@x"})"));
}

// While a slow keyring is read, the pages' first look waits for the state
// as it is; the other commands, the browser sign-in among them, go on.
TEST_F(AccountCommandsTest, TheStateIsAnsweredOnceTheSavedSessionIsRead) {
  save_known_session();
  store->hold_answers(true);
  auto unread = make_unread(standin_config());
  app.states().manage(unread);
  runtime->spawn_blocking([unread] { unread->restore_saved_session(); });
  auto state = start_call("account_state");
  EXPECT_EQ(call("account_google"), CommandReply("null"));
  EXPECT_EQ(call("account_email", R"({"email":"user@example.com"})"), CommandReply("null"));
  EXPECT_EQ(state.wait_for(50ms), std::future_status::timeout);
  store->hold_answers(false);
  ASSERT_EQ(state.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(state.get(), CommandReply(R"({"signed_in":true,"email":"user@example.com"})"));
}

// A keyring that answers nobody (stopped, or waiting on an unlock prompt)
// holds up no command: the sign-in completes from the record held here,
// sign-out tells the service at once, and the keyring takes the latest
// state of each record once it answers.
TEST_F(AccountCommandsTest, EveryCommandAnswersWhileTheKeyringIsStopped) {
  store->hold_answers(true);
  const auto answered = [&](std::string name, std::string arguments = "{}") {
    auto reply = start_call(std::move(name), std::move(arguments));
    // The keyring stays silent for the whole test: a command that waited
    // for it would not answer at all.
    EXPECT_EQ(reply.wait_for(5s), std::future_status::ready);
    return reply.wait_for(0s) == std::future_status::ready ? reply.get() : CommandReply("no reply");
  };

  EXPECT_EQ(answered("account_google"), CommandReply("null"));
  const auto opened = shell.sim_opener().opened();
  ASSERT_EQ(opened.size(), 1u);
  complete_sign_in_from_callback(*accounts, browser_visits(opened[0]), {});
  ASSERT_TRUE(accounts->valid_access_token());
  const std::string access = *accounts->session()->access_token;

  EXPECT_EQ(answered("account_email", R"({"email":"user@example.com"})"), CommandReply("null"));
  EXPECT_EQ(answered("account_sign_out"), CommandReply("null"));
  const auto logouts = standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "logout"; });
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(log_field(logouts[0], "authorization"), "Bearer " + access);
  EXPECT_FALSE(accounts->wait_until_stored(std::chrono::steady_clock::now() + 10ms)) << "nothing reached the keyring";

  // The session's save comes before its removal: nothing is left.
  store->hold_answers(false);
  EXPECT_EQ(stored(CredentialSlot::session), std::nullopt);
  EXPECT_EQ(stored(CredentialSlot::pending), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder / "signed-out"));
}

TEST_F(AccountCommandsTest, GoogleOpensTheAuthorizeAddressInTheBrowser) {
  EXPECT_EQ(call("account_google"), CommandReply("null"));
  const auto opened = shell.sim_opener().opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(standin_config().url + "/auth/v1/authorize?provider=google&"));

  shell.sim_opener().fail_with("no browser here");
  EXPECT_EQ(call("account_google"), CommandReply(std::unexpected(std::string("Could not open the browser: no browser here"))));
  EXPECT_TRUE(stored(CredentialSlot::pending)) << "the pending sign-in stays saved";
}

TEST_F(AccountCommandsTest, EmailAndSignOutRunAsTasks) {
  EXPECT_EQ(call("account_email", R"({"email":"x"})"),
            CommandReply(std::unexpected(std::string("That doesn't look like an email address."))));
  EXPECT_EQ(call("account_email", R"({"email":"user@example.com"})"), CommandReply("null"));
  accounts->store_session({"r", "u", "a", "e@x", platform::unix_seconds(clock) + 3600});
  // The service does not know this session; the sign-out is local anyway.
  EXPECT_EQ(call("account_sign_out"), CommandReply("null"));
  EXPECT_FALSE(accounts->view().signed_in);
  EXPECT_EQ(call("account_sign_out"), CommandReply("null"));
}

}  // namespace
}  // namespace qm::test
