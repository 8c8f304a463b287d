/*
 * Gives the program the wall-clock time: one shared SystemClock reads the system clock and derives
 * the local calendar date from it, and unix_seconds turns any Clock's reading into whole seconds
 * since the epoch.
 */
#include "platform/clock.hpp"

#include <ctime>

namespace qm::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }

  LocalDate local_date() const override {
    const std::time_t t = std::chrono::system_clock::to_time_t(now());
    std::tm parts{};
    // tm_year counts from 1900 and tm_mon from 0, so tm_mon 0 becomes month 1.
    localtime_r(&t, &parts);
    return LocalDate{parts.tm_year + 1900, static_cast<unsigned>(parts.tm_mon + 1), static_cast<unsigned>(parts.tm_mday)};
  }
};

}  // namespace

const Clock& system_clock() {
  // A function-local static, made on the first call; callers share it.
  static const SystemClock clock;
  return clock;
}

std::uint64_t unix_seconds(const Clock& clock) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // A time before the epoch gives 0 rather than wrapping around in the unsigned result.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace qm::platform
