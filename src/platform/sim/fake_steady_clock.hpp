#pragma once
// A monotonic clock that tests move by hand. Waiters notice a move within a
// millisecond of real time, so a 120 s timeout passes as soon as the test
// advances the clock past it.
#include <atomic>

#include "platform/steady_clock.hpp"

namespace qm::platform::sim {

class FakeSteadyClock final : public SteadyClock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(nanos_.load())); }

  bool wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, time_point deadline,
                  const std::function<bool()>& ready) const override {
    while (!ready()) {
      if (now() >= deadline) return false;
      changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }

  void advance(std::chrono::nanoseconds step) { nanos_ += step.count(); }

 private:
  // Starts well after the epoch so that "a moment before now" exists.
  std::atomic<std::int64_t> nanos_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

}  // namespace qm::platform::sim
