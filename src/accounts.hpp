#pragma once
// Who is signed in: the session in memory, its record in the secret store,
// its renewal, the access token for the program's servers, and signing out.
// Every change reaches the pages as the "account" event.
//
// Locks: the refresh lock serialises renewals and is held across a renewal's
// request; the store lock keeps the stored session in step with the one in
// memory (every write of the session record happens under it, together with
// the decision in memory); the session mutex guards only short copies. Order:
// refresh lock, store lock, session mutex. No notice is sent while one of the
// last two is held.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "access_token.hpp"
#include "auth_client.hpp"
#include "platform/clock.hpp"
#include "platform/credentials.hpp"
#include "platform/random.hpp"
#include "records.hpp"
#include "runtime.hpp"

namespace qm {

using AccountNotifier = std::function<void(const Notice&)>;

struct AccountsOptions {
  AuthClientOptions client;
  const platform::Clock* clock = nullptr;          // the system clock when null
  platform::RandomSource* random = nullptr;        // the system source when null
  // Marks that a signed-out session could not be removed from the store: at
  // the next start it is removed instead of restored. None: no marker.
  std::optional<std::filesystem::path> sign_out_marker;
};

class Accounts final : public AccessTokenSource {
 public:
  Accounts(AuthClient client, std::shared_ptr<platform::CredentialStore> store, AccountNotifier notifier,
           const platform::Clock& clock, platform::RandomSource& random,
           std::optional<std::filesystem::path> sign_out_marker, std::optional<Session> restored);

  AccountView view() const;
  // The access token while it has more than 5 s to live; never renews.
  std::optional<std::string> valid_access_token() override;

  // A sign-in succeeded: saves it, makes it current, sends the state notice.
  void store_session(Session session);
  // Saves the record of a started sign-in, replacing any earlier one.
  void save_pending_sign_in(const std::string& verifier);
  // Renews unless the token has at least `margin_seconds` left. Blocking.
  void refresh_access_token(std::uint64_t margin_seconds);
  // Ends the session here, then asks the service to end it. Blocking.
  void sign_out();

  void notify(const Notice& notice) const;
  const AuthClient& client() const { return client_; }
  platform::CredentialStore& store() { return *store_; }
  const platform::Clock& clock() const { return clock_; }
  platform::RandomSource& random() { return random_; }
  // A copy of the session, for tests and diagnostics (never logged).
  std::optional<Session> session() const;

 private:
  void save_credential(platform::CredentialSlot slot, const std::string& text);
  void forget_stored_session();

  AuthClient client_;
  std::shared_ptr<platform::CredentialStore> store_;
  AccountNotifier notifier_;
  const platform::Clock& clock_;
  platform::RandomSource& random_;
  std::optional<std::filesystem::path> sign_out_marker_;

  std::mutex refresh_mutex_;
  std::mutex store_mutex_;
  mutable std::mutex session_mutex_;
  std::optional<Session> session_;
};

// Restores the saved session (unless a failed sign-out left its marker) and
// makes the sign-in state. Blocking on the store. The error is the fatal
// start-up text "could not make the HTTP client".
std::expected<std::shared_ptr<Accounts>, std::string> make_auth_client(
    AuthConfig config, std::shared_ptr<platform::CredentialStore> store, AccountNotifier notifier,
    AccountsOptions options = {});

// Renews with a margin of 600 s now and then every `period`, on the
// runtime's blocking pool, for the life of the process.
void renew_sign_in_loop(std::shared_ptr<Accounts> accounts, Runtime& runtime,
                        std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace qm
