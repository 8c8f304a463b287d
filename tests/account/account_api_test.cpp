// The account API against the stand-in: the export file in the Downloads
// folder, the deletion, and the sentences of every failure.
#include <sys/stat.h>

#include "account_api.hpp"
#include "account_fixture.hpp"

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets a fresh signed-out Accounts and an existing, empty downloads folder.
class AccountApiTest : public AccountFixture {
 protected:
  void SetUp() override {
    accounts = make();
    std::filesystem::create_directories(downloads.path());
  }
  // The expiry counts from the fake clock. The default of 3600 s is far beyond any renewal margin,
  // so no renewal runs. Clearing the notices leaves only those raised by the calls under test.
  void sign_in(std::uint64_t seconds_left = 3600) {
    accounts->store_session({"refresh", "user", "access-token", "user@example.com", platform::unix_seconds(clock) + seconds_left});
    clear_notices();
  }
  std::string stream_url() const { return standin.url("ws", "127.0.0.1", "/v1/stream?scenario=normal"); }
  // Sets the answers that `standin` gives the next /v1/me requests, keyed here by "export" or
  // "delete". A failed ASSERT ends only this helper, not the test.
  void script(const std::string& answers) {
    auto reply = http_request({.method = "POST", .url = standin.url("http", "127.0.0.1", "/v1/_standin/me"),
                               .body = answers, .total_timeout = 5s});
    ASSERT_TRUE(reply && reply->status == 200);
  }
  // A count of 0 with a 0 ms wait reads the log as it stands, without waiting for entries.
  std::vector<json::Value> api_requests() const {
    return standin.wait_for_log(0, [](const json::Value& e) {
      return log_field(e, "event") == "request" && log_field(e, "endpoint").starts_with("/v1/me");
    }, 0ms);
  }
  std::expected<std::string, std::string> export_now() {
    return account_export(*accounts, stream_url(), [this] { return std::optional(downloads.path()); });
  }

  TempDir downloads;
  std::shared_ptr<Accounts> accounts;
};

TEST_F(AccountApiTest, SignedOutNothingIsSent) {
  EXPECT_EQ(export_now(), std::unexpected(std::string("Sign in first.")));
  EXPECT_EQ(account_delete(*accounts, stream_url()), std::unexpected(std::string("Sign in first.")));
  EXPECT_THAT(api_requests(), IsEmpty());
}

TEST_F(AccountApiTest, ExportSavesSortedPrettyJsonUnderTheFirstFreeName) {
  sign_in();
  script(R"({"export":{"status":200,"body":{"b":1,"a":{"d":"\u00e9","c":[]},"e":{}}}})");
  const auto first = export_now();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (downloads / "Quillmarsh-my-data.json").string());
  EXPECT_EQ(read_file(*first), "{\n  \"a\": {\n    \"c\": [],\n    \"d\": \"\u00e9\"\n  },\n  \"b\": 1,\n  \"e\": {}\n}");
  struct stat info{};
  ASSERT_EQ(::stat(first->c_str(), &info), 0);
  // Masking with 0777 keeps only the permission bits: the owner may read and write, and nobody
  // else may.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(log.contains("[account] data export saved"));

  const auto requests = api_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(log_field(requests[0], "authorization"), "Bearer access-token");
  EXPECT_EQ(log_field(requests[0], "method"), "GET");

  // The first file is still there, so the next free name is " (2)". The directory created at "
  // (3)" then pushes the export after it to " (4)".
  EXPECT_EQ(export_now(), (downloads / "Quillmarsh-my-data (2).json").string());
  std::filesystem::create_directory(downloads / "Quillmarsh-my-data (3).json");
  EXPECT_EQ(export_now(), (downloads / "Quillmarsh-my-data (4).json").string()) << "a folder counts as taken";
}

TEST_F(AccountApiTest, ExportFailuresSaveNothing) {
  sign_in();
  struct Case {
    std::string answer;
    std::string sentence;
  };
  // A 204 is a success code but still fails because it carries no body. Both "not json" and an
  // empty body give the same sentence.
  for (const Case& c : std::vector<Case>{
           {R"({"status":204})", "The server answered 204."},
           {R"({"status":401})", "Your sign-in has expired. Sign in again."},
           {R"({"status":429})", "Too many tries. Wait a minute and try again."},
           {R"({"status":500,"raw":"oops"})", "The server answered 500."},
           {R"({"status":200,"raw":"not json"})", "The server\u2019s answer could not be read."},
           {R"({"status":200,"raw":""})", "The server\u2019s answer could not be read."},
       }) {
    script(R"({"export":)" + c.answer + "}");
    EXPECT_EQ(export_now(), std::unexpected(c.sentence)) << c.answer;
  }
  // Not one failing answer left a file behind.
  EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
  EXPECT_TRUE(accounts->view().signed_in) << "a 401 changes nothing here";

  script(R"({"export":{"status":200,"body":{"a":1}}})");

  // With nowhere to save, the server is not asked.
  const std::size_t asked = api_requests().size();
  EXPECT_EQ(account_export(*accounts, stream_url(), [] { return std::optional<std::filesystem::path>(); }),
            std::unexpected(std::string("Could not find your Downloads folder.")));
  EXPECT_EQ(api_requests().size(), asked);
  // A regular file given as the downloads folder makes the save fail; the sentence carries the
  // reason text after the colon.
  write_file(downloads / "file", "x");
  EXPECT_EQ(account_export(*accounts, stream_url(), [this] { return std::optional(downloads / "file"); }),
            std::unexpected(std::string("Could not save the file: Not a directory")));
}

TEST_F(AccountApiTest, ServersThatCannotBeReached) {
  sign_in();
  // The address reader's two sentences, as everywhere an address is refused.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"https://127.0.0.1/v1/stream", "The server address is not a ws:// or wss:// address."},
      {"not an address", "The server address is not a valid server address."},
      {"wss://127.0.0.2:18999/%zz", "The server address is not a valid server address."},
      {"wss://127.0.0.2:0/v1/stream", "The server address is not a valid server address."},
      {"wss://me:pw@127.0.0.2:18999/v1/stream", "The server address holds a user name or password."},
  };
  // Port 0 and the bad percent escape "%zz" both count as invalid addresses.
  for (const auto& [url, sentence] : refused) EXPECT_EQ(account_delete(*accounts, url), std::unexpected(sentence)) << url;
  // The token would travel in clear: refused, and the sentence says why.
  EXPECT_EQ(account_delete(*accounts, "ws://example.com/v1/stream"),
            std::unexpected(std::string("The server address uses ws:// to a host other than localhost, 127.x.x.x "
                                        "or ::1, which could send your sign-in unencrypted to another computer; use "
                                        "a wss:// address.")));
  // Nothing answers on port 1 of the loopback address, so the connection fails.
  EXPECT_EQ(account_delete(*accounts, "ws://127.0.0.1:1/v1/stream"),
            std::unexpected(std::string("Could not reach the server.")));
  // A server that never answers, cut off by the 300 ms timeout, gives the same sentence as one
  // that cannot be reached.
  script(R"({"export":{"silent":true}})");
  EXPECT_EQ(account_export(*accounts, stream_url(), [this] { return std::optional(downloads.path()); },
                           {.total_timeout = 300ms}),
            std::unexpected(std::string("Could not reach the server.")));
}

// With only 30 s left, the export renews the token first: one refresh_token request is made, and
// the export uses the new token. A token with more than 5 s left is still handed out, so while the
// renewal is held the old token is used. The release at the end frees the held request.
TEST_F(AccountApiTest, AnAlmostExpiredTokenIsRenewedFirstAndUsedIfTheRenewalFails) {
  const json::Value issued = control("session", R"({"email":"user@example.com"})");
  accounts->store_session({*issued.find("refresh_token")->as_string(), *issued.find("user_id")->as_string(),
                           "old-token", "user@example.com", platform::unix_seconds(clock) + 30});
  ASSERT_TRUE(export_now());
  ASSERT_EQ(token_requests("refresh_token").size(), 1u);
  const std::string renewed = *accounts->session()->access_token;
  EXPECT_EQ(log_field(api_requests().back(), "authorization"), "Bearer " + renewed);

  // The service is silent now: the token with 30 s left still goes.
  auto slow = make({.client = {.total_timeout = 200ms}});
  slow->store_session({"refresh", "user", "old-token", std::nullopt, platform::unix_seconds(clock) + 30});
  control("hold", R"({"grant_type":"refresh_token"})");
  ASSERT_TRUE(account_export(*slow, stream_url(), [this] { return std::optional(downloads.path()); }));
  EXPECT_EQ(log_field(api_requests().back(), "authorization"), "Bearer old-token");
  control("release");
}

// The 401 and the 503 leave the user signed in and raise no notice. Only the 204 signs out: it
// removes the saved session and sends a single signed-out notice.
TEST_F(AccountApiTest, DeletionSignsOutAfterTheServerSaysSo) {
  sign_in();
  script(R"({"delete":{"status":401}})");
  EXPECT_EQ(account_delete(*accounts, stream_url()), std::unexpected(std::string("Your sign-in has expired. Sign in again.")));
  script(R"({"delete":{"status":503}})");
  EXPECT_EQ(account_delete(*accounts, stream_url()),
            std::unexpected(std::string("Your account can\u2019t be deleted right now. Please try again in a moment.")));
  EXPECT_TRUE(accounts->view().signed_in);
  EXPECT_THAT(notices(), IsEmpty());

  script(R"({"delete":{"status":204}})");
  EXPECT_TRUE(account_delete(*accounts, stream_url()));
  EXPECT_EQ(log_field(api_requests().back(), "method"), "DELETE");
  EXPECT_FALSE(accounts->view().signed_in);
  EXPECT_EQ(stored(CredentialSlot::session), std::nullopt);
  EXPECT_THAT(notices(), ElementsAre(state_notice(false, std::nullopt)));
  EXPECT_TRUE(log.contains("[account] account deleted"));
}

}  // namespace
}  // namespace qm::test
