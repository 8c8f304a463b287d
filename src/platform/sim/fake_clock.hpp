/*
 * A settable clock for tests: now() turns a whole-second counter into a time point, and
 * local_date() returns a date kept apart from it.
 */
#pragma once
// A clock that tests set by hand.
#include <atomic>

#include "platform/clock.hpp"

namespace qm::platform::sim {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t unix_seconds = 1'773'000'000, LocalDate date = {2026, 3, 8})
      : seconds_(unix_seconds), date_(date) {}

  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_.load()));
  }
  LocalDate local_date() const override { return date_; }

  void set_unix_seconds(std::int64_t seconds) { seconds_ = seconds; }
  void advance(std::int64_t seconds) { seconds_ += seconds; }
  void set_local_date(LocalDate date) { date_ = date; }

 private:
  // Atomic, so a test thread can advance it while another thread reads now().
  std::atomic<std::int64_t> seconds_;
  LocalDate date_;
};

}  // namespace qm::platform::sim
