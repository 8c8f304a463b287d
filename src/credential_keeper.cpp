#include "credential_keeper.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "channel.hpp"
#include "delivery.hpp"
#include "log.hpp"
#include "store.hpp"
#include "threads.hpp"

namespace qm {

using platform::CredentialSlot;

namespace {

struct Change {
  std::uint64_t number = 0;
  CredentialSlot slot = CredentialSlot::session;
  std::optional<std::string> text;  // none: remove
};

std::size_t index_of(CredentialSlot slot) { return slot == CredentialSlot::session ? 0 : 1; }

}  // namespace

struct CredentialKeeper::Shared {
  std::shared_ptr<platform::CredentialStore> store;
  std::optional<std::filesystem::path> marker;
  Channel<Change> changes;

  std::mutex mutex;
  std::condition_variable taken_changed;
  std::uint64_t asked = 0;  // changes queued so far, numbered from 1
  std::uint64_t taken = 0;  // changes the store has answered
  std::uint64_t last_session_change = 0;

  // On the worker: one change, then its bookkeeping.
  void make(const Change& change) {
    bool done = true;
    if (change.text) {
      if (auto saved = store->save(change.slot, *change.text); !saved) {
        done = false;
        log_message("[account] could not save to the Secret Service: " + debug_escaped(saved.error()));
      }
    } else if (auto removed = store->remove(change.slot); !removed) {
      done = false;
      // A pending sign-in left behind is refused by its age.
      if (change.slot == CredentialSlot::session)
        log_message("[account] could not remove the saved session: " + debug_escaped(removed.error()));
    }
    std::lock_guard lock(mutex);
    // The store holds what this run last asked of the session record.
    if (done && marker && change.slot == CredentialSlot::session && change.number == last_session_change) {
      std::error_code ignored;
      std::filesystem::remove(*marker, ignored);
    }
    taken = change.number;
    taken_changed.notify_all();
  }
};

CredentialKeeper::CredentialKeeper(std::shared_ptr<platform::CredentialStore> store,
                                   std::optional<std::filesystem::path> sign_out_marker)
    : shared_(std::make_shared<Shared>()) {
  shared_->store = std::move(store);
  shared_->marker = std::move(sign_out_marker);
  auto started = start_detached_thread("credentials", [shared = shared_] {
    while (auto change = shared->changes.receive()) shared->make(*change);
  });
  if (!started) {
    log_message("[account] sign-ins are kept for this run only: " + started.error());
    shared_->changes.close();
  }
}

CredentialKeeper::~CredentialKeeper() { shared_->changes.close(); }

std::optional<std::string> CredentialKeeper::load(CredentialSlot slot) {
  {
    std::lock_guard lock(shared_->mutex);
    const Known& known = known_[index_of(slot)];
    if (known.set) return known.text;
  }
  return shared_->store->load(slot);
}

std::optional<std::string> CredentialKeeper::load_stored_patiently(CredentialSlot slot) {
  return shared_->store->load_patiently(slot);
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
  const Known& known = known_[index_of(slot)];
  if (known.set && known.text != read) return;
  change(slot, std::nullopt);
}

void CredentialKeeper::change(CredentialSlot slot, std::optional<std::string> text) {
  Shared& shared = *shared_;
  const bool removes_session = slot == CredentialSlot::session && !text;
  known_[index_of(slot)] = {true, text};
  const std::uint64_t number = ++shared.asked;
  if (slot == CredentialSlot::session) shared.last_session_change = number;
  if (removes_session && shared.marker) {
    if (auto marked = write_file_atomically(*shared.marker, ""); !marked)
      log_message("[account] could not note the sign-out: " + debug_escaped(marked.error()));
  }
  if (!shared.changes.send({number, slot, std::move(text)})) shared.taken = number;
}

bool CredentialKeeper::sign_out_unfinished() const {
  std::error_code ignored;
  return shared_->marker && std::filesystem::exists(*shared_->marker, ignored);
}

bool CredentialKeeper::wait_until_stored(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared_->mutex);
  const std::uint64_t asked = shared_->asked;
  return shared_->taken_changed.wait_until(lock, deadline, [&] { return shared_->taken >= asked; });
}

}  // namespace qm
