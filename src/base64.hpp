#pragma once
// Base64 of RFC 4648: the standard alphabet with padding, and the URL-safe one.
#include <string>
#include <string_view>

namespace qm {

std::string base64_encode(std::string_view bytes);
// The URL-safe alphabet ("-", "_"), without padding.
std::string base64url_encode(std::string_view bytes);
// Appends the encoding to `out` (no copy of a large result).
void append_base64(std::string& out, std::string_view bytes);

}  // namespace qm
