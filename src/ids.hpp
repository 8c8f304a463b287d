#pragma once
// Identifiers of history entries, vocabulary entries and snippets:
// 16 random bytes written as 32 lowercase hexadecimal digits.
#include <cstddef>
#include <span>
#include <string>

#include "platform/random.hpp"

namespace qm {

void append_hex(std::span<const std::byte> bytes, std::string& out);
std::string new_record_id(platform::RandomSource& random = platform::system_random());

}  // namespace qm
