/*
 * Keeps the signed-in session in memory and mirrors each change into a CredentialKeeper, with a
 * count of session changes that lets a background restore, a renewal or a sign-out tell whether
 * another change came first. At start, restore_saved_session runs on the blocking pool through
 * run_passes, again for as long as the keyring reports the record locked, while a timer calls
 * stop_waiting_for_restore after the patience. Either one settles the restore state, wakes
 * wait_until_known and runs the callbacks queued by when_known. renew_sign_in_loop starts its
 * periodic renewals only through when_known, so its first pass sees a restored session.
 * store_session, renewal and sign-out change the record under the store lock and the session under
 * the session mutex, and send the state notice only after both are released.
 */
#include "accounts.hpp"

#include <fmt/format.h>

#include "delivery.hpp"
#include "http_client.hpp"
#include "log.hpp"

namespace qm {
namespace {

using platform::CredentialSlot;

// valid_access_token gives out no token with this many seconds or fewer left, so a request is not
// started with a token about to lapse.
constexpr std::uint64_t kHandOutMarginSeconds = 5;
// The background renewals renew once fewer than this many seconds are left.
constexpr std::uint64_t kRenewalMarginSeconds = 600;
// How many looks in a row must find no record that the keyring kept locked
// before it counts as gone.
constexpr int kMissingLooksOfALockedRecord = 3;

// Clamps instead of wrapping: with a = UINT64_MAX - 2 and b = 5, 5 > 2 gives UINT64_MAX, so an
// expiry compared against a sum near the top is not fooled by a small wrapped value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// An absent session gives the default view; a present one gives true and its e-mail.
AccountView view_of(const std::optional<Session>& session) {
  if (!session) return {};
  return {true, session->email};
}

// FNV-1a, 64 bits: a name that stays the same from run to run.
std::uint64_t stable_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325;
  // Each char is cast to unsigned char before the XOR, so bytes above 0x7f do not sign-extend into
  // the high bits where char is signed.
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  return hash;
}

}  // namespace

std::string credential_service(const AuthConfig& config) {
  return is_builtin_auth_service(config) ? std::string() : auth_service_address(config);
}

// Example: the built-in service gives folder/"signed-out"; another gives "signed-out-" plus the
// zero-padded 16 hex digits of its address's hash, so each service has its own marker, with the
// same name in every run.
std::filesystem::path sign_out_marker_path(const std::filesystem::path& folder, const AuthConfig& config) {
  const std::string service = credential_service(config);
  if (service.empty()) return folder / "signed-out";
  return folder / fmt::format("signed-out-{:016x}", stable_hash(service));
}

// The record holds only the refresh token, user id, e-mail and this client's service address; the
// access token and expiry are never saved.
std::string Accounts::saved_session_text(const Session& session) const {
  return saved_session_json(
      {session.refresh_token, session.user_id, session.email, auth_service_address(client_.config())});
}

Accounts::Accounts(AuthClient client, std::shared_ptr<platform::CredentialStore> store, AccountNotifier notifier,
                   const platform::Clock& clock, platform::RandomSource& random,
                   std::optional<std::filesystem::path> sign_out_marker,
                   std::shared_ptr<const platform::SteadyClock> retry_clock)
    : client_(std::move(client)), records_(std::move(store), std::move(sign_out_marker), std::move(retry_clock)),
      notifier_(std::move(notifier)), clock_(clock), random_(random) {}

Accounts::Restored Accounts::restore_saved_session() {
  std::uint64_t changes_before = 0;
  {
    std::lock_guard lock(session_mutex_);
    // Only the first read sets the baseline, so a sign-in or sign-out made while the keyring
    // stayed locked still wins over a record read later.
    if (!changes_before_restore_) changes_before_restore_ = session_changes_;
    changes_before = *changes_before_restore_;
  }
  bool was_locked = false;
  {
    std::lock_guard restore_lock(restore_mutex_);
    was_locked = restore_locked_;
  }
  // Whether the record is to be read again: a locked one is. So is one
  // that was locked when the keyring does not answer or finds nothing, for
  // a few looks: a keyring on its way back (restarted, unlocked, its
  // records not loaded yet) answers so.
  const auto look_again = [&](platform::StoredRecord::State state) {
    using State = platform::StoredRecord::State;
    // Any answer other than missing resets the count, so only missing answers in a row add up.
    if (state != State::missing) missing_looks_ = 0;
    if (state == State::locked) return true;
    if (!was_locked) return false;
    if (state == State::unreachable) return true;
    // Example: after a locked answer, missing looks 1 and 2 ask for another read; the third is not
    // below 3, so it counts as no saved record.
    return state == State::missing && ++missing_looks_ < kMissingLooksOfALockedRecord;
  };
  std::optional<Session> restored;
  if (records_.sign_out_unfinished()) {
    // The last sign-out never reached the store: finish it now, unless this
    // run has changed the session already.
    std::lock_guard store_lock(store_mutex_);
    bool unchanged = false;
    {
      std::lock_guard lock(session_mutex_);
      // Compared under the store lock: after a store_session or sign-out in this run, that
      // change's own record stands and nothing is removed.
      unchanged = session_changes_ == changes_before;
    }
    if (unchanged) {
      records_.remove_all();
    }
  } else {
    // The flag is true only while no earlier read has found the record locked.
    const platform::StoredRecord record = records_.load_stored_patiently(CredentialSlot::session, !was_locked);
    const bool locked = look_again(record.state);
    bool changed = false;
    {
      std::lock_guard lock(session_mutex_);
      changed = session_ || session_changes_ != changes_before;
    }
    // When the session changed meanwhile, a locked record is not waited for: the read goes on and
    // settles the state as done, since the change would win anyway.
    if (locked && !changed) {
      std::lock_guard restore_lock(restore_mutex_);
      // std::exchange makes only the first locked answer log; the later looks stay quiet.
      if (!std::exchange(restore_locked_, true))
        log_message("[account] the keyring is locked; asked to unlock it: the saved session comes back once it is "
                    "unlocked");
      return Restored::locked;
    }
    if (auto saved = parse_saved_session(record.text.value_or(""))) {
      // A session is renewed, used and ended only at the service that
      // issued it; another service's is left as it is, for the copy set up
      // for that.
      const std::string issuer = saved->service ? *saved->service : auth_service_address(builtin_auth_config());
      if (issuer != auth_service_address(client_.config())) {
        log_message(
            "[account] the saved sign-in was made with another sign-in service: it is kept, but not used here");
      } else {
        // No access token and an expiry of 0: the session gets its token from the first renewal.
        restored = Session{std::move(saved->refresh_token), std::move(saved->user_id), std::nullopt,
                           std::move(saved->email), 0};
      }
    }
  }

  bool applied = false;
  Restore before;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard restore_lock(restore_mutex_);
    {
      std::lock_guard lock(session_mutex_);
      // Applied only if nothing is current and the change count still matches the baseline.
      if (restored && !session_ && session_changes_ == changes_before) {
        session_ = std::move(restored);
        applied = true;
      }
    }
    before = std::exchange(restore_, Restore::done);
    waiting = std::exchange(waiting_for_state_, {});
  }
  // notify_all and the callbacks run after the restore mutex is released: a callback that calls
  // when_known would otherwise block on that mutex.
  known_.notify_all();
  for (auto& then : waiting) then();
  if (applied && was_locked) log_message("[account] the keyring was unlocked: the saved session is back");
  // The pages were told "signed out" meanwhile; a keyring unlocked late
  // brings the session back.
  if (!applied || before != Restore::given_up) return Restored::done;
  notify(AccountStateNotice{view()});
  return Restored::late;
}

void Accounts::stop_waiting_for_restore() {
  std::vector<std::function<void()>> waiting;
  bool locked = false;
  {
    std::lock_guard restore_lock(restore_mutex_);
    // Only the first call while still reading acts; after a read settled the state, or a second
    // call, it returns.
    if (restore_ != Restore::reading) return;
    restore_ = Restore::given_up;
    locked = restore_locked_;
    waiting = std::exchange(waiting_for_state_, {});
  }
  log_message(locked ? "[account] the keyring is still locked; signed out until it is unlocked"
                     : "[account] the secret store has not answered yet; signed out until it does");
  known_.notify_all();
  for (auto& then : waiting) then();
}

void Accounts::when_known(std::function<void()> then) {
  {
    std::lock_guard restore_lock(restore_mutex_);
    // Checked and queued under the same mutex as the restore's take of the list, so a callback is
    // either queued before that take or run here afterwards, never lost.
    if (restore_ == Restore::reading) {
      waiting_for_state_.push_back(std::move(then));
      return;
    }
  }
  then();
}

void Accounts::wait_until_known() {
  std::unique_lock restore_lock(restore_mutex_);
  // The predicate covers spurious wakeups and a state settled before the wait began.
  known_.wait(restore_lock, [&] { return restore_ != Restore::reading; });
}

AccountView Accounts::view() const {
  std::lock_guard lock(session_mutex_);
  return view_of(session_);
}

std::optional<Session> Accounts::session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

std::optional<std::string> Accounts::valid_access_token() {
  const std::uint64_t now = platform::unix_seconds(clock_);
  std::lock_guard lock(session_mutex_);
  if (!session_ || !session_->access_token) return std::nullopt;
  // Example: now 1000, expires_at 1005: 1005 <= 1005, so none is given.
  if (session_->expires_at <= saturating_add(now, kHandOutMarginSeconds)) return std::nullopt;
  return session_->access_token;
}

void Accounts::notify(const Notice& notice) const {
  if (notifier_) notifier_(notice);
}

void Accounts::store_session(Session session) {
  {
    std::lock_guard store_lock(store_mutex_);
    // The save is asked before the session changes in memory, both under the store lock, so saves
    // reach the keeper in the order of the sessions.
    records_.save(CredentialSlot::session, saved_session_text(session));
    std::lock_guard lock(session_mutex_);
    session_ = std::move(session);
    ++session_changes_;
  }
  notify(AccountStateNotice{view()});
}

void Accounts::save_pending_sign_in(const std::string& verifier) {
  records_.save(CredentialSlot::pending, pending_sign_in_json({verifier, platform::unix_seconds(clock_)}));
}

std::optional<std::string> Accounts::pending_sign_in() { return records_.load(CredentialSlot::pending); }

void Accounts::forget_pending_sign_in() { records_.remove(CredentialSlot::pending); }

void Accounts::forget_pending_sign_in(const std::optional<std::string>& read) {
  records_.remove_if_unchanged(CredentialSlot::pending, read);
}

bool Accounts::wait_until_stored(std::chrono::steady_clock::time_point deadline) {
  return records_.wait_until_stored(deadline);
}

void Accounts::finish_storing(std::chrono::steady_clock::time_point deadline) {
  if (!wait_until_stored(deadline))
    log_message("[account] the Secret Service has not taken every sign-in change; what it has not taken is not kept "
                "(a sign-out is finished at the next start)");
}

void Accounts::refresh_access_token(std::uint64_t margin_seconds) {
  // Held across the request, so a second caller waits, then sees the new token and returns if it
  // outlives the margin, without spending the same refresh token again.
  std::lock_guard refresh_lock(refresh_mutex_);
  std::string used;
  {
    const std::uint64_t now = platform::unix_seconds(clock_);
    std::lock_guard lock(session_mutex_);
    if (!session_) return;
    // Example: margin 600, now 1000, expires_at 1700: 1700 >= 1600, so no request is made.
    if (session_->access_token && session_->expires_at >= saturating_add(now, margin_seconds)) return;
    used = session_->refresh_token;
  }
  auto renewed = client_.request_token("refresh_token", {{"refresh_token", used}});
  if (renewed) {
    // A sign-out or a new sign-in while the request was out wins: the
    // answer replaces only the session it renewed.
    bool replaced = false;
    {
      std::lock_guard store_lock(store_mutex_);
      {
        std::lock_guard lock(session_mutex_);
        // Matched by the refresh token sent: a session replaced or removed while the request was
        // out is left alone.
        if (session_ && session_->refresh_token == used) {
          session_ = *renewed;
          ++session_changes_;
          replaced = true;
        }
      }
      if (replaced) records_.save(CredentialSlot::session, saved_session_text(*renewed));
    }
    if (replaced) notify(AccountStateNotice{view()});
    return;
  }
  // Other errors keep the session; the next pass tries again.
  if (renewed.error().kind != AuthError::Kind::expired) {
    // The service's own words may hold anything: escaped, so they cannot forge log lines.
    log_message("[account] could not renew the sign-in now: " + debug_escaped(auth_error_text(renewed.error())));
    return;
  }
  log_message("[account] the sign-in has expired; signing out");
  bool removed = false;
  {
    std::lock_guard store_lock(store_mutex_);
    {
      std::lock_guard lock(session_mutex_);
      if (session_ && session_->refresh_token == used) {
        session_.reset();
        ++session_changes_;
        removed = true;
      }
    }
    // The record is removed only when this renewal removed the session, still under the store
    // lock.
    if (removed) records_.remove(CredentialSlot::session);
  }
  if (!removed) return;
  notify(AccountStateNotice{view()});
  notify(AccountMessageNotice{false, auth_error_text(AuthError::expired())});
}

void Accounts::sign_out() {
  std::optional<Session> taken;
  {
    std::lock_guard store_lock(store_mutex_);
    {
      std::lock_guard lock(session_mutex_);
      taken = std::exchange(session_, std::nullopt);
      // Counted even when no session was current, so a restore still in flight will not apply its
      // record afterwards.
      ++session_changes_;
    }
    records_.remove_all();
  }
  notify(AccountStateNotice{view()});
  // Without an access token the service is not asked.
  if (!taken || !taken->access_token) return;
  // The local sign-out is done; the service's answer changes nothing.
  (void)client_.post(auth_endpoint_url(client_.config(), "logout", {{"scope", "local"}}), taken->access_token,
                     nlohmann::ordered_json::object());
}

std::expected<std::shared_ptr<Accounts>, std::string> make_auth_client(
    AuthConfig config, std::shared_ptr<platform::CredentialStore> store, AccountNotifier notifier,
    AccountsOptions options) {
  const platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
  platform::RandomSource& random = options.random ? *options.random : platform::system_random();

  // Without an HTTP client no Accounts is made, and the caller gets the start-up error text.
  if (!init_http()) return std::unexpected(std::string("could not make the HTTP client"));
  return std::make_shared<Accounts>(AuthClient(std::move(config), clock, options.client), std::move(store),
                                    std::move(notifier), clock, random, std::move(options.sign_out_marker),
                                    std::move(options.retry_clock));
}

namespace {

// Runs `pass` on the runtime's blocking pool, and again `period` after each
// pass that asks for another or fails.
void run_passes(Runtime& runtime, std::chrono::milliseconds period, std::shared_ptr<const std::function<bool()>> pass) {
  // The runtime is captured by reference: it must outlive every pass and rearm.
  runtime.spawn_blocking([&runtime, period, pass] {
    struct Rearm {
      Runtime& runtime;
      std::chrono::milliseconds period;
      std::shared_ptr<const std::function<bool()>> pass;
      bool again = true;
      // Runs even when the pass throws: again is then still true, so a failed pass is retried
      // after the period.
      ~Rearm() {
        if (again) (void)runtime.after(period, [&runtime = runtime, period = period, pass = pass] {
          // Each rearm starts a new blocking task, so one chain never runs two passes at once.
          run_passes(runtime, period, pass);
        });
      }
    } rearm{runtime, period, pass};
    rearm.again = (*pass)();
  });
}

}  // namespace

void restore_saved_session_in_background(const std::shared_ptr<Accounts>& accounts, Runtime& runtime,
                                         std::chrono::milliseconds patience,
                                         std::chrono::milliseconds locked_look_period) {
  auto read = std::make_shared<const std::function<bool()>>([accounts] {
    switch (accounts->restore_saved_session()) {
      case Accounts::Restored::done: return false;
      // The renewal loop's first pass found no session: this one brings the token.
      case Accounts::Restored::late: accounts->refresh_access_token(kRenewalMarginSeconds); return false;
      // A locked record asks for another read after the locked-look period, also after the wait
      // was given up.
      case Accounts::Restored::locked: return true;
    }
    // Reached only for a value outside the enum; it ends the passes.
    return false;
  });
  run_passes(runtime, locked_look_period, std::move(read));
  (void)runtime.after(patience, [accounts] { accounts->stop_waiting_for_restore(); });
}

void renew_sign_in_loop(std::shared_ptr<Accounts> accounts, Runtime& runtime, std::chrono::milliseconds period) {
  auto pass = std::make_shared<const std::function<bool()>>([accounts] {
    accounts->refresh_access_token(kRenewalMarginSeconds);
    return true;
  });
  // The first renewal gives a restored session its token.
  accounts->when_known([&runtime, period, pass] { run_passes(runtime, period, pass); });
}

}  // namespace qm
