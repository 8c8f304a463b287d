#pragma once
// The system's cryptographic random source (getrandom on Linux).
#include <cstddef>
#include <span>

namespace qm::platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::byte> out) = 0;
};

RandomSource& system_random();

}  // namespace qm::platform
