#pragma once
// Monotonic time for timeouts and durations. Waits go through the clock so
// that tests can drive a simulated clock and never sleep through a timeout.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qm::platform {

class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~SteadyClock() = default;
  virtual time_point now() const = 0;
  // Waits on `changed` (with `lock` held, as std::condition_variable does)
  // until `ready()` holds or this clock reaches `deadline`; returns ready().
  virtual bool wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                          time_point deadline, const std::function<bool()>& ready) const = 0;
};

// The machine's monotonic clock.
const SteadyClock& steady_clock();

// Whole milliseconds from `from` to `to`; 0 when `to` is earlier.
std::uint64_t whole_ms_between(SteadyClock::time_point from, SteadyClock::time_point to);

}  // namespace qm::platform
