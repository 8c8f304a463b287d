#include "base64.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace qm {

void append_base64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // One byte more for the NUL that EVP_EncodeBlock writes after its output;
  // the new room is written once, never cleared first.
  out.resize_and_overwrite(start + (bytes.size() + 2) / 3 * 4 + 1, [&](char* data, std::size_t) {
    // EVP_EncodeBlock takes an int length: encode in pieces of whole 3-byte groups.
    constexpr std::size_t kPiece = 3 * (1u << 28);
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      const std::size_t length = std::min(kPiece, bytes.size() - at);
      written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(data + start + written),
                                                          reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                          static_cast<int>(length)));
    }
    return start + written;
  });
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (out.ends_with('=')) out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

}  // namespace qm
