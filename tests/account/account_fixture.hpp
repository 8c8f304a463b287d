#pragma once
// The sign-in state on a set clock and an in-memory secret store, talking to
// the stand-in's sign-in service; records the "account" notices it sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "accounts.hpp"
#include "http_client.hpp"
#include "platform/sim/fake_clock.hpp"
#include "platform/sim/fake_steady_clock.hpp"
#include "platform/sim/memory_credentials.hpp"
#include "records.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"

namespace qm::test {

using platform::CredentialSlot;
using namespace std::chrono_literals;

inline constexpr std::string_view kStandInKey = "sb_publishable_standin_key";

class AccountFixture : public ::testing::Test {
 protected:
  AuthConfig standin_config() const { return {standin.url("http", "127.0.0.1", ""), std::string(kStandInKey)}; }
  // The stand-in's address, as the sessions it issued remember it.
  std::string standin_service() const { return auth_service_address(standin_config()); }

  // The state with the saved session read, as after start; on `with_store`
  // in place of `store` when one is given.
  std::shared_ptr<Accounts> make(AuthConfig config, AccountsOptions options = {},
                                 std::shared_ptr<platform::CredentialStore> with_store = nullptr) {
    auto made = make_unread(std::move(config), options, std::move(with_store));
    made->restore_saved_session();
    return made;
  }
  std::shared_ptr<Accounts> make(AccountsOptions options = {}) { return make(standin_config(), options); }
  // The state before the saved session has been read.
  std::shared_ptr<Accounts> make_unread(AuthConfig config, AccountsOptions options = {},
                                        std::shared_ptr<platform::CredentialStore> with_store = nullptr) {
    options.clock = &clock;
    if (!options.retry_clock) options.retry_clock = retry_clock;
    if (!options.sign_out_marker) options.sign_out_marker = folder / "signed-out";
    auto made = make_auth_client(std::move(config), with_store ? std::move(with_store) : store,
                                 [this](const Notice& notice) {
                                   std::lock_guard lock(mutex_);
                                   notices_.push_back(notice_json(notice));
                                 },
                                 options);
    if (!made) throw std::runtime_error(made.error());
    std::lock_guard lock(mutex_);
    made_.push_back(*made);
    return *made;
  }

  // A record once the store has taken every change asked so far.
  std::optional<std::string> stored(CredentialSlot slot) {
    std::vector<std::shared_ptr<Accounts>> made;
    {
      std::lock_guard lock(mutex_);
      made = made_;
    }
    for (const auto& accounts : made)
      EXPECT_TRUE(accounts->wait_until_stored(std::chrono::steady_clock::now() + 10s)) << "the store took no changes";
    return store->record(slot);
  }

  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  void clear_notices() {
    std::lock_guard lock(mutex_);
    notices_.clear();
  }

  // POSTs a control request to the stand-in's sign-in service (or `to`'s).
  json::Value control(std::string_view what, const std::string& body = "{}", const StandIn* to = nullptr) {
    auto reply = http_request({.method = "POST",
                               .url = (to ? *to : standin).url("http", "127.0.0.1", "/auth/v1/_standin/" + std::string(what)),
                               .headers = {"Content-Type: application/json"},
                               .body = body,
                               .total_timeout = 5s});
    if (!reply) throw std::runtime_error(reply.error().description);
    return json::parse(reply->body).value_or(json::Value());
  }
  // A session the service knows, saved as the program saves one.
  void save_known_session(const std::string& email = "user@example.com") {
    const json::Value issued = control("session", R"({"email":")" + email + R"("})");
    store->put(CredentialSlot::session, saved_session_json({*issued.find("refresh_token")->as_string(),
                                                            *issued.find("user_id")->as_string(), email, standin_service()}));
  }
  // What the browser does with an authorize address: the service sends it
  // on to the callback address, which is returned.
  std::string browser_visits(const std::string& authorize_url) {
    const std::size_t before = authorizations().size();
    auto reply = http_request({.url = authorize_url, .total_timeout = 5s});
    if (!reply || reply->status != 302) throw std::runtime_error("the authorize address was not accepted");
    const auto visits = authorizations();
    if (visits.size() != before + 1) throw std::runtime_error("no authorize request");
    return log_field(visits.back(), "location");
  }
  std::vector<json::Value> authorizations() const {
    return standin.wait_for_log(0, [](const json::Value& e) { return log_field(e, "event") == "authorize"; }, 0ms);
  }
  std::vector<json::Value> token_requests(std::string_view grant, const StandIn* to = nullptr) const {
    return (to ? *to : standin).wait_for_log(0, [&](const json::Value& e) {
      return log_field(e, "event") == "token" && log_field(e, "grant_type") == grant;
    }, 0ms);
  }

  static std::string state_notice(bool signed_in, const std::optional<std::string>& email) {
    return notice_json(AccountStateNotice{{signed_in, email}});
  }
  static std::string message_notice(bool ok, const std::string& text) {
    return notice_json(AccountMessageNotice{ok, text});
  }

  LogCapture log;
  TempDir folder;
  StandIn standin;
  platform::sim::FakeClock clock{1'773'000'000};
  // Times the pauses before the keyring is asked again: they pass only when
  // a test moves it (or waits for the store, which asks at once).
  std::shared_ptr<platform::sim::FakeSteadyClock> retry_clock = std::make_shared<platform::sim::FakeSteadyClock>();
  std::shared_ptr<platform::sim::MemoryCredentialStore> store = std::make_shared<platform::sim::MemoryCredentialStore>();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
  // Kept, so that what a state asked of the store can be waited for.
  std::vector<std::shared_ptr<Accounts>> made_;
};

}  // namespace qm::test
