// Browser and e-mail sign-in through the stand-in's sign-in service: PKCE,
// the pending record, the callback's cases and the notices.
#include <thread>

#include <boost/url/parse.hpp>

#include "account_fixture.hpp"
#include "platform/sim/fake_random.hpp"
#include "sign_in.hpp"

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kNotStartedHere =
    "This sign-in link wasn't started on this computer, or it has expired. Please try again.";
const std::string kSignedIn = "You\u2019re signed in.";

// Base64url without padding turns 32 bytes into 43 characters (32 × 8 / 6 = 42.7, rounded up), the
// length that BrowserSignInEndToEnd checks on the saved verifier.
TEST(Pkce, VerifierAndChallengeAreBase64UrlOf32RandomBytesAndTheirHash) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  platform::sim::CountingRandom random;
  const std::string verifier = make_pkce_verifier(random);
  EXPECT_EQ(verifier, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  // The source moves on after each draw, so a second verifier from the same source must differ
  // from the first.
  EXPECT_NE(make_pkce_verifier(random), verifier);
}

// The first "a" pair wins over the later one. The key is percent-decoded too, so "%63ode" matches
// "code". A byte that is not valid UTF-8 becomes U+FFFD, and "code=frag" after '#' is never read.
TEST(CallbackQuery, ReadsTheFirstFormDecodedPairAndNeverTheFragment) {
  const std::string url = "quillmarsh://auth-callback?a=1&error_description=Access+denied%21&a=2&%63ode=x%FFy#code=frag";
  EXPECT_EQ(callback_query_param(url, "a"), "1");
  EXPECT_EQ(callback_query_param(url, "error_description"), "Access denied!");
  EXPECT_EQ(callback_query_param(url, "code"), "x\uFFFDy");
  EXPECT_EQ(callback_query_param("quillmarsh://auth-callback#code=frag", "code"), std::nullopt);
  // A key without '=' gives an empty value rather than nullopt, which the callback cases use to
  // tell "error" from no error.
  EXPECT_EQ(callback_query_param("quillmarsh://auth-callback?error", "error"), "");
  EXPECT_EQ(callback_query_param("not a url", "code"), std::nullopt);
}

class SignInTest : public AccountFixture {
 protected:
  // Each test gets fresh Accounts from the fixture's clock and store; tests that change the store
  // rebuild it with make() so it reads the store again.
  void SetUp() override { accounts = make(); }

  // The link of the newest "mail" the service sent.
  std::string mailed_link() {
    // Waits for at least one otp event and takes the newest, so after two requests this is the
    // later link.
    const auto mails = standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "otp"; });
    if (mails.empty()) throw std::runtime_error("no mail");
    return log_field(mails.back(), "link");
  }

  // Clears earlier notices so only this callback's are returned, and checks that the window is
  // shown exactly once, on failure as well as on success.
  std::vector<std::string> complete(const std::string& url) {
    clear_notices();
    int shown = 0;
    complete_sign_in_from_callback(*accounts, url, [&] { ++shown; });
    EXPECT_EQ(shown, 1) << "the main window comes forward";
    return notices();
  }

  std::shared_ptr<Accounts> accounts;
};

TEST_F(SignInTest, BrowserSignInEndToEnd) {
  const std::string url = build_authorize_url(*accounts);
  // Building the URL has already saved the pending record, so the verifier is read back from the
  // store rather than from the URL.
  const auto saved = parse_pending_sign_in(stored(CredentialSlot::pending).value());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->verifier.size(), 43u);
  EXPECT_EQ(saved->started_at, platform::unix_seconds(clock));

  const auto parsed = boost::urls::parse_uri(url);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->path(), "/auth/v1/authorize");
  // The query is compared whole, so the parameter order and the percent-encoding of the redirect
  // address both matter.
  EXPECT_EQ(parsed->encoded_query(),
            "provider=google&redirect_to=quillmarsh%3A%2F%2Fauth-callback&code_challenge=" +
                pkce_challenge(saved->verifier) + "&code_challenge_method=s256");

  const std::string callback = browser_visits(url);
  EXPECT_THAT(complete(callback), ElementsAre(state_notice(true, "user@example.com"), message_notice(true, kSignedIn)));
  EXPECT_TRUE(accounts->valid_access_token());
  // A successful exchange removes the pending record and saves the session with the e-mail the
  // service returned.
  EXPECT_EQ(stored(CredentialSlot::pending), std::nullopt);
  const auto saved_session = parse_saved_session(stored(CredentialSlot::session).value());
  ASSERT_TRUE(saved_session);
  EXPECT_EQ(saved_session->refresh_token, accounts->session()->refresh_token);
  EXPECT_EQ(saved_session->email, "user@example.com");

  const auto exchanges = token_requests("pkce");
  ASSERT_EQ(exchanges.size(), 1u);
  // The verifier sent in the token exchange must be the saved one whose challenge went out in the
  // authorize URL.
  EXPECT_EQ(log_field(*exchanges[0].find("body"), "code_verifier"), saved->verifier);

  // The same address again: no pending sign-in any more, the session stays.
  const auto session = accounts->session();
  EXPECT_THAT(complete(callback), ElementsAre(message_notice(false, kNotStartedHere)));
  // A replayed callback finds no pending record, shows only the failure notice and leaves the
  // session as it was.
  EXPECT_EQ(accounts->session(), session);
}

TEST_F(SignInTest, ANewSignInReplacesTheSessionWithoutALogout) {
  // The old session expires an hour after the clock's time, so it is still valid when the new
  // sign-in replaces it.
  accounts->store_session({"old-refresh", "old-user", "old-access", "old@example.com", platform::unix_seconds(clock) + 3600});
  EXPECT_THAT(complete(browser_visits(build_authorize_url(*accounts))),
              ElementsAre(state_notice(true, "user@example.com"), message_notice(true, kSignedIn)));
  EXPECT_NE(accounts->session()->refresh_token, "old-refresh");
  // The 200 ms wait finds no logout event, so a new sign-in never logs the old session out.
  EXPECT_THAT(standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "logout"; }, 200ms),
              IsEmpty());
}

TEST_F(SignInTest, EmailAddressesAreTrimmedAndChecked) {
  for (const std::string refused : {"nobody", " \u00a0@b ", "", "@"}) {
    EXPECT_EQ(account_email(*accounts, refused), std::unexpected(std::string("That doesn't look like an email address.")))
        << refused;
  }
  // A zero wait only reads the log as it stands: no request reached the service and no pending
  // record was written.
  EXPECT_THAT(standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "otp-request"; }, 0ms),
              IsEmpty());
  EXPECT_EQ(stored(CredentialSlot::pending), std::nullopt);

  // Tab and U+3000 are trimmed as whitespace too, leaving "a@b" as the address sent.
  ASSERT_TRUE(account_email(*accounts, " \ta@b\u3000"));
  const auto requests =
      standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "otp-request"; });
  ASSERT_EQ(requests.size(), 1u);
  const json::Value& body = *requests[0].find("body");
  EXPECT_EQ(log_field(body, "email"), "a@b");
  EXPECT_EQ(log_field(body, "code_challenge_method"), "s256");
  EXPECT_EQ(log_field(*requests[0].find("query"), "redirect_to"), "quillmarsh://auth-callback");
  EXPECT_EQ(log_field(requests[0], "authorization"), "Bearer " + std::string(kStandInKey));
  const auto pending = parse_pending_sign_in(stored(CredentialSlot::pending).value());
  ASSERT_TRUE(pending);
  EXPECT_EQ(log_field(body, "code_challenge"), pkce_challenge(pending->verifier));
}

TEST_F(SignInTest, ARefusedEmailKeepsTheEarlierPendingSignIn) {
  // Seeds the store directly, as an earlier start would have left it, before the service refuses
  // the address.
  store->put(CredentialSlot::pending, R"({"verifier":"v","started_at":1})");
  EXPECT_EQ(account_email(*accounts, "refuse@example.com"),
            std::unexpected(std::string("The sign-in service answered 422: Email address \"refuse@example.com\" is invalid")));
  EXPECT_EQ(stored(CredentialSlot::pending), R"({"verifier":"v","started_at":1})");
}

TEST_F(SignInTest, OfTwoMailedLinksOnlyTheSecondWorks) {
  ASSERT_TRUE(account_email(*accounts, "user@example.com"));
  const std::string first = mailed_link();
  ASSERT_TRUE(account_email(*accounts, "user@example.com"));
  const auto links = standin.wait_for_log(2, [](const json::Value& e) { return log_field(e, "event") == "otp"; });
  ASSERT_EQ(links.size(), 2u);
  const std::string second = log_field(links[1], "link");

  // The second request replaced the pending verifier, so the first link's exchange fails with the
  // expired message.
  EXPECT_THAT(complete(first), ElementsAre(message_notice(false, "The sign-in has expired. Please sign in again.")));
  EXPECT_TRUE(stored(CredentialSlot::pending)) << "a failed exchange keeps the pending sign-in";
  EXPECT_THAT(complete(second), ElementsAre(state_notice(true, "user@example.com"), message_notice(true, kSignedIn)));
}

// The user starts again while the first callback is being exchanged: the
// first completes, and the record of the second stays for its own callback.
TEST_F(SignInTest, ASignInStartedDuringAnExchangeKeepsItsRecord) {
  const std::string first = browser_visits(build_authorize_url(*accounts));
  control("hold", R"({"grant_type":"pkce"})");
  std::thread completing([&] { complete_sign_in_from_callback(*accounts, first, {}); });
  ASSERT_EQ(standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "token"; }).size(), 1u);
  const std::string second_url = build_authorize_url(*accounts);
  const std::string second_record = stored(CredentialSlot::pending).value();
  control("release");
  completing.join();
  EXPECT_TRUE(accounts->view().signed_in);
  // Finishing the first exchange must not remove the record the second sign-in saved in the
  // meantime.
  EXPECT_EQ(stored(CredentialSlot::pending), second_record);

  const auto first_session = accounts->session();
  EXPECT_THAT(complete(browser_visits(second_url)),
              ElementsAre(state_notice(true, "user@example.com"), message_notice(true, kSignedIn)));
  EXPECT_NE(accounts->session(), first_session);
}

TEST_F(SignInTest, APendingSignInIsFreshForLessThanAnHour) {
  ASSERT_TRUE(account_email(*accounts, "user@example.com"));
  const std::string link = mailed_link();
  const std::string pending = stored(CredentialSlot::pending).value();

  // At exactly 3600 s the record is stale: it is removed and no token request is made.
  clock.advance(3600);
  EXPECT_THAT(complete(link), ElementsAre(message_notice(false, kNotStartedHere)));
  EXPECT_EQ(stored(CredentialSlot::pending), std::nullopt);
  EXPECT_THAT(token_requests("pkce"), IsEmpty());

  // The record as an earlier run saved it, 3599 s old.
  store->put(CredentialSlot::pending, pending);
  accounts = make();
  clock.advance(-1);
  EXPECT_THAT(complete(link), ElementsAre(state_notice(true, "user@example.com"), message_notice(true, kSignedIn)));
}

TEST_F(SignInTest, CallbacksWithoutAUsableCode) {
  struct Case {
    std::string url;
    std::string text;
    bool keeps_pending;
  };
  const std::string long_refusal(600, 'x');
  // Without a usable code (none, empty, only in the fragment, or not decodable) the pending record
  // is kept. Any "error" removes it and shows the description, else the error itself, even when a
  // code is present. A 600-character refusal is cut to 500.
  for (const Case& c : std::vector<Case>{
           {"quillmarsh://auth-callback", kNotStartedHere, true},
           {"quillmarsh://auth-callback?code=", kNotStartedHere, true},
           {"quillmarsh://auth-callback#code=abc&state=1", kNotStartedHere, true},
           {"quillmarsh://auth-callback?error=access_denied&error_description=The+user+said+no", "The user said no", false},
           {"quillmarsh://auth-callback?code=abc&error=access_denied", "access_denied", false},
           {"quillmarsh://auth-callback?error=", "", false},
           {"quillmarsh://auth-callback?error=" + long_refusal, std::string(500, 'x'), false},
           {"quillmarsh://auth-callback?code=%zz", kNotStartedHere, true},
       }) {
    // Re-arms a pending record each round, so every case starts with one to keep or remove.
    accounts->save_pending_sign_in("v");
    EXPECT_THAT(complete(c.url), ElementsAre(message_notice(false, c.text))) << c.url;
    EXPECT_EQ(stored(CredentialSlot::pending).has_value(), c.keeps_pending) << c.url;
  }
  EXPECT_THAT(token_requests("pkce"), IsEmpty());
  EXPECT_FALSE(accounts->view().signed_in);
}

TEST_F(SignInTest, ALinkFromAnotherComputerFindsNoPendingSignIn) {
  EXPECT_THAT(complete("quillmarsh://auth-callback?code=abc"), ElementsAre(message_notice(false, kNotStartedHere)));
  // A record without started_at cannot be parsed. make() rebuilds Accounts so that it reads this
  // record from the store.
  store->put(CredentialSlot::pending, "{\"verifier\":\"v\"}");
  accounts = make();  // an unreadable record left by an earlier run
  EXPECT_THAT(complete("quillmarsh://auth-callback?code=abc"), ElementsAre(message_notice(false, kNotStartedHere)));
  EXPECT_EQ(stored(CredentialSlot::pending), std::nullopt) << "an unreadable record is removed";
}

TEST_F(SignInTest, AnUnreachableServiceKeepsThePendingSignIn) {
  // Nothing listens on port 1, so the exchange fails to connect, and the pending record must stay
  // for a retry.
  auto offline = make({"http://127.0.0.1:1", std::string(kStandInKey)});
  store->put(CredentialSlot::pending, pending_sign_in_json({"v", platform::unix_seconds(clock)}));
  clear_notices();
  complete_sign_in_from_callback(*offline, "quillmarsh://auth-callback?code=abc", {});
  const auto sent = notices();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0], ::testing::HasSubstr("\"text\":\"No connection: "));
  EXPECT_TRUE(stored(CredentialSlot::pending));
  // The log line is the same for browser and e-mail links and never includes the code.
  EXPECT_TRUE(log.contains("[account] completing a sign-in\n")) << "a link from the browser or an e-mail alike";
  EXPECT_EQ(log.text().find("abc"), std::string::npos) << "the code stays out of the log";
}

}  // namespace
}  // namespace qm::test
