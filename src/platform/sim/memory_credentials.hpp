#pragma once
// A credential store in memory for tests; it can be told to fail, or to
// keep its readers waiting as a locked keyring does.
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/credentials.hpp"

namespace qm::platform::sim {

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> load(CredentialSlot slot) override {
    std::unique_lock lock(mutex_);
    ++loads_;
    std::optional<std::string> found;
    if (auto it = records_.find(slot); it != records_.end()) found = it->second;
    // The answer, as read now, arrives once the loads are let go.
    answering_.wait(lock, [&] { return !holding_loads_; });
    return found;
  }
  std::expected<void, std::string> save(CredentialSlot slot, std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (failing_) return std::unexpected(std::string("the store is not available"));
    records_[slot] = std::string(text);
    return {};
  }
  std::expected<void, std::string> remove(CredentialSlot slot) override {
    std::lock_guard lock(mutex_);
    if (failing_) return std::unexpected(std::string("the store is not available"));
    records_.erase(slot);
    return {};
  }

  // Test side.
  std::optional<std::string> record(CredentialSlot slot) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(slot);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  void put(CredentialSlot slot, std::string text) {
    std::lock_guard lock(mutex_);
    records_[slot] = std::move(text);
  }
  void set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  // While held, every load waits before it answers with what it read.
  void hold_loads(bool hold) {
    std::lock_guard lock(mutex_);
    holding_loads_ = hold;
    answering_.notify_all();
  }
  int loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<CredentialSlot, std::string> records_;
  bool failing_ = false;
  bool holding_loads_ = false;
  std::condition_variable answering_;
  int loads_ = 0;
};

}  // namespace qm::platform::sim
