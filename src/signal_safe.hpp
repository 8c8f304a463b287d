#pragma once
// Text for the fatal-signal path. A signal may arrive while the crashing
// thread holds the allocator's lock or a mutex of ours, so this path only
// fills fixed buffers and calls write(2): no allocation, no lock, no stdio.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::signal_safe {

// A line or a report built in a buffer of fixed size; what does not fit is
// cut off.
class Text {
 public:
  Text(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  Text& add(std::string_view text);
  Text& add_number(std::uint64_t value);
  // "2026-03-03 09:05:07Z", as format_utc_timestamp writes it.
  Text& add_utc_timestamp(std::uint64_t unix_seconds);

  std::string_view view() const { return {buffer_, size_}; }
  // The text with a terminating NUL (for paths); cut off if need be.
  const char* c_str();

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// The current time in whole seconds since 1970.
std::uint64_t unix_seconds_now();

}  // namespace qm::signal_safe
