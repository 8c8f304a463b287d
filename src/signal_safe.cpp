/*
 * Formats numbers, times and text into fixed buffers owned by the caller, and reads the wall
 * clock, using no heap and no locks. Text appends byte by byte and silently stops at capacity
 * minus one, so c_str can always place its NUL. add_number and add_utc_timestamp are built on add,
 * so they cut off the same way.
 */
#include "signal_safe.hpp"

#include <time.h>

namespace qm::signal_safe {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Worked example: days 0 gives era 4, day_of_era 135080, year_of_era 369, day_of_year 306 and
  // shifted_month 10. That yields day 1, month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  // Rounds toward minus infinity, so days before the era start still get a non-negative
  // day_of_era.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

Text& Text::add(std::string_view text) {
  for (char c : text) {
    if (size_ + 1 >= capacity_) break;  // one byte stays for c_str's NUL
    buffer_[size_++] = c;
  }
  return *this;
}

Text& Text::add_number(std::uint64_t value) {
  // Twenty digits hold the largest uint64. The do-while makes 0 print as "0", and digits come out
  // lowest first, so they are added back in reverse.
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) add(std::string_view(&digits[--count], 1));
  return *this;
}

Text& Text::add_utc_timestamp(std::uint64_t unix_seconds) {
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(static_cast<std::int64_t>(unix_seconds / 86400), year, month, day);
  const std::uint64_t second_of_day = unix_seconds % 86400;
  // Pads to two digits; the year gets no padding. Example: 3723 seconds gives "1970-01-01
  // 01:02:03Z".
  const auto two = [this](std::uint64_t value) {
    if (value < 10) add("0");
    add_number(value);
  };
  add_number(static_cast<std::uint64_t>(year));
  add("-");
  two(month);
  add("-");
  two(day);
  add(" ");
  two(second_of_day / 3600);
  add(":");
  two(second_of_day / 60 % 60);
  add(":");
  two(second_of_day % 60);
  return add("Z");
}

const char* Text::c_str() {
  if (capacity_ == 0) return "";
  buffer_[size_] = '\0';
  return buffer_;
}

std::uint64_t unix_seconds_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A time before 1970 is clamped to 0 because the result is unsigned.
  return now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_sec);
}

}  // namespace qm::signal_safe
