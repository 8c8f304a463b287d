// The session: restoring it, handing out the token, renewing it (also
// against sign-outs and new sign-ins that happen while a renewal waits) and
// signing out, with the notices the pages receive.
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "account_fixture.hpp"
#include "credential_keeper.hpp"
#include "support/eventually.hpp"
#include "support/http_stub.hpp"

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kExpiredText = "The sign-in has expired. Please sign in again.";

class AccountsTest : public AccountFixture {};

TEST_F(AccountsTest, NoSavedSessionMeansSignedOutAndNothingToRenew) {
  auto accounts = make();
  EXPECT_EQ(accounts->view(), (AccountView{false, std::nullopt}));
  accounts->refresh_access_token(600);
  EXPECT_THAT(token_requests("refresh_token"), IsEmpty());
  EXPECT_THAT(notices(), IsEmpty());
}

TEST_F(AccountsTest, AnUnreadableSavedSessionIsLeftAloneAndSignedOut) {
  for (const std::string& text : {std::string(R"({"refresh_token":"r"})"), std::string("not json"),
                                 std::string(R"({"refresh_token":"r","user_id":"u"} x)")}) {
    store->put(CredentialSlot::session, text);
    EXPECT_FALSE(make()->view().signed_in) << text;
    EXPECT_EQ(stored(CredentialSlot::session), text);
  }
}

TEST_F(AccountsTest, ARestoredSessionHasNoTokenUntilItsFirstRenewal) {
  const json::Value issued = control("session", R"({"email":"user@example.com"})");
  const std::string refresh = *issued.find("refresh_token")->as_string();
  const std::string user = *issued.find("user_id")->as_string();
  store->put(CredentialSlot::session, saved_session_json({refresh, user, std::nullopt, standin_service()}));

  auto accounts = make();
  EXPECT_EQ(accounts->view(), (AccountView{true, std::nullopt}));
  EXPECT_EQ(accounts->valid_access_token(), std::nullopt);

  accounts->refresh_access_token(600);
  const auto session = accounts->session();
  ASSERT_TRUE(session && session->access_token);
  EXPECT_EQ(accounts->valid_access_token(), session->access_token);
  EXPECT_NE(session->refresh_token, refresh) << "the service's new refresh token replaces the old one";
  EXPECT_EQ(session->expires_at, platform::unix_seconds(clock) + 3600);
  // The reply's e-mail address replaces the one that was saved (none).
  EXPECT_EQ(accounts->view(), (AccountView{true, "user@example.com"}));
  EXPECT_EQ(stored(CredentialSlot::session),
            saved_session_json({session->refresh_token, user, "user@example.com", standin_service()}));
  EXPECT_THAT(notices(), ElementsAre(state_notice(true, "user@example.com")));
  const auto requests = token_requests("refresh_token");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(log_field(requests[0], "apikey"), kStandInKey);
  EXPECT_EQ(log_field(requests[0], "authorization"), "Bearer " + std::string(kStandInKey));
}

TEST_F(AccountsTest, TheTokenIsHandedOutOnlyWithMoreThanFiveSecondsToLive) {
  auto accounts = make();
  const std::uint64_t now = platform::unix_seconds(clock);
  accounts->store_session({"r", "u", "token", std::nullopt, now + 6});
  EXPECT_EQ(accounts->valid_access_token(), "token");
  clock.advance(1);
  EXPECT_EQ(accounts->valid_access_token(), std::nullopt);
}

TEST_F(AccountsTest, RenewalMarginIsInclusive) {
  save_known_session();
  auto accounts = make();
  accounts->refresh_access_token(600);
  ASSERT_EQ(token_requests("refresh_token").size(), 1u);
  const std::uint64_t expires_at = accounts->session()->expires_at;

  clock.set_unix_seconds(static_cast<std::int64_t>(expires_at - 600));
  accounts->refresh_access_token(600);
  EXPECT_EQ(token_requests("refresh_token").size(), 1u) << "exactly 600 s left is fresh enough";
  clock.advance(1);
  accounts->refresh_access_token(600);
  EXPECT_EQ(token_requests("refresh_token").size(), 2u);
}

TEST_F(AccountsTest, TheServiceIsGivenFifteenSecondsBeforeItDidNotAnswer) {
  save_known_session();
  auto accounts = make();
  control("hold", R"({"grant_type":"refresh_token"})");
  const auto started = std::chrono::steady_clock::now();
  accounts->refresh_access_token(600);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 14900ms);
  EXPECT_LE(waited, 17s);
  EXPECT_TRUE(log.contains(
      "[account] could not renew the sign-in now: No connection: the sign-in service did not answer"));
  EXPECT_TRUE(accounts->view().signed_in);
  control("release");
}

TEST_F(AccountsTest, TheServicesWordsCannotForgeLogLines) {
  HttpStub stub({{500, R"({"msg":"broken\n2026-01-01 00:00:00Z [account] forged"})"}});
  auto accounts = make({stub.url(""), "k"});
  accounts->store_session({"r", "u", "a", std::nullopt, 0});
  accounts->refresh_access_token(600);
  EXPECT_TRUE(log.contains(
      R"([account] could not renew the sign-in now: The sign-in service answered 500: broken\n2026-01-01 00:00:00Z [account] forged)"));
}

// A runtime whose timers run only when the test says so; tasks run at once.
class ManualRuntime final : public Runtime {
 public:
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> work) override { work(); }
  TimerHandle after(std::chrono::milliseconds delay, std::function<void()> task) override {
    delays.push_back(delay);
    timers.push_back(std::move(task));
    return {};
  }
  void fire_next() {
    auto task = std::move(timers.front());
    timers.erase(timers.begin());
    task();
  }
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::function<void()>> timers;
};

TEST_F(AccountsTest, TheLoopRenewsAtOnceThenEveryMinuteWithinTenMinutesOfExpiry) {
  save_known_session();
  control("lifetime", R"({"seconds":3600})");
  auto accounts = make();
  ManualRuntime runtime;
  renew_sign_in_loop(accounts, runtime);
  ASSERT_EQ(token_requests("refresh_token").size(), 1u) << "the first pass runs at start";
  const std::uint64_t first_expiry = accounts->session()->expires_at;

  // Each minute one pass; the token is renewed on the first pass that finds
  // less than 600 s left: 3000 s after it was issued (51st minute).
  int minutes = 0;
  while (token_requests("refresh_token").size() == 1u && minutes < 70) {
    ASSERT_EQ(runtime.timers.size(), 1u);
    clock.advance(60);
    ++minutes;
    runtime.fire_next();
  }
  EXPECT_EQ(minutes, 51);
  EXPECT_LT(first_expiry - platform::unix_seconds(clock), 600u);
  EXPECT_GE(first_expiry - platform::unix_seconds(clock), 540u);
  EXPECT_THAT(runtime.delays, ::testing::Each(std::chrono::milliseconds(60'000)));
}

TEST_F(AccountsTest, AnExpiredRefreshTokenSignsOutKeepingThePendingSignIn) {
  save_known_session();
  store->put(CredentialSlot::pending, R"({"verifier":"v","started_at":1})");
  auto accounts = make();
  control("revoke");
  accounts->refresh_access_token(600);

  EXPECT_FALSE(accounts->view().signed_in);
  EXPECT_EQ(stored(CredentialSlot::session), std::nullopt);
  EXPECT_TRUE(stored(CredentialSlot::pending));
  EXPECT_THAT(notices(), ElementsAre(state_notice(false, std::nullopt), message_notice(false, kExpiredText)));
  EXPECT_TRUE(log.contains("[account] the sign-in has expired; signing out"));
}

TEST_F(AccountsTest, ASilentServiceKeepsTheSessionAndIsLogged) {
  save_known_session();
  auto accounts = make({.client = {.total_timeout = 300ms}});
  control("hold", R"({"grant_type":"refresh_token"})");
  accounts->refresh_access_token(600);
  EXPECT_TRUE(accounts->view().signed_in);
  EXPECT_TRUE(stored(CredentialSlot::session));
  EXPECT_THAT(notices(), IsEmpty());
  EXPECT_TRUE(log.contains(
      "[account] could not renew the sign-in now: No connection: the sign-in service did not answer"));
  control("release");
}

TEST_F(AccountsTest, ARenewalAnsweredAfterSignOutBringsNothingBack) {
  save_known_session();
  auto accounts = make();
  control("hold", R"({"grant_type":"refresh_token"})");
  std::thread renewal([accounts] { accounts->refresh_access_token(600); });
  ASSERT_EQ(standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "token"; }).size(), 1u);

  accounts->sign_out();
  control("release");
  renewal.join();

  EXPECT_FALSE(accounts->view().signed_in);
  EXPECT_EQ(accounts->valid_access_token(), std::nullopt);
  EXPECT_EQ(stored(CredentialSlot::session), std::nullopt);
  EXPECT_THAT(notices(), ElementsAre(state_notice(false, std::nullopt)));
  EXPECT_FALSE(make()->view().signed_in) << "nothing to restore at the next start";
}

TEST_F(AccountsTest, AnExpiryAnsweredAfterANewSignInKeepsTheNewSession) {
  save_known_session("old@example.com");
  auto accounts = make();
  control("hold", R"({"grant_type":"refresh_token"})");
  std::thread renewal([accounts] { accounts->refresh_access_token(600); });
  ASSERT_EQ(standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "token"; }).size(), 1u);

  const Session fresh{"new-refresh", "new-user", "new-access", "new@example.com", platform::unix_seconds(clock) + 3600};
  accounts->store_session(fresh);
  control("revoke");
  control("release");
  renewal.join();

  EXPECT_EQ(accounts->session(), fresh);
  EXPECT_EQ(stored(CredentialSlot::session),
            saved_session_json({"new-refresh", "new-user", "new@example.com", standin_service()}));
  EXPECT_THAT(notices(), ElementsAre(state_notice(true, "new@example.com")));
}

TEST_F(AccountsTest, TwoRenewalsAtOnceSendOneRequest) {
  save_known_session();
  auto accounts = make();
  control("hold", R"({"grant_type":"refresh_token"})");
  std::thread first([accounts] { accounts->refresh_access_token(60); });
  ASSERT_EQ(standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "token"; }).size(), 1u);
  std::thread second([accounts] { accounts->refresh_access_token(600); });
  std::this_thread::sleep_for(100ms);
  control("release");
  first.join();
  second.join();

  EXPECT_EQ(token_requests("refresh_token").size(), 1u);
  EXPECT_TRUE(accounts->valid_access_token());
}

TEST_F(AccountsTest, SignOutEndsTheSessionHereBeforeTellingTheService) {
  save_known_session();
  store->put(CredentialSlot::pending, R"({"verifier":"v","started_at":1})");
  auto accounts = make();
  accounts->refresh_access_token(600);
  const std::string access = *accounts->session()->access_token;
  clear_notices();

  accounts->sign_out();
  EXPECT_FALSE(accounts->view().signed_in);
  EXPECT_EQ(stored(CredentialSlot::session), std::nullopt);
  EXPECT_EQ(stored(CredentialSlot::pending), std::nullopt);
  EXPECT_THAT(notices(), ElementsAre(state_notice(false, std::nullopt)));
  const auto logouts = standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "logout"; });
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(log_field(logouts[0], "authorization"), "Bearer " + access);
  EXPECT_EQ(log_field(*logouts[0].find("query"), "scope"), "local");

  // Signed out already: the records are removed again, a notice goes out,
  // and the service hears nothing.
  accounts->sign_out();
  EXPECT_EQ(notices().size(), 2u);
  EXPECT_EQ(standin.wait_for_log(2, [](const json::Value& e) { return log_field(e, "event") == "logout"; }, 200ms).size(), 1u);
}

TEST_F(AccountsTest, ARestoredSessionSignsOutWithoutALogoutRequest) {
  save_known_session();
  make()->sign_out();
  EXPECT_THAT(standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "logout"; }, 200ms),
              IsEmpty());
}

TEST_F(AccountsTest, AStoreThatCannotSaveKeepsTheSessionInMemoryAndSaysSo) {
  auto accounts = make();
  store->set_failing(true);
  accounts->store_session({"r", "u", "a", "e@x", platform::unix_seconds(clock) + 3600});
  EXPECT_EQ(accounts->valid_access_token(), "a");
  EXPECT_EQ(stored(CredentialSlot::session), std::nullopt);
  EXPECT_TRUE(log.contains("[account] could not save to the Secret Service: the store is not available"));
}

// Waits (bounded) until the store has been asked for `count` changes in
// all, and gives the number asked by then.
int changes_asked_once_at(const platform::sim::MemoryCredentialStore& store, int count) {
  (void)eventually([&] { return store.changes_asked() >= count; });
  return store.changes_asked();
}

// A keyring that stops answering until D-Bus gives up on the call, or that
// refuses changes, is asked again after a pause that doubles from 1 s up
// to a minute, each time for each record's latest state only, until it
// takes it: a sign-out during a stall ends with an empty keyring. The log
// says it once, and again when the keyring takes the changes.
TEST_F(AccountsTest, AChangeTheKeyringDidNotTakeIsAskedAgainUntilItTakesTheLatestState) {
  save_known_session();
  const auto saved = store->record(CredentialSlot::session);
  auto accounts = make();
  store->hold_answers(true);
  accounts->sign_out();
  ASSERT_EQ(changes_asked_once_at(*store, 1), 1);
  // The call is given up on while the keyring is stopped.
  store->set_failing(true);
  store->hold_answers(false);
  ASSERT_EQ(changes_asked_once_at(*store, 2), 2) << "the session's removal, then the pending record's";

  // A sign-in and a sign-out while it refuses are one state: removed.
  accounts->store_session({"r2", "u", "a2", "e@x", platform::unix_seconds(clock) + 3600});
  accounts->sign_out();
  int asked = 2;
  for (const auto pause : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    retry_clock->advance(pause - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(store->changes_asked(), asked) << "asked before the pause of " << pause.count() << " s is over";
    retry_clock->advance(1ms);
    asked += 2;
    EXPECT_EQ(changes_asked_once_at(*store, asked), asked) << "after the pause of " << pause.count() << " s";
  }
  EXPECT_EQ(store->record(CredentialSlot::session), saved) << "nothing taken yet";

  store->set_failing(false);
  retry_clock->advance(60s);
  EXPECT_EQ(changes_asked_once_at(*store, asked + 2), asked + 2);
  EXPECT_TRUE(log.contains("[account] the Secret Service answers again and has taken the sign-in changes"));
  EXPECT_EQ(store->record(CredentialSlot::session), std::nullopt);
  EXPECT_EQ(store->record(CredentialSlot::pending), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder / "signed-out"));
  const std::string text = log.text();
  EXPECT_EQ(text.find("[account] could not"), text.rfind("[account] could not")) << text;
  EXPECT_NE(text.find("[account] could not remove the saved session: the store is not available"), std::string::npos);
}

// A change asked while the keyring has not answered the pass's first one
// is asked in the same pass, not after the pause: what a pass takes up
// does not depend on the moment it began.
TEST_F(AccountsTest, AChangeAskedWhileTheKeyringIsBusyIsAskedInThatPass) {
  CredentialKeeper keeper(store, std::nullopt, retry_clock);
  store->set_failing(true);
  store->hold_answers(true);
  keeper.remove(CredentialSlot::session);
  ASSERT_EQ(changes_asked_once_at(*store, 1), 1);
  keeper.remove(CredentialSlot::pending);
  store->hold_answers(false);
  EXPECT_EQ(changes_asked_once_at(*store, 2), 2);
}

// At exit the keyring is asked at once, without the pause: one that
// answers again takes the last changes, and one that still refuses is not
// waited for.
TEST_F(AccountsTest, TheExitAsksTheKeyringAtOnceAndDoesNotWaitOnARefusal) {
  save_known_session();
  auto accounts = make();
  store->set_failing(true);
  accounts->sign_out();
  ASSERT_EQ(changes_asked_once_at(*store, 2), 2);

  const auto started = std::chrono::steady_clock::now();
  accounts->finish_storing(started + 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(store->changes_asked(), 4);
  store->set_failing(false);
  accounts->finish_storing(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(store->changes_asked(), 6);
  EXPECT_EQ(store->record(CredentialSlot::session), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder / "signed-out"));
  ASSERT_TRUE(flush_log(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(log.text().find("has not taken every"), std::string::npos) << "nothing was left to wait for";
}

TEST_F(AccountsTest, ASessionThatCouldNotBeRemovedIsRemovedAtTheNextStartInstead) {
  save_known_session();
  auto accounts = make();
  store->set_failing(true);
  accounts->sign_out();
  EXPECT_TRUE(stored(CredentialSlot::session)) << "the store refused";
  EXPECT_TRUE(log.contains("[account] could not remove the saved session: the store is not available"));

  store->set_failing(false);
  EXPECT_FALSE(make()->view().signed_in);
  EXPECT_EQ(stored(CredentialSlot::session), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder / "signed-out"));

  // A later sign-in is restored as usual.
  save_known_session();
  EXPECT_TRUE(make()->view().signed_in);
}

// A run that ends while the keyring has not taken its sign-out: the next
// start finishes it rather than restoring the session.
TEST_F(AccountsTest, ASignOutTheKeyringNeverTookIsFinishedAtTheNextStart) {
  save_known_session();
  auto accounts = make();
  const auto first_run_store = store;
  first_run_store->hold_answers(true);
  accounts->store_session({"r", "u", "a", "e@x", platform::unix_seconds(clock) + 3600});
  accounts->sign_out();
  EXPECT_FALSE(accounts->wait_until_stored(std::chrono::steady_clock::now() + 10ms));

  // The next run sees the keyring as the first one left it.
  store = std::make_shared<platform::sim::MemoryCredentialStore>();
  store->put(CredentialSlot::session, first_run_store->record(CredentialSlot::session).value());
  store->put(CredentialSlot::pending, R"({"verifier":"v","started_at":1})");
  auto next = make();
  EXPECT_FALSE(next->view().signed_in);
  EXPECT_EQ(store->loads(), 0) << "nothing to read";
  ASSERT_TRUE(next->wait_until_stored(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(store->record(CredentialSlot::session), std::nullopt);
  EXPECT_EQ(store->record(CredentialSlot::pending), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder / "signed-out"));
  first_run_store->hold_answers(false);
}

// At exit a slow keyring gets until the deadline; what it has not taken by
// then is named in the log.
TEST_F(AccountsTest, TheExitWaitsForTheStoreAndSaysWhatItDidNotTake) {
  auto accounts = make();
  store->hold_answers(true);
  accounts->store_session({"r", "u", "a", "e@x", platform::unix_seconds(clock) + 3600});
  accounts->finish_storing(std::chrono::steady_clock::now() + 50ms);
  EXPECT_TRUE(log.contains("[account] the Secret Service has not taken every sign-in change"));

  std::thread answering([&] {
    std::this_thread::sleep_for(100ms);
    store->hold_answers(false);
  });
  const auto started = std::chrono::steady_clock::now();
  accounts->finish_storing(started + 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "done once the store has taken it";
  answering.join();
  EXPECT_TRUE(store->record(CredentialSlot::session));
  EXPECT_EQ(log.text().find("has not taken every"), log.text().rfind("has not taken every")) << "said once";
}

// --- a session and the service that issued it ---

// A session goes only to the service that issued it. A copy set up for
// another service, a refused address (the built-in service) included,
// finds no session: it sends no token anywhere and leaves the other's
// record as it is; signing in or out at its own service keeps it too.
TEST_F(AccountsTest, ASessionStaysWithTheServiceThatIssuedIt) {
  const auto keyring = std::make_shared<platform::sim::MemoryCredentialStore>();
  const auto copy_for = [&](const AuthConfig& config) {
    AccountsOptions options;
    options.sign_out_marker = sign_out_marker_path(folder.path(), config);
    return make(config, options, keyring->for_service(credential_service(config)));
  };
  const auto records_of = [&](const AuthConfig& config) {
    const auto store = keyring->for_service(credential_service(config));
    return std::pair{store->record(CredentialSlot::session), store->record(CredentialSlot::pending)};
  };
  const auto issued_by = [&](const StandIn* service) {
    const json::Value issued = control("session", R"({"email":"user@example.com"})", service);
    return Session{*issued.find("refresh_token")->as_string(), *issued.find("user_id")->as_string(), std::nullopt,
                   "user@example.com", 0};
  };

  // Signed in at the stand-in, with a sign-in to it under way.
  auto first = copy_for(standin_config());
  first->store_session(issued_by(nullptr));
  first->save_pending_sign_in("verifier-a");
  ASSERT_TRUE(first->wait_until_stored(std::chrono::steady_clock::now() + 10s));
  const auto standin_records = records_of(standin_config());
  ASSERT_TRUE(standin_records.first && standin_records.second);
  EXPECT_EQ(parse_saved_session(*standin_records.first)->service, standin_service());

  // A refused address: the built-in service, which has no session here.
  ::setenv("QUILLMARSH_SUPABASE_URL", "http://other.test:18999/%zz", 1);
  const AuthConfig refused = load_auth_config();
  ::unsetenv("QUILLMARSH_SUPABASE_URL");
  ASSERT_TRUE(is_builtin_auth_service(refused));
  StandIn other;
  const AuthConfig other_config{other.url("http", "127.0.0.1", ""), std::string(kStandInKey)};
  for (const AuthConfig& config : {refused, other_config}) {
    auto copy = copy_for(config);
    EXPECT_FALSE(copy->view().signed_in) << config.url;
    copy->refresh_access_token(600);
    ASSERT_TRUE(copy->wait_until_stored(std::chrono::steady_clock::now() + 10s));
  }
  EXPECT_THAT(token_requests("refresh_token"), IsEmpty());
  EXPECT_THAT(token_requests("refresh_token", &other), IsEmpty());
  EXPECT_EQ(log.text().find("could not renew"), std::string::npos) << "nothing asked of the built-in service either";

  // The built-in service's copy signs in and out there. Then it is as if
  // a run of it had ended before its keyring took a sign-out: its record
  // is back, and so is its sign-out marker.
  auto builtin_copy = copy_for(refused);
  builtin_copy->store_session({"r-builtin", "u", "a", std::nullopt, platform::unix_seconds(clock) + 3600});
  ASSERT_TRUE(builtin_copy->wait_until_stored(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(*records_of(refused).first,
            saved_session_json({"r-builtin", "u", std::nullopt, auth_service_address(builtin_auth_config())}));
  builtin_copy->sign_out();
  ASSERT_TRUE(builtin_copy->wait_until_stored(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(records_of(refused).first, std::nullopt);
  keyring->put(CredentialSlot::session, R"({"refresh_token":"r-old","user_id":"u","email":null})");
  std::ofstream(folder / "signed-out").flush();

  // The other service's copy signs in there and renews there only.
  auto other_copy = copy_for(other_config);
  other_copy->store_session(issued_by(&other));
  other_copy->refresh_access_token(600);
  EXPECT_EQ(token_requests("refresh_token", &other).size(), 1u);
  ASSERT_TRUE(other_copy->wait_until_stored(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(parse_saved_session(*records_of(other_config).first)->service, auth_service_address(other_config));

  // None of that touched the stand-in's records: its copy, started again,
  // renews its session there.
  EXPECT_EQ(records_of(standin_config()), standin_records);
  EXPECT_EQ(records_of(refused).first, R"({"refresh_token":"r-old","user_id":"u","email":null})");
  auto again = copy_for(standin_config());
  EXPECT_EQ(again->view(), (AccountView{true, "user@example.com"}));
  again->refresh_access_token(600);
  EXPECT_EQ(token_requests("refresh_token").size(), 1u);
  EXPECT_EQ(token_requests("refresh_token", &other).size(), 1u);
  EXPECT_TRUE(again->valid_access_token());
  ASSERT_TRUE(again->wait_until_stored(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(records_of(refused).first, R"({"refresh_token":"r-old","user_id":"u","email":null})")
      << "the built-in service's unfinished sign-out is its own copy's to finish";
  EXPECT_TRUE(std::filesystem::exists(folder / "signed-out"));
}

// A record that names another service than this copy's (another build's
// built-in service, say) is not used and stays as it is.
TEST_F(AccountsTest, ASavedSessionOfAnotherServiceIsKeptButNotUsed) {
  const std::string elsewhere = R"({"refresh_token":"r","user_id":"u","email":null,"service":"https://auth.example"})";
  const std::string no_service = R"({"refresh_token":"r","user_id":"u","email":null})";
  for (const std::string& record : {elsewhere, no_service}) {
    store->put(CredentialSlot::session, record);
    auto accounts = make();
    EXPECT_FALSE(accounts->view().signed_in) << record;
    accounts->refresh_access_token(600);
    EXPECT_EQ(stored(CredentialSlot::session), record);
  }
  EXPECT_THAT(token_requests("refresh_token"), IsEmpty());
  EXPECT_TRUE(log.contains("[account] the saved sign-in was made with another sign-in service: it is kept, but not "
                           "used here"));
}

// --- the saved session read in the background ---

// Until the store answers, the state is not known: what waits for it runs
// once it is, in the order it asked, and the start sends no notice.
TEST_F(AccountsTest, WhatWaitsForTheStateRunsInOrderOnceTheSavedSessionIsRead) {
  save_known_session();
  store->hold_answers(true);
  auto accounts = make_unread(standin_config());
  std::vector<int> ran;
  std::mutex ran_mutex;
  const auto record = [&](int which) {
    return [&, which] {
      std::lock_guard lock(ran_mutex);
      ran.push_back(which);
    };
  };
  accounts->when_known(record(1));
  std::thread restoring([accounts] { accounts->restore_saved_session(); });
  accounts->when_known(record(2));
  std::thread asking([accounts] { accounts->wait_until_known(); });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(ran_mutex);
    EXPECT_THAT(ran, IsEmpty()) << "the store has not answered";
  }
  store->hold_answers(false);
  restoring.join();
  asking.join();
  accounts->when_known(record(3));
  EXPECT_THAT(ran, ElementsAre(1, 2, 3));
  EXPECT_EQ(accounts->view(), (AccountView{true, "user@example.com"}));
  EXPECT_THAT(notices(), IsEmpty());
}

// A store that does not answer in time leaves the state signed out; its
// late answer restores the session unless the session changed meanwhile.
TEST_F(AccountsTest, AStoreAnsweringAfterTheProgramStoppedWaitingRestoresOnlyAnUnchangedState) {
  const Session fresh{"new-refresh", "new-user", "new-access", "new@example.com", platform::unix_seconds(clock) + 3600};
  struct Case {
    std::string name;
    std::function<void(Accounts&)> meanwhile;
    std::string after;  // the state notice of the state afterwards, which is also the last notice
  };
  const Case cases[] = {
      {"nothing happened", [](Accounts&) {}, state_notice(true, "user@example.com")},
      {"signed out", [](Accounts& a) { a.sign_out(); }, state_notice(false, std::nullopt)},
      {"signed in", [&](Accounts& a) { a.store_session(fresh); }, state_notice(true, "new@example.com")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_notices();
    save_known_session();
    store->hold_answers(true);
    auto accounts = make_unread(standin_config());
    const int loads_before = store->loads();
    std::thread restoring([accounts] { accounts->restore_saved_session(); });
    while (store->loads() == loads_before) std::this_thread::sleep_for(1ms);  // the record is read; its answer waits
    bool known = false;
    accounts->when_known([&] { known = true; });
    accounts->stop_waiting_for_restore();
    EXPECT_TRUE(known);
    EXPECT_FALSE(accounts->view().signed_in);
    c.meanwhile(*accounts);
    store->hold_answers(false);
    restoring.join();
    EXPECT_EQ(notice_json(AccountStateNotice{accounts->view()}), c.after);
    EXPECT_THAT(notices(), ElementsAre(c.after)) << "one notice: the late answer's, or the change's";
  }
  EXPECT_TRUE(log.contains("[account] the secret store has not answered yet; signed out until it does"));
}

// A runtime that keeps its timers and blocking work for the test to run.
class HeldRuntime final : public Runtime {
 public:
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> work) override { blocking.push_back(std::move(work)); }
  TimerHandle after(std::chrono::milliseconds delay, std::function<void()> task) override {
    timers.emplace_back(delay, std::move(task));
    return {};
  }
  std::vector<std::function<void()>> blocking;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
};

TEST_F(AccountsTest, TheBackgroundRestoreReadsOnTheBlockingPoolAndWaitsTwentySeconds) {
  save_known_session();
  auto accounts = make_unread(standin_config());
  HeldRuntime runtime;
  restore_saved_session_in_background(accounts, runtime);
  renew_sign_in_loop(accounts, runtime);
  EXPECT_EQ(store->loads(), 0) << "nothing read on the calling thread";
  ASSERT_EQ(runtime.blocking.size(), 1u) << "the renewal waits for the state";
  ASSERT_EQ(runtime.timers.size(), 1u);
  EXPECT_EQ(runtime.timers[0].first, std::chrono::milliseconds(20'000));

  std::exchange(runtime.blocking, {})[0]();
  EXPECT_TRUE(accounts->view().signed_in);
  ASSERT_EQ(runtime.blocking.size(), 1u) << "the first renewal is due once the state is known";
  std::exchange(runtime.blocking, {})[0]();
  EXPECT_TRUE(accounts->valid_access_token());
  runtime.timers[0].second();  // too late to change anything
  EXPECT_TRUE(accounts->view().signed_in);
  EXPECT_FALSE(log.contains("has not answered yet"));
}

// The loop's first pass found nobody signed in; the keyring's late answer
// brings a session without a token, which is renewed at once.
TEST_F(AccountsTest, ASessionRestoredAfterTheWaitEndedIsRenewedAtOnce) {
  save_known_session();
  store->hold_answers(true);
  auto accounts = make_unread(standin_config());
  HeldRuntime runtime;
  restore_saved_session_in_background(accounts, runtime);
  renew_sign_in_loop(accounts, runtime);
  ASSERT_EQ(runtime.blocking.size(), 1u);
  std::thread restoring(std::exchange(runtime.blocking, {})[0]);
  runtime.timers[0].second();  // 20 s without an answer
  ASSERT_EQ(runtime.blocking.size(), 1u) << "the loop's first pass";
  std::exchange(runtime.blocking, {})[0]();
  EXPECT_FALSE(accounts->view().signed_in);

  store->hold_answers(false);
  restoring.join();
  EXPECT_EQ(token_requests("refresh_token").size(), 1u);
  EXPECT_TRUE(accounts->valid_access_token());
  EXPECT_THAT(notices(), ElementsAre(state_notice(true, "user@example.com"), state_notice(true, "user@example.com")));
}

// A keyring that keeps the saved session locked is asked once to unlock it
// (the desktop asks the user), and looked at again every 2 s, without
// asking again, until it is unlocked: before the program stops waiting
// (the state then comes as read) or after (the session comes back
// announced, and is renewed at once).
TEST_F(AccountsTest, ALockedSavedSessionComesBackOnceTheKeyringIsUnlocked) {
  for (const bool after_the_wait : {false, true}) {
    SCOPED_TRACE(after_the_wait ? "unlocked after the wait" : "unlocked during the wait");
    clear_notices();
    save_known_session();
    store->set_locked(true);
    const int unlock_requests_before = store->unlock_requests();
    const std::size_t renewals_before = token_requests("refresh_token").size();
    auto accounts = make_unread(standin_config());
    HeldRuntime runtime;
    restore_saved_session_in_background(accounts, runtime);
    renew_sign_in_loop(accounts, runtime);
    const auto run_blocking = [&] {
      for (auto& work : std::exchange(runtime.blocking, {})) work();
    };
    // The next look, due 2 s after the last: one at a time.
    const auto looks_due = [&] {
      return std::ranges::count(runtime.timers, std::chrono::milliseconds(2'000), &decltype(runtime.timers)::value_type::first);
    };
    const auto look_again = [&] {
      ASSERT_EQ(looks_due(), 1);
      const auto due = std::ranges::find(runtime.timers, std::chrono::milliseconds(2'000),
                                         &decltype(runtime.timers)::value_type::first);
      auto look = std::move(due->second);
      runtime.timers.erase(due);
      look();
      run_blocking();
    };
    bool known = false;
    accounts->when_known([&] { known = true; });

    run_blocking();
    EXPECT_EQ(store->unlock_requests(), unlock_requests_before + 1);
    for (int look = 0; look < 3; ++look) look_again();
    EXPECT_EQ(store->unlock_requests(), unlock_requests_before + 1) << "asked once";
    EXPECT_FALSE(known) << "the state waits for the keyring, as for one that answers late";
    if (after_the_wait) {
      ASSERT_EQ(runtime.timers.front().first, std::chrono::milliseconds(20'000));
      runtime.timers.front().second();
      EXPECT_TRUE(known);
      EXPECT_FALSE(accounts->view().signed_in);
      run_blocking();  // the renewal loop's first pass: nobody to renew
      look_again();
    }

    store->set_locked(false);
    look_again();
    EXPECT_TRUE(known);
    EXPECT_EQ(accounts->view(), (AccountView{true, "user@example.com"}));
    EXPECT_EQ(looks_due(), 0) << "no look after the session is back";
    if (after_the_wait) {
      EXPECT_EQ(token_requests("refresh_token").size(), renewals_before + 1) << "renewed at once";
      EXPECT_EQ(notices().front(), state_notice(true, "user@example.com"));
    } else {
      EXPECT_THAT(notices(), IsEmpty());
      run_blocking();  // the renewal loop's first pass
    }
    EXPECT_TRUE(accounts->valid_access_token());
  }
  const auto count = [&](std::string_view line) {
    const std::string text = log.text();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  // The last line is written once every earlier one is.
  ASSERT_TRUE(eventually([&] { return count("[account] the keyring was unlocked: the saved session is back") == 2; }));
  EXPECT_EQ(count("[account] the keyring is locked; asked to unlock it: the saved session comes back once it is "
                  "unlocked"),
            2u);
  EXPECT_EQ(count("[account] the keyring is still locked; signed out until it is unlocked"), 1u);
  EXPECT_EQ(count("has not answered yet"), 0u);
}

// A sign-in or a sign-out while the keyring keeps the saved session locked
// wins: the look ends, and the record is never restored over it.
TEST_F(AccountsTest, ASessionChangeWhileTheKeyringIsLockedEndsTheLook) {
  const Session fresh{"new-refresh", "new-user", "new-access", "new@example.com", platform::unix_seconds(clock) + 3600};
  const std::pair<const char*, std::function<void(Accounts&)>> cases[] = {
      {"signed in", [&](Accounts& a) { a.store_session(fresh); }},
      {"signed out", [](Accounts& a) { a.sign_out(); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    save_known_session();
    store->set_locked(true);
    auto accounts = make_unread(standin_config());
    HeldRuntime runtime;
    restore_saved_session_in_background(accounts, runtime);
    std::exchange(runtime.blocking, {})[0]();
    ASSERT_EQ(runtime.timers.size(), 2u) << "the wait, and the next look";
    runtime.timers[0].second();
    const AccountView changed = (change(*accounts), accounts->view());

    store->set_locked(false);
    runtime.timers[1].second();
    std::exchange(runtime.blocking, {})[0]();
    EXPECT_EQ(runtime.timers.size(), 2u) << "no further look";
    EXPECT_EQ(accounts->view(), changed);
    EXPECT_TRUE(accounts->wait_until_stored(std::chrono::steady_clock::now() + 10s));
  }
  EXPECT_EQ(store->record(CredentialSlot::session), std::nullopt) << "the sign-out's removal waited for the unlock";
}

}  // namespace
}  // namespace qm::test
