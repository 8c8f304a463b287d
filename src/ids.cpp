/*
 * Writes bytes as lowercase hex and makes record ids from 16 random bytes, which gives 32 digits.
 */
#include "ids.hpp"

#include <array>

namespace qm {

void append_hex(std::span<const std::byte> bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    // The high nibble comes first, so byte 0x3A becomes "3a".
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 0xF]);
  }
}

std::string new_record_id(platform::RandomSource& random) {
  std::array<std::byte, 16> bytes{};
  random.fill(bytes);
  std::string id;
  append_hex(bytes, id);
  return id;
}

}  // namespace qm
