#pragma once
// A credential store in memory for tests; it can be told to fail, or to
// keep its callers waiting as a locked or stopped keyring does.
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
    // The answer, as read now, arrives once the store answers again.
    answering_.wait(lock, [&] { return !holding_; });
    return found;
  }
  std::expected<void, std::string> save(CredentialSlot slot, std::string_view text) override {
    std::unique_lock lock(mutex_);
    ++changes_asked_;
    answering_.wait(lock, [&] { return !holding_; });
    if (failing_) return std::unexpected(std::string("the store is not available"));
    records_[slot] = std::string(text);
    return {};
  }
  std::expected<void, std::string> remove(CredentialSlot slot) override {
    std::unique_lock lock(mutex_);
    ++changes_asked_;
    answering_.wait(lock, [&] { return !holding_; });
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
  // While held, the store answers nobody, as a stopped keyring: a load
  // then answers with what it read, a change is made when it answers.
  void hold_answers(bool hold) {
    std::lock_guard lock(mutex_);
    holding_ = hold;
    answering_.notify_all();
  }
  int loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  // Saves and removals asked so far, answered or not.
  int changes_asked() const {
    std::lock_guard lock(mutex_);
    return changes_asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<CredentialSlot, std::string> records_;
  bool failing_ = false;
  bool holding_ = false;
  std::condition_variable answering_;
  int loads_ = 0;
  int changes_asked_ = 0;
};

}  // namespace qm::platform::sim
