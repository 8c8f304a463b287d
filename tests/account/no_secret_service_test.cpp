// Without any Secret Service the session lives in memory only: nothing is
// saved anywhere, and the log says so.
#include <cstdlib>

#include "account_fixture.hpp"
#include "sign_in.hpp"

namespace qm::test {
namespace {

class NoSecretService : public AccountFixture {
 protected:
  NoSecretService() {
    // A session bus that is not there, and no display to start one from.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  }
  TempDir home;
};

TEST_F(NoSecretService, SignInWorksForTheSessionAndNoFileHoldsAToken) {
  store = nullptr;
  auto made = make_auth_client(standin_config(), platform::make_secret_service_store(), {},
                               {.clock = &clock, .sign_out_marker = folder / "signed-out"});
  ASSERT_TRUE(made);
  Accounts& accounts = **made;
  EXPECT_FALSE(accounts.view().signed_in);

  ASSERT_TRUE(account_email(accounts, "user@example.com"));
  EXPECT_TRUE(log.contains("[account] could not save to Credential Manager: "));
  // The pending sign-in could not be kept, so its link cannot complete here.
  const auto link = standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "otp"; });
  ASSERT_EQ(link.size(), 1u);
  complete_sign_in_from_callback(accounts, log_field(link[0], "link"), {});
  EXPECT_FALSE(accounts.view().signed_in);

  // A session that arrives is kept in memory.
  accounts.store_session({"refresh-secret", "u", "access-secret", "e@x", platform::unix_seconds(clock) + 3600});
  EXPECT_EQ(accounts.valid_access_token(), "access-secret");
  for (const auto& root : {home.path(), folder.path()}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const std::string bytes = read_file(entry.path());
      EXPECT_EQ(bytes.find("refresh-secret"), std::string::npos) << entry.path();
      EXPECT_EQ(bytes.find("access-secret"), std::string::npos) << entry.path();
    }
  }
  EXPECT_EQ(log.text().find("refresh-secret"), std::string::npos);
}

}  // namespace
}  // namespace qm::test
