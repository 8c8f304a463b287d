#pragma once
// Who is signed in: the session in memory, its record in the secret store,
// its renewal, the access token for the program's servers, and signing out.
// Every change reaches the pages as the "account" event. The records are
// kept by a CredentialKeeper: no command waits on the keyring, and without
// one the session and a sign-in under way last for the run.
//
// Locks: the refresh lock serialises renewals and is held across a renewal's
// request; the store lock keeps the changes of the session record in the
// order of the sessions in memory (every change of the record is asked
// under it, together with the decision in memory); the session mutex guards
// only short copies. Order: refresh lock, store lock, session mutex. No
// notice is sent while one of the last two is held.
//
// At start the saved session is read in the background: a keyring may take
// long, or keep it locked until the user unlocks it. Until it has answered
// (or the program stopped waiting for it) the state is not known; whatever
// must see the state as it is (a sign-in callback, the pages' first look)
// waits for it with when_known. A locked record is read again every few
// seconds until the keyring unlocks it, also after the program stopped
// waiting. A session change made meanwhile wins over the record read.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access_token.hpp"
#include "auth_client.hpp"
#include "credential_keeper.hpp"
#include "platform/clock.hpp"
#include "platform/credentials.hpp"
#include "platform/random.hpp"
#include "platform/steady_clock.hpp"
#include "records.hpp"
#include "runtime.hpp"

namespace qm {

using AccountNotifier = std::function<void(const Notice&)>;

struct AccountsOptions {
  AuthClientOptions client;
  const platform::Clock* clock = nullptr;          // the system clock when null
  // Times the pauses before the keyring is asked again; the machine's
  // monotonic clock when null.
  std::shared_ptr<const platform::SteadyClock> retry_clock;
  platform::RandomSource* random = nullptr;        // the system source when null
  // Marks a sign-out that the store has not taken (yet): at the next start
  // the saved session is removed instead of restored. None: no marker.
  std::optional<std::filesystem::path> sign_out_marker;
};

// A session belongs to the sign-in service that issued it: it is renewed,
// used and ended only there. Each service's records are kept apart in the
// secret store (a copy set up for one service never reads, replaces or
// removes another's), and a saved session carries its service's address.

// `config`'s service as a credential store takes it: empty for the built-in
// service (whose records keep the names of earlier versions), else its
// address.
std::string credential_service(const AuthConfig& config);
// The sign-out marker of `config`'s service in `folder`.
std::filesystem::path sign_out_marker_path(const std::filesystem::path& folder, const AuthConfig& config);

class Accounts final : public AccessTokenSource {
 public:
  // Signed out, with the saved session not read yet.
  Accounts(AuthClient client, std::shared_ptr<platform::CredentialStore> store, AccountNotifier notifier,
           const platform::Clock& clock, platform::RandomSource& random,
           std::optional<std::filesystem::path> sign_out_marker,
           std::shared_ptr<const platform::SteadyClock> retry_clock);

  // What a read of the saved session came to.
  enum class Restored {
    done,    // read: restored, or nothing to restore
    late,    // restored after the program had stopped waiting: announced
             // with a state notice, and without an access token yet
    locked,  // the keyring keeps the record locked: to be read again
  };
  // Reads the saved session (or, when an unfinished sign-out left its
  // marker, removes it) and makes it current unless the session changed
  // since the first read began. Blocking on the store, for as long as it
  // takes. The first read of a locked record asks the keyring to unlock
  // it; the later ones only look.
  Restored restore_saved_session();
  // The state counts as known (signed out) although the store has not
  // answered; its late answer still restores the session.
  void stop_waiting_for_restore();
  // Runs `then` once the state is known: at once when it is, else on the
  // thread that makes it known, in the order asked.
  void when_known(std::function<void()> then);
  // Blocks until the state is known. Not on the main thread.
  void wait_until_known();

  AccountView view() const;
  // The access token while it has more than 5 s to live; never renews.
  std::optional<std::string> valid_access_token() override;

  // A sign-in succeeded: saves it, makes it current, sends the state notice.
  void store_session(Session session);
  // Saves the record of a started sign-in, replacing any earlier one.
  void save_pending_sign_in(const std::string& verifier);
  // The record of the sign-in under way: this run's, else the store's.
  std::optional<std::string> pending_sign_in();
  void forget_pending_sign_in();
  // Forgets the record that pending_sign_in gave, unless a sign-in started
  // since replaced it.
  void forget_pending_sign_in(const std::optional<std::string>& read);
  // Waits until the store has taken every change of the records so far, or
  // until `deadline`; false when some are still to do.
  bool wait_until_stored(std::chrono::steady_clock::time_point deadline);
  // At exit: gives a slow store until `deadline`, and logs what it has not
  // taken by then, which is lost with the run.
  void finish_storing(std::chrono::steady_clock::time_point deadline);
  // Renews unless the token has at least `margin_seconds` left. Blocking.
  void refresh_access_token(std::uint64_t margin_seconds);
  // Ends the session here, then asks the service to end it. Blocking.
  void sign_out();

  void notify(const Notice& notice) const;
  const AuthClient& client() const { return client_; }
  const platform::Clock& clock() const { return clock_; }
  platform::RandomSource& random() { return random_; }
  // A copy of the session, for tests and diagnostics (never logged).
  std::optional<Session> session() const;

 private:
  // The record of `session`, with the address of this copy's service.
  std::string saved_session_text(const Session& session) const;

  AuthClient client_;
  CredentialKeeper records_;
  AccountNotifier notifier_;
  const platform::Clock& clock_;
  platform::RandomSource& random_;

  std::mutex refresh_mutex_;
  std::mutex store_mutex_;
  mutable std::mutex session_mutex_;
  std::optional<Session> session_;
  // Under the session mutex: every replacement or removal of the session.
  std::uint64_t session_changes_ = 0;

  enum class Restore { reading, given_up, done };
  std::mutex restore_mutex_;  // taken alone, or before the session mutex
  std::condition_variable known_;
  Restore restore_ = Restore::reading;
  std::vector<std::function<void()>> waiting_for_state_;
  // Under the restore mutex: the keyring has answered that the saved
  // session is locked.
  bool restore_locked_ = false;
  // Used by the reads of the saved session only, one at a time: the looks
  // in a row that found no record since the keyring said it is locked.
  int missing_looks_ = 0;
  // Under the session mutex: the session changes counted when the first
  // read began.
  std::optional<std::uint64_t> changes_before_restore_;
};

// Makes the sign-in state; the saved session is not read yet. The error is
// the fatal start-up text "could not make the HTTP client".
std::expected<std::shared_ptr<Accounts>, std::string> make_auth_client(
    AuthConfig config, std::shared_ptr<platform::CredentialStore> store, AccountNotifier notifier,
    AccountsOptions options = {});

// How long the state waits for the saved session before it counts as
// signed out (until the store answers).
inline constexpr std::chrono::milliseconds kRestorePatience = std::chrono::seconds(20);

// How often a saved session that the keyring keeps locked is looked for
// again.
inline constexpr std::chrono::milliseconds kLockedLookPeriod = std::chrono::seconds(2);

// Restores the saved session on the runtime's blocking pool, and stops
// waiting for it after `patience`. A locked one is read again every
// `locked_look_period` until the keyring unlocks it. A session restored
// after the wait ended is renewed at once.
void restore_saved_session_in_background(const std::shared_ptr<Accounts>& accounts, Runtime& runtime,
                                         std::chrono::milliseconds patience = kRestorePatience,
                                         std::chrono::milliseconds locked_look_period = kLockedLookPeriod);

// Renews with a margin of 600 s once the state is known and then every
// `period`, on the runtime's blocking pool, for the life of the process.
void renew_sign_in_loop(std::shared_ptr<Accounts> accounts, Runtime& runtime,
                        std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace qm
