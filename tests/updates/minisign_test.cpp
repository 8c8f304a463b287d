// Package signatures against keys and signatures that minisign itself makes.
#include <gtest/gtest.h>

#include <fstream>

#include "minisign.hpp"
#include "updates/package_support.hpp"

namespace qm {
namespace {

using test::KeyPair;

// Each test gets two fresh key pairs and a 300,003-byte package. `dir` is declared first, so it
// exists before the key pairs are made inside it, and `package` is set before the constructor body
// writes to it.
class MinisignTest : public ::testing::Test {
 protected:
  MinisignTest() : key(test::make_key_pair(dir / "ours")), other(test::make_key_pair(dir / "theirs")) {
    std::ofstream(package, std::ios::binary) << std::string(300'000, 'q') << "end";
  }

  // Parses the trusted key, then the signature, then verifies the package. The first step that
  // fails supplies the error, so a test can tell which step refused.
  std::expected<void, std::string> verify(const KeyPair& trusted, const std::string& signature_text) {
    auto public_key = parse_minisign_public_key(trusted.public_text);
    if (!public_key) return std::unexpected(public_key.error());
    auto signature = parse_minisign_signature(signature_text);
    if (!signature) return std::unexpected(signature.error());
    return verify_minisign_file(package, *public_key, *signature);
  }

  test::TempDir dir;
  KeyPair key, other;
  std::filesystem::path package = dir / "package.tar.gz";
};

TEST_F(MinisignTest, ReadsTheKeyAsTheBuildSettingCarriesItWithTheKeyIdMinisignShows) {
  auto from_base64 = parse_minisign_public_key_base64(key.public_base64);
  ASSERT_TRUE(from_base64) << from_base64.error();
  EXPECT_EQ(key.public_base64.size(), 152u);
  const std::string comment = key.public_text.substr(0, key.public_text.find('\n'));
  // The public key file's first line must name the key id that the parsed base64 key carries, as
  // minisign prints it.
  EXPECT_EQ(comment, "untrusted comment: minisign public key " + minisign_key_id_text(from_base64->key_id));
  EXPECT_EQ(from_base64->key, parse_minisign_public_key(key.public_text)->key);
}

TEST_F(MinisignTest, AcceptsTheSignedFileStreamedInAnyPieces) {
  const std::string signature = test::sign_file(key, package);
  EXPECT_TRUE(verify(key, signature));

  MinisignVerifier verifier(*parse_minisign_public_key(key.public_text), *parse_minisign_signature(signature));
  const std::string bytes = test::read_file(package);
  // With 7777-byte pieces, 300,003 bytes give 38 full pieces plus a last piece of 4,477 bytes.
  // substr clamps that last piece, and the verifier must still accept the result.
  for (std::size_t at = 0; at < bytes.size(); at += 7777) verifier.update(std::string_view(bytes).substr(at, 7777));
  EXPECT_TRUE(verifier.finish());
}

TEST_F(MinisignTest, RefusesAChangedByteAnotherKeyAndAChangedTrustedComment) {
  const std::string signature = test::sign_file(key, package);

  std::string changed_comment = signature;
  // sign_file's default trusted comment contains "0.1.2". Changing it breaks the global signature,
  // which covers the trusted comment.
  changed_comment.replace(changed_comment.find("0.1.2"), 5, "9.9.9");
  EXPECT_EQ(verify(key, changed_comment).error(), "The signature's trusted comment does not match its global signature.");

  const std::string by_other = test::sign_file(other, package);
  const auto refused = verify(key, by_other);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not with the update key"), std::string::npos) << refused.error();

  {
    // Opening with in|out changes one byte at offset 150,000 without truncating the file. The
    // closing brace flushes that byte before verification reads the file.
    std::fstream file(package, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(150'000);
    file.put('Q');
  }
  EXPECT_EQ(verify(key, signature).error(), "The package does not match its signature.");
}

TEST_F(MinisignTest, RefusesMalformedKeysAndSignatures) {
  const std::string signature = test::sign_file(key, package);
  // The cases are an empty text, a text with only the untrusted comment, a text cut before the
  // trusted comment, and a text whose signature line is not base64.
  const std::vector<std::string> bad_signatures = {
      "",
      "untrusted comment: x\n",
      signature.substr(0, signature.rfind("trusted comment")),
      "untrusted comment: x\n!!!!\ntrusted comment: y\nAAAA\n",
  };
  for (const std::string& text : bad_signatures) EXPECT_FALSE(parse_minisign_signature(text)) << text;

  // The legacy algorithm hashes nothing first: refused.
  test::run_command("minisign -S -l -s '" + key.secret_file.string() + "' -m '" + package.string() +
                    "' > /dev/null 2>&1");
  const auto legacy = parse_minisign_signature(test::read_file(package.string() + ".minisig"));
  ASSERT_FALSE(legacy);
  EXPECT_NE(legacy.error().find("prehashed"), std::string::npos);

  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nAAAA\n"));
  EXPECT_FALSE(parse_minisign_public_key(key.public_text.substr(key.public_text.find('\n') + 1)));
  EXPECT_FALSE(parse_minisign_public_key_base64("not base64!"));

  // Empty base64 lines: refused by their length, with the usual sentences.
  const std::string signature_lines = signature.substr(0, signature.find('\n') + 1) + "\n" +
                                      signature.substr(signature.find("\ntrusted comment") + 1);
  const std::string global_line = signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1) + "\n";
  EXPECT_EQ(parse_minisign_signature(signature_lines).error(), "The signature is not an Ed25519 minisign signature.");
  EXPECT_EQ(parse_minisign_signature(global_line).error(), "The global signature has the wrong length.");
  EXPECT_EQ(parse_minisign_public_key("untrusted comment: x\n\n").error(),
            "The update key is not an Ed25519 minisign key.");
  EXPECT_EQ(parse_minisign_public_key_base64("").error(), "The update key is not a minisign public key.");
}

}  // namespace
}  // namespace qm
