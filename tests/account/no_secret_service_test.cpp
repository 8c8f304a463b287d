// Without any Secret Service both ways of signing in complete, and the
// session lives in memory only: nothing is saved anywhere, and the log says
// why.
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

  std::shared_ptr<Accounts> make_without_store() {
    auto made = make_auth_client(standin_config(), platform::make_secret_service_store(), {},
                                 {.clock = &clock, .sign_out_marker = folder / "signed-out"});
    if (!made) throw std::runtime_error(made.error());
    (*made)->restore_saved_session();
    return *made;
  }

  // Every file the program could have written holds none of `secrets`.
  void expect_no_file_holds(const std::vector<std::string>& secrets) {
    for (const auto& root : {home.path(), folder.path()}) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = read_file(entry.path());
        for (const auto& secret : secrets) EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
      }
    }
    for (const auto& secret : secrets) EXPECT_EQ(log.text().find(secret), std::string::npos);
  }

  TempDir home;
};

TEST_F(NoSecretService, EmailAndBrowserSignInCompleteForTheRunAndSignOutWorks) {
  store = nullptr;
  auto accounts = make_without_store();
  EXPECT_FALSE(accounts->view().signed_in);

  ASSERT_TRUE(account_email(*accounts, "user@example.com"));
  const auto link = standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "otp"; });
  ASSERT_EQ(link.size(), 1u);
  complete_sign_in_from_callback(*accounts, log_field(link[0], "link"), {});
  ASSERT_TRUE(accounts->view().signed_in) << "the pending sign-in was held in memory";
  const Session by_mail = accounts->session().value();
  ASSERT_TRUE(accounts->wait_until_stored(std::chrono::steady_clock::now() + 20s));
  EXPECT_TRUE(log.contains("[account] could not save to the Secret Service: "));
  EXPECT_FALSE(log.contains("Credential Manager"));

  accounts->sign_out();
  EXPECT_FALSE(accounts->view().signed_in);
  EXPECT_EQ(standin.wait_for_log(1, [](const json::Value& e) { return log_field(e, "event") == "logout"; }).size(), 1u);

  // The browser's way: the service sends the browser straight back.
  complete_sign_in_from_callback(*accounts, browser_visits(build_authorize_url(*accounts)), {});
  ASSERT_TRUE(accounts->view().signed_in);
  EXPECT_NE(accounts->session()->refresh_token, by_mail.refresh_token);

  ASSERT_TRUE(accounts->wait_until_stored(std::chrono::steady_clock::now() + 20s));
  expect_no_file_holds({by_mail.refresh_token, *by_mail.access_token, accounts->session()->refresh_token,
                        *accounts->session()->access_token});
  EXPECT_FALSE(make_without_store()->view().signed_in) << "nothing survives the run";
}

}  // namespace
}  // namespace qm::test
