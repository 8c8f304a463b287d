/*
 * Provides the single process-wide SteadyClock, which reads the machine's monotonic clock and
 * waits on a condition variable, and measures whole milliseconds between two of its times.
 */
#include "platform/steady_clock.hpp"

namespace qm::platform {
namespace {

class MachineSteadyClock final : public SteadyClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  bool wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, time_point deadline,
                  const std::function<bool()>& ready) const override {
    return changed.wait_until(lock, deadline, ready);
  }
};

}  // namespace

const SteadyClock& steady_clock() {
  static const MachineSteadyClock clock;
  return clock;
}

std::uint64_t whole_ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  // A `to` at or before `from` gives 0, so the unsigned result never wraps; 1.9 ms truncates to 1.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace qm::platform
