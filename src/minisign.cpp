/*
 * Reads minisign public key and signature files and checks a file against them with libsodium. The
 * parsers split the text into lines, base64-decode the payload lines and check their lengths and
 * algorithm bytes before copying fixed-offset fields into the structs. MinisignVerifier then takes
 * the file's bytes piece by piece into a BLAKE2b-512 state. Its finish() checks the key id, then
 * the Ed25519 signature of the digest, then the global signature over the signature and the
 * trusted comment. Every libsodium call relies on sodium_ready() having run sodium_init once.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <vector>

namespace qm {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Caps the two comment lines of a signature file; the key parser does not apply it.
constexpr std::size_t kMaxLine = 8192;

bool sodium_ready() {
  // A function-local static runs sodium_init once, even with several threads. sodium_init returns
  // 1 when already started, so ">= 0" accepts that case too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a small text file, each without its line end ("\n" or "\r\n").
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text, std::string_view what) {
  if (!sodium_ready()) return std::unexpected("The signature library could not be started.");
  // An empty line decodes to nothing, and the length checks refuse it;
  // libsodium must not be handed the empty buffers.
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Base64 decodes to at most three quarters of its length, so the input's size is always room
  // enough.
  std::vector<std::uint8_t> bytes(text.size());
  std::size_t length = 0;
  // No characters are passed as ignorable, so any space or stray character inside the line fails
  // the decode.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected(fmt::format("The {} is not valid base64.", what));
  bytes.resize(length);
  return bytes;
}

}  // namespace

struct MinisignVerifier::Hash {
  crypto_generichash_state state;
};

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::string text;
  // Reads the bytes from last to first. With key_id[0] = 0x0A and every other byte zero, this
  // gives "000000000000000A", which becomes "A".
  for (std::size_t i = key_id.size(); i-- > 0;) text += fmt::format("{:02X}", key_id[i]);
  // The min keeps at least the last digit when find_first_not_of finds none.
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
  return text.substr(first);
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected("The update key is not a minisign public key.");
  auto bytes = decode_base64(lines[1], "update key");
  if (!bytes) return std::unexpected(bytes.error());
  // 42 bytes = 2 algorithm bytes + 8 key id bytes + 32 key bytes, hence the offsets 2 and 10
  // below.
  if (bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected("The update key is not an Ed25519 minisign key.");
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key_base64(std::string_view base64) {
  auto file = decode_base64(base64, "update key");
  if (!file) return std::unexpected(file.error());
  // The setting holds the whole two-line file in base64, so the text is decoded here and its
  // second line is decoded again.
  return parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix) ||
      lines[0].size() > kMaxLine || lines[2].size() > kMaxLine)
    return std::unexpected("The signature is not a minisign signature.");
  auto signature_bytes = decode_base64(lines[1], "signature");
  if (!signature_bytes) return std::unexpected(signature_bytes.error());
  // 74 bytes = 2 algorithm bytes + 8 key id bytes + 64 signature bytes. 'E' and 'D' are tested
  // apart so a legacy "Ed" signature gets its own sentence.
  if (signature_bytes->size() != 74 || (*signature_bytes)[0] != 'E')
    return std::unexpected("The signature is not an Ed25519 minisign signature.");
  if ((*signature_bytes)[1] != 'D')
    return std::unexpected("The signature does not use the prehashed algorithm (sign with a current minisign).");
  auto global = decode_base64(lines[3], "global signature");
  if (!global) return std::unexpected(global.error());
  if (global->size() != 64) return std::unexpected("The global signature has the wrong length.");
  MinisignSignature signature;
  std::copy_n(signature_bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(signature_bytes->begin() + 10, 64, signature.signature.begin());
  // Stored without the prefix: these are exactly the bytes the global signature covers after the
  // signature.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

std::expected<void, std::string> check_minisign_key_id(const MinisignPublicKey& key,
                                                       const MinisignSignature& signature) {
  if (signature.key_id == key.key_id) return {};
  return std::unexpected(fmt::format("The package is signed with the key {}, not with the update key {}.",
                                     minisign_key_id_text(signature.key_id), minisign_key_id_text(key.key_id)));
}

MinisignVerifier::MinisignVerifier(MinisignPublicKey key, MinisignSignature signature)
    : key_(key), signature_(std::move(signature)), hash_(std::make_unique<Hash>()) {
  (void)sodium_ready();
  // No key, 64-byte output: BLAKE2b-512, the hash the prehashed "ED" signature is made over.
  crypto_generichash_init(&hash_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

MinisignVerifier::~MinisignVerifier() = default;

void MinisignVerifier::update(std::string_view bytes) {
  crypto_generichash_update(&hash_->state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::expected<void, std::string> MinisignVerifier::finish() {
  if (!sodium_ready()) return std::unexpected("The signature library could not be started.");
  // Checked first, so a package signed by another key names both ids instead of reporting a bare
  // mismatch.
  if (auto named = check_minisign_key_id(key_, signature_); !named) return named;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  // Final consumes the hash state, so finish() is meant to run once per verifier.
  crypto_generichash_final(&hash_->state, digest.data(), digest.size());
  if (crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(), key_.key.data()) != 0)
    return std::unexpected("The package does not match its signature.");
  // Signature bytes followed by the trusted comment, the message the global signature signs.
  std::vector<unsigned char> signed_comment(signature_.signature.begin(), signature_.signature.end());
  signed_comment.insert(signed_comment.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
  if (crypto_sign_verify_detached(signature_.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key_.key.data()) != 0)
    return std::unexpected("The signature's trusted comment does not match its global signature.");
  return {};
}

std::expected<void, std::string> verify_minisign_file(const std::filesystem::path& file, const MinisignPublicKey& key,
                                                      const MinisignSignature& signature) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("The package could not be read.");
  MinisignVerifier verifier(key, signature);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last, short read sets the fail state, but gcount still reports its bytes, so the tail is
    // hashed before the loop ends.
    verifier.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // bad() separates a read error from the end of the file, which also stops the loop.
  if (in.bad()) return std::unexpected("The package could not be read.");
  return verifier.finish();
}

}  // namespace qm
