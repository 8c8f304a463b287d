#pragma once
// A random source that counts: every byte is the next value of a counter, so
// identifiers drawn in tests are predictable.
#include "platform/random.hpp"

namespace qm::platform::sim {

class CountingRandom final : public RandomSource {
 public:
  void fill(std::span<std::byte> out) override {
    for (auto& b : out) b = static_cast<std::byte>(next_++);
  }

 private:
  unsigned char next_ = 0;
};

}  // namespace qm::platform::sim
