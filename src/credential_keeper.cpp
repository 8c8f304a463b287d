#include "credential_keeper.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "delivery.hpp"
#include "log.hpp"
#include "store.hpp"
#include "threads.hpp"

namespace qm {

using platform::CredentialSlot;

namespace {

// The pause before the store is asked again after `failures` (1 or more)
// passes in a row that it refused or did not answer: 1 s, doubling, at most
// a minute.
std::chrono::seconds retry_pause(std::uint32_t failures) {
  constexpr std::chrono::seconds kLongest{60};
  return std::min(std::chrono::seconds(std::int64_t{1} << (std::clamp(failures, 1u, 7u) - 1)), kLongest);
}

std::size_t index_of(CredentialSlot slot) { return slot == CredentialSlot::session ? 0 : 1; }

}  // namespace

struct CredentialKeeper::Shared {
  struct Record {
    std::uint64_t wanted = 0;         // the number of the latest change asked; 0: this run asked none
    std::optional<std::string> text;  // that change: the text to save; none: remove
    std::uint64_t stored = 0;         // the number of the latest change the store has taken
    bool outstanding() const { return wanted > stored; }
  };

  Shared(std::shared_ptr<platform::CredentialStore> s, std::optional<std::filesystem::path> m,
         std::shared_ptr<const platform::SteadyClock> c)
      : store(std::move(s)), marker(std::move(m)), clock(std::move(c)) {}

  const std::shared_ptr<platform::CredentialStore> store;
  const std::optional<std::filesystem::path> marker;
  const std::shared_ptr<const platform::SteadyClock> clock;

  std::mutex mutex;
  std::condition_variable changed;  // wakes the worker and those waiting on it
  std::array<Record, 2> records;    // by slot
  std::uint64_t asked = 0;          // changes asked so far, numbered from 1
  bool working = false;             // the worker runs
  bool closed = false;              // the keeper is gone
  std::uint64_t passes = 0;         // passes over the outstanding records begun
  std::uint64_t last_failed_pass = 0;
  std::uint32_t failures = 0;       // passes failed in a row
  platform::SteadyClock::time_point retry_at;
  bool retry_now = false;
  bool told = false;  // a failure is in the log, and the store has taken nothing since

  bool any_outstanding() const {
    return std::ranges::any_of(records, [](const Record& r) { return r.outstanding(); });
  }

  // The worker: each pass makes every outstanding record's latest state in
  // the store, oldest change first; a pass that fails is followed by
  // another after the pause.
  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return closed || any_outstanding(); });
      if (!any_outstanding()) return;
      if (failures > 0) clock->wait_until(changed, lock, retry_at, [&] { return retry_now || closed; });
      retry_now = false;
      const std::uint64_t pass = ++passes;
      const platform::SteadyClock::time_point began = clock->now();
      bool failed = false;
      // Each record is asked once a pass. The next is chosen after each
      // answer, so a change asked while the store was busy is taken up in
      // this pass, whatever moment the pass began at.
      std::array<bool, 2> tried{};
      while (const std::optional<CredentialSlot> next = oldest_untried(tried)) {
        const CredentialSlot slot = *next;
        Record& record = records[index_of(slot)];
        tried[index_of(slot)] = true;
        const std::uint64_t number = record.wanted;
        const std::optional<std::string> text = record.text;
        lock.unlock();
        const auto made = text ? store->save(slot, *text) : store->remove(slot);
        lock.lock();
        if (!made) {
          failed = true;
          tell_failure(slot, text.has_value(), made.error());
          continue;
        }
        record.stored = number;
        // The store holds what this run last asked of the session record.
        if (marker && slot == CredentialSlot::session && !record.outstanding()) {
          std::error_code ignored;
          std::filesystem::remove(*marker, ignored);
        }
      }
      if (failed && closed) return;
      if (failed) {
        ++failures;
        last_failed_pass = pass;
        retry_at = began + retry_pause(failures);
      } else {
        failures = 0;
        if (std::exchange(told, false))
          log_message("[account] the Secret Service answers again and has taken the sign-in changes");
      }
      changed.notify_all();
    }
  }

  // The outstanding record not yet asked in this pass whose change is the
  // oldest, if any.
  std::optional<CredentialSlot> oldest_untried(const std::array<bool, 2>& tried) const {
    std::optional<CredentialSlot> oldest;
    for (const CredentialSlot slot : {CredentialSlot::session, CredentialSlot::pending}) {
      const Record& record = records[index_of(slot)];
      if (tried[index_of(slot)] || !record.outstanding()) continue;
      if (!oldest || record.wanted < records[index_of(*oldest)].wanted) oldest = slot;
    }
    return oldest;
  }

  // Said once until the store takes a change again: a store that is not
  // there refuses every try alike.
  void tell_failure(CredentialSlot slot, bool saving, const std::string& error) {
    if (told) return;
    if (saving) {
      log_message("[account] could not save to the Secret Service: " + debug_escaped(error));
    } else if (slot == CredentialSlot::session) {
      log_message("[account] could not remove the saved session: " + debug_escaped(error));
    } else {
      return;  // a pending sign-in left behind is refused by its age
    }
    told = true;
  }
};

CredentialKeeper::CredentialKeeper(std::shared_ptr<platform::CredentialStore> store,
                                   std::optional<std::filesystem::path> sign_out_marker,
                                   std::shared_ptr<const platform::SteadyClock> clock)
    : shared_(std::make_shared<Shared>(
          std::move(store), std::move(sign_out_marker),
          clock ? std::move(clock)
                : std::shared_ptr<const platform::SteadyClock>(&platform::steady_clock(), [](const auto*) {}))) {
  shared_->working = true;
  auto started = start_detached_thread("credentials", [shared = shared_] { shared->run(); });
  if (!started) {
    shared_->working = false;
    log_message("[account] sign-ins are kept for this run only: " + started.error());
  }
}

CredentialKeeper::~CredentialKeeper() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->changed.notify_all();
}

std::optional<std::string> CredentialKeeper::load(CredentialSlot slot) {
  {
    std::lock_guard lock(shared_->mutex);
    const Shared::Record& record = shared_->records[index_of(slot)];
    if (record.wanted > 0) return record.text;
  }
  return shared_->store->load(slot);
}

platform::StoredRecord CredentialKeeper::load_stored_patiently(CredentialSlot slot, bool ask_to_unlock) {
  return shared_->store->load_patiently(slot, ask_to_unlock);
}

void CredentialKeeper::save(CredentialSlot slot, std::string text) {
  std::lock_guard lock(shared_->mutex);
  change(slot, std::move(text));
}

void CredentialKeeper::remove(CredentialSlot slot) {
  std::lock_guard lock(shared_->mutex);
  change(slot, std::nullopt);
}

void CredentialKeeper::remove_if_unchanged(CredentialSlot slot, const std::optional<std::string>& read) {
  std::lock_guard lock(shared_->mutex);
  const Shared::Record& record = shared_->records[index_of(slot)];
  if (record.wanted > 0 && record.text != read) return;
  change(slot, std::nullopt);
}

void CredentialKeeper::remove_all() {
  std::lock_guard lock(shared_->mutex);
  for (const CredentialSlot slot : {CredentialSlot::session, CredentialSlot::pending}) change(slot, std::nullopt);
}

void CredentialKeeper::change(CredentialSlot slot, std::optional<std::string> text) {
  Shared& shared = *shared_;
  if (slot == CredentialSlot::session && !text && shared.marker) {
    if (auto marked = write_file_atomically(*shared.marker, ""); !marked)
      log_message("[account] could not note the sign-out: " + debug_escaped(marked.error()));
  }
  Shared::Record& record = shared.records[index_of(slot)];
  record.wanted = ++shared.asked;
  record.text = std::move(text);
  shared.changed.notify_all();
}

bool CredentialKeeper::sign_out_unfinished() const {
  std::error_code ignored;
  return shared_->marker && std::filesystem::exists(*shared_->marker, ignored);
}

bool CredentialKeeper::wait_until_stored(std::chrono::steady_clock::time_point deadline) {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  if (!shared.working) return true;
  const std::array<std::uint64_t, 2> asked{shared.records[0].wanted, shared.records[1].wanted};
  // A pass under way may have begun before the latest change; only one
  // begun from now on answers for all of them.
  const std::uint64_t passes_before = shared.passes;
  const auto answered = [&] {
    return (shared.records[0].stored >= asked[0] && shared.records[1].stored >= asked[1]) ||
           shared.last_failed_pass > passes_before;
  };
  if (answered()) return true;
  shared.retry_now = true;
  shared.changed.notify_all();
  return shared.changed.wait_until(lock, deadline, answered);
}

}  // namespace qm
