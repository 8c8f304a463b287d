#pragma once
// Signatures of update packages in the minisign format: a public key file
// ("untrusted comment: …" then the base64 of "Ed" + key id + Ed25519 key)
// and a signature file (untrusted comment, the base64 of "ED" + key id + the
// Ed25519 signature of the file's BLAKE2b-512 hash, "trusted comment: …",
// and the global signature over the signature and the trusted comment).
// Only the prehashed algorithm is accepted, so a package is hashed as it
// streams and never needs to sit in memory whole.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qm {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the two-line public key file.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// Reads the base64 of a public key file, as the build setting carries it.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key_base64(std::string_view base64);
// Reads the four-line signature file.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// The key id as minisign shows it: upper-case hex, no leading zeros.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Whether the signature names `key` by its key id: known before a byte of
// the file has arrived. Errors are sentences.
std::expected<void, std::string> check_minisign_key_id(const MinisignPublicKey& key,
                                                       const MinisignSignature& signature);

// Checks a file's signature while its bytes arrive: feed every piece to
// update(), then finish() checks the key id, the signature of the hash and
// the global signature. Errors are sentences.
class MinisignVerifier {
 public:
  MinisignVerifier(MinisignPublicKey key, MinisignSignature signature);
  ~MinisignVerifier();
  MinisignVerifier(const MinisignVerifier&) = delete;
  MinisignVerifier& operator=(const MinisignVerifier&) = delete;

  void update(std::string_view bytes);
  std::expected<void, std::string> finish();

 private:
  struct Hash;
  MinisignPublicKey key_;
  MinisignSignature signature_;
  std::unique_ptr<Hash> hash_;
};

// Reads the file in pieces and checks it.
std::expected<void, std::string> verify_minisign_file(const std::filesystem::path& file, const MinisignPublicKey& key,
                                                      const MinisignSignature& signature);

}  // namespace qm
