#pragma once
// A credential store in memory for tests; it can be told to fail.
#include <map>
#include <mutex>

#include "platform/credentials.hpp"

namespace qm::platform::sim {

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> load(CredentialSlot slot) override {
    std::lock_guard lock(mutex_);
    ++loads_;
    auto it = records_.find(slot);
    if (it == records_.end()) return std::nullopt;
    return it->second;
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
  int loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<CredentialSlot, std::string> records_;
  bool failing_ = false;
  int loads_ = 0;
};

}  // namespace qm::platform::sim
