#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace qm::platform {
namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::byte> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        // The kernel's random source does not fail on a working system.
        throw std::runtime_error("getrandom failed");
      }
      done += static_cast<std::size_t>(got);
    }
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom random;
  return random;
}

}  // namespace qm::platform
