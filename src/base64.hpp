#pragma once
// Standard base64 (RFC 4648 alphabet, with padding).
#include <string>
#include <string_view>

namespace qm {

std::string base64_encode(std::string_view bytes);
// Appends the encoding to `out` (no copy of a large result).
void append_base64(std::string& out, std::string_view bytes);

}  // namespace qm
