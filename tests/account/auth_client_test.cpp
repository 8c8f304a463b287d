// The sign-in service client: addresses, headers, the failure sentences and
// the token reply, against a scripted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth_client.hpp"
#include "platform/sim/fake_clock.hpp"
#include "support/http_stub.hpp"
#include "support/log_capture.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

TEST(AuthClient, AddressesDropEveryTrailingSlashAndFormEncodeTheQuery) {
  const std::vector<std::pair<std::string, std::string>> query{{"redirect_to", "quillmarsh://auth-callback"},
                                                               {"note", "a b&c"}};
  const std::string expected =
      "https://auth.example/auth/v1/otp?redirect_to=quillmarsh%3A%2F%2Fauth-callback&note=a+b%26c";
  EXPECT_EQ(auth_endpoint_url({"https://auth.example", "k"}, "otp", query), expected);
  EXPECT_EQ(auth_endpoint_url({"https://auth.example//", "k"}, "otp", query), expected);
  EXPECT_EQ(auth_endpoint_url({"https://auth.example/base/", "k"}, "token", {}), "https://auth.example/base/auth/v1/token");
}

TEST(AuthClient, ErrorRepliesBecomeExpiryOrTheServiceAnswer) {
  struct Case {
    long status;
    std::string body;
    std::string sentence;
  };
  const std::string expired = "The sign-in has expired. Please sign in again.";
  for (const Case& c : std::vector<Case>{
           {401, R"({"error":"invalid_grant","error_description":"bad"})", expired},
           {400, R"({"error_code":"other","error":"invalid_grant","msg":"m"})", "The sign-in service answered 400: m"},
           {402, R"({"error_code":"invalid_grant"})", "The sign-in service answered 402: error"},
           {403, R"({"error_code":"flow_state_expired"})", expired},
           {422, R"({"error_code":"flow_state_expired"})", "The sign-in service answered 422: error"},
           {400, R"({"error_code":"refresh_token_not_found","msg":"x"})", expired},
           // A code that is no string does not count; the next name does.
           {400, R"({"error_code":7,"error":"bad_code_verifier"})", expired},
           {500, "null", "The sign-in service answered 500: error"},
           {429, R"({"error_description":"slow down","message":"later"})", "The sign-in service answered 429: slow down"},
           {429, R"(["msg"])", "The sign-in service answered 429: error"},
       }) {
    EXPECT_EQ(auth_error_text(auth_error_from_reply(c.status, parsed(c.body))), c.sentence) << c.status << " " << c.body;
  }
}

TEST(AuthClient, TokenRepliesGiveASessionOrUnexpectedAnswer) {
  const std::uint64_t now = 1'000'000;
  const auto session = session_from_token_reply(
      parsed(R"({"access_token":"a","refresh_token":"r","expires_in":7200,"user":{"id":"u","email":"e@x"}})"), now);
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, (Session{"r", "u", "a", "e@x", now + 7200}));

  for (const std::string lifetime : {"-5", "1.5", "\"60\"", "null"}) {
    const auto s = session_from_token_reply(
        parsed(R"({"access_token":"a","refresh_token":"r","expires_in":)" + lifetime + R"(,"user":{"id":"u"}})"), now);
    ASSERT_TRUE(s) << lifetime;
    EXPECT_EQ(s->expires_at, now + 3600) << lifetime;
    EXPECT_EQ(s->email, std::nullopt);
  }
  // The clock's end is as far as a lifetime reaches: no wrap into the past.
  const auto forever = session_from_token_reply(
      parsed(R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615,"user":{"id":"u"}})"), now);
  ASSERT_TRUE(forever);
  EXPECT_EQ(forever->expires_at, UINT64_MAX);

  for (const std::string body : {"null", R"({"access_token":"a","refresh_token":5,"user":{"id":"u"}})",
                                 R"({"access_token":"a","refresh_token":"r"})",
                                 R"({"access_token":"a","refresh_token":"r","user":{"id":1}})"}) {
    const auto failed = session_from_token_reply(parsed(body), now);
    ASSERT_FALSE(failed) << body;
    EXPECT_EQ(auth_error_text(failed.error()), "The sign-in service answered 200: unexpected answer");
  }
}

TEST(AuthClient, PostsJsonWithTheKeyAndTheBearerToken) {
  HttpStub stub({{200, R"({"ok":true})"}, {204, ""}});
  platform::sim::FakeClock clock;
  AuthClient client({stub.url("/"), "publishable-key"}, clock);
  auto first = client.post(stub.url("/auth/v1/otp"), std::nullopt, {{"email", "a@b"}});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->find("ok"));
  auto second = client.post(stub.url("/auth/v1/logout?scope=local"), std::string("access-1"), nlohmann::ordered_json::object());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_null());

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.at("apikey"), "publishable-key");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer publishable-key");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_FALSE(requests[0].headers.contains("user-agent"));
  EXPECT_EQ(requests[0].body, R"({"email":"a@b"})");
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer access-1");
  EXPECT_EQ(requests[1].body, "{}");
}

TEST(AuthClient, EmptySuccessIsUnexpectedForATokenRequest) {
  HttpStub stub({{204, ""}});
  platform::sim::FakeClock clock;
  AuthClient client({stub.url(""), "k"}, clock);
  auto session = client.request_token("refresh_token", {{"refresh_token", "r"}});
  ASSERT_FALSE(session);
  EXPECT_EQ(auth_error_text(session.error()), "The sign-in service answered 200: unexpected answer");
  EXPECT_EQ(stub.requests().at(0).target, "/auth/v1/token?grant_type=refresh_token");
}

// Said in the program's words, never the HTTP library's ("Failed to
// connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server").
TEST(AuthClient, SilenceStallsAndRefusedConnectionsAreNoConnection) {
  platform::sim::FakeClock clock;
  HttpStub silent({{200, "{}", 2s}});
  HttpStub stalling({{200, R"({"access_token":"a"})", 0ms, "application/json", "", 2}});
  struct Case {
    std::string url;
    std::string sentence;
  };
  for (const Case& c : {Case{silent.url(""), "No connection: the sign-in service did not answer"},
                        Case{stalling.url(""), "No connection: timed out"},
                        Case{"http://127.0.0.1:1", "No connection: error sending request"}}) {
    AuthClient client({c.url, "k"}, clock, {.total_timeout = 300ms});
    auto failed = client.post(c.url + "/auth/v1/otp", std::nullopt, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(auth_error_text(failed.error()), c.sentence) << c.url;
  }
}

TEST(AuthConfigTest, SettingsFromTheEnvironmentOverTheBuiltInOnes) {
  LogCapture log;
  const AuthConfig builtin = builtin_auth_config();
  EXPECT_TRUE(builtin.url.starts_with("https://"));

  ::setenv("QUILLMARSH_SUPABASE_URL", " \t\u00a0", 1);
  ::setenv("QUILLMARSH_SUPABASE_KEY", "  my-key\n", 1);
  EXPECT_EQ(load_auth_config().url, builtin.url);
  EXPECT_EQ(load_auth_config().key, "my-key");

  for (const std::string url : {"https://auth.example.org", "http://127.0.0.1:9999", "http://localhost:1/", "http://[::1]:8",
                                "http://127.0.0.2:9999", "http://[0:0:0:0:0:0:0:1]:8", "http://[::ffff:127.0.0.1]:8"}) {
    ::setenv("QUILLMARSH_SUPABASE_URL", url.c_str(), 1);
    EXPECT_EQ(load_auth_config().url, url);
  }
  // Plain http would carry the key and the tokens over the network; the
  // client would resolve the whole name, not the loopback address it starts with.
  for (const std::string url : {"http://auth.example.org", "http://127.0.0.1.example.org:8", "http://[::ffff:10.0.0.1]:8"}) {
    ::setenv("QUILLMARSH_SUPABASE_URL", url.c_str(), 1);
    EXPECT_EQ(load_auth_config().url, builtin.url) << url;
  }
  EXPECT_TRUE(log.contains("[account] QUILLMARSH_SUPABASE_URL is a plain http address"));
  // An address not read whole would be used as the HTTP client reads it.
  for (const std::string url : {"http://127.0.0.1.example.com:8080/%zz", "http://10.0.0.1/a|b", "http://10.0.0.1/%",
                                "http://10.0.0.1/{x}", "http://127.0.0.1/a b", "http://127.0.0.1:0", "https://h:70000",
                                "https:///auth", "auth.example.org"}) {
    ::setenv("QUILLMARSH_SUPABASE_URL", url.c_str(), 1);
    EXPECT_EQ(load_auth_config().url, builtin.url) << url;
  }
  EXPECT_TRUE(log.contains(
      "[account] QUILLMARSH_SUPABASE_URL is not a valid server address; using the built-in sign-in service"));
  ::setenv("QUILLMARSH_SUPABASE_URL", "https://me:hunter2@auth.example.org", 1);
  EXPECT_EQ(load_auth_config().url, builtin.url);
  EXPECT_TRUE(log.contains(
      "[account] QUILLMARSH_SUPABASE_URL holds a user name or password; using the built-in sign-in service"));
  EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
  EXPECT_EQ(log.text().find("my-key"), std::string::npos);

  ::setenv("QUILLMARSH_SUPABASE_KEY", "\xff\xfe", 1);
  EXPECT_EQ(load_auth_config().key, builtin.key);
}

}  // namespace
}  // namespace qm::test
