#pragma once
// Time as the program reads it. Everything that depends on the wall clock or
// the local date takes a Clock so tests can set the time.
#include <chrono>
#include <cstdint>

namespace qm::platform {

struct LocalDate {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Today's date in the user's time zone.
  virtual LocalDate local_date() const = 0;
};

// The real clock of this machine.
const Clock& system_clock();

// Whole seconds since 1970-01-01 00:00 UTC; 0 when the clock reads earlier.
std::uint64_t unix_seconds(const Clock& clock = system_clock());

}  // namespace qm::platform
