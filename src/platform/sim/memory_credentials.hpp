#pragma once
// A credential store in memory for tests; it can be told to fail, or to
// keep its callers waiting as a locked or stopped keyring does. Like the
// Secret Service, one keyring keeps the records of every sign-in service:
// each store sees those of its own service only.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/credentials.hpp"

namespace qm::platform::sim {

class MemoryCredentialStore final : public CredentialStore {
 public:
  // A new keyring, seen as the built-in service's store.
  MemoryCredentialStore() = default;
  // The same keyring as a copy set up for `service` sees it (empty: the
  // built-in service), as make_secret_service_store takes it.
  std::shared_ptr<MemoryCredentialStore> for_service(std::string service) const {
    return std::shared_ptr<MemoryCredentialStore>(new MemoryCredentialStore(keyring_, std::move(service)));
  }

  std::optional<std::string> load(CredentialSlot slot) override { return read(slot, false).text; }
  StoredRecord load_patiently(CredentialSlot slot, bool ask_to_unlock) override { return read(slot, ask_to_unlock); }
  std::expected<void, std::string> save(CredentialSlot slot, std::string_view text) override {
    std::unique_lock lock(keyring_->mutex);
    ++keyring_->changes_asked;
    keyring_->answering.wait(lock, [&] { return !keyring_->holding; });
    if (keyring_->failing) return std::unexpected(std::string("the store is not available"));
    keyring_->records[key(slot)] = std::string(text);
    return {};
  }
  std::expected<void, std::string> remove(CredentialSlot slot) override {
    std::unique_lock lock(keyring_->mutex);
    ++keyring_->changes_asked;
    keyring_->answering.wait(lock, [&] { return !keyring_->holding; });
    if (keyring_->failing) return std::unexpected(std::string("the store is not available"));
    if (keyring_->locked && keyring_->records.contains(key(slot)))
      return std::unexpected(std::string("the keyring is locked"));
    keyring_->records.erase(key(slot));
    return {};
  }

  // Test side: this service's records; the keyring's state.
  std::optional<std::string> record(CredentialSlot slot) const {
    std::lock_guard lock(keyring_->mutex);
    auto it = keyring_->records.find(key(slot));
    if (it == keyring_->records.end()) return std::nullopt;
    return it->second;
  }
  void put(CredentialSlot slot, std::string text) {
    std::lock_guard lock(keyring_->mutex);
    keyring_->records[key(slot)] = std::move(text);
  }
  void set_failing(bool failing) {
    std::lock_guard lock(keyring_->mutex);
    keyring_->failing = failing;
  }
  // While held, the store answers nobody, as a stopped keyring: a load
  // then answers with what it read, a change is made when it answers.
  void hold_answers(bool hold) {
    std::lock_guard lock(keyring_->mutex);
    keyring_->holding = hold;
    keyring_->answering.notify_all();
  }
  // While locked, a record is there but cannot be read or removed, as in a
  // locked keyring; it can still be replaced.
  void set_locked(bool locked) {
    std::lock_guard lock(keyring_->mutex);
    keyring_->locked = locked;
  }
  // The reads that asked the keyring to unlock a locked record.
  int unlock_requests() const {
    std::lock_guard lock(keyring_->mutex);
    return keyring_->unlock_requests;
  }
  int loads() const {
    std::lock_guard lock(keyring_->mutex);
    return keyring_->loads;
  }
  // Saves and removals asked so far, answered or not.
  int changes_asked() const {
    std::lock_guard lock(keyring_->mutex);
    return keyring_->changes_asked;
  }

 private:
  struct Keyring {
    std::mutex mutex;
    std::map<std::pair<std::string, CredentialSlot>, std::string> records;  // by service and slot
    bool failing = false;
    bool holding = false;
    bool locked = false;
    std::condition_variable answering;
    int loads = 0;
    int unlock_requests = 0;
    int changes_asked = 0;
  };

  MemoryCredentialStore(std::shared_ptr<Keyring> keyring, std::string service)
      : keyring_(std::move(keyring)), service_(std::move(service)) {}
  std::pair<std::string, CredentialSlot> key(CredentialSlot slot) const { return {service_, slot}; }

  StoredRecord read(CredentialSlot slot, bool ask_to_unlock) {
    std::unique_lock lock(keyring_->mutex);
    ++keyring_->loads;
    StoredRecord found;
    if (auto it = keyring_->records.find(key(slot)); it != keyring_->records.end()) {
      if (keyring_->locked) {
        found.state = StoredRecord::State::locked;
        if (ask_to_unlock) ++keyring_->unlock_requests;
      } else {
        found = {StoredRecord::State::found, it->second};
      }
    }
    // The answer, as read now, arrives once the store answers again.
    keyring_->answering.wait(lock, [&] { return !keyring_->holding; });
    return found;
  }

  std::shared_ptr<Keyring> keyring_ = std::make_shared<Keyring>();
  std::string service_;
};

}  // namespace qm::platform::sim
