/*
 * Checks the embedded frontend asset table against the dist directory on disk, the script hashes
 * it derives, the content security policy attached to served pages, and how request paths resolve
 * to rows. The first tests use the shared embedded_frontend() table and read dist for reference
 * bytes. The ServeFrontendPath fixture builds its own small AssetTable from Brotli-packed strings,
 * so fallbacks and decode failures can be tested without the real build output.
 */
#include "frontend.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace qm {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = fs::path(QM_SOURCE_DIR) / "dist";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[64];
  int length = EVP_EncodeBlock(encoded, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'";
}

TEST(EmbeddedFrontend, EveryFileOfDistDecompressesByteIdentical) {
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(kDist))
    if (entry.is_regular_file()) on_disk.insert("/" + fs::relative(entry.path(), kDist).generic_string());
  std::set<std::string> embedded;
  for (const auto& row : embedded_frontend().rows()) {
    embedded.insert(std::string(row.path));
    auto plain = embedded_frontend().get(row.path);
    ASSERT_TRUE(plain) << row.path;
    // substr(1) drops the leading slash, because joining an absolute path would replace kDist
    // instead of appending to it.
    EXPECT_EQ(*plain, read_file(kDist / std::string(row.path.substr(1)))) << row.path;
  }
  EXPECT_EQ(embedded, on_disk);
  // Two pages, six script modules, two style sheets, two fonts.
  EXPECT_EQ(embedded.size(), 12u);
  EXPECT_TRUE(embedded.contains("/index.html"));
  EXPECT_TRUE(embedded.contains("/pill.html"));
}

TEST(EmbeddedFrontend, ScriptHashesAreTheSortedHashesOfTheModules) {
  std::vector<std::string> expected;
  for (const auto& row : embedded_frontend().rows())
    if (row.path.ends_with(".js")) expected.push_back(sha256_source(read_file(kDist / std::string(row.path.substr(1)))));
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 6u);
  // Every module's hash is expected for pill.html, and the list must be sorted.
  EXPECT_EQ(embedded_frontend().script_hashes_for("/pill.html"), expected);
  // 32 digest bytes base64-encode to 44 characters; with the 8 of 'sha256- and the closing quote
  // that makes 53.
  EXPECT_EQ(expected.front().size(), 53u);
}

TEST(EmbeddedFrontend, PagesCarryTheMergedPolicy) {
  const auto hashes = embedded_frontend().script_hashes_for("/index.html");
  std::string script_src = "script-src 'self'";
  for (const auto& hash : hashes) script_src += " " + hash;
  const std::string expected =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' data:; " + script_src;
  for (const char* page : {"/index.html", "/pill.html"}) {
    auto file = serve_frontend_path(embedded_frontend(), kContentSecurityPolicy, page);
    EXPECT_EQ(file.path, page);
    EXPECT_EQ(file.content_type, "text/html");
    EXPECT_EQ(file.content_security_policy, expected) << page;
  }
}

TEST(PageSecurityPolicy, AddsSelfAndHashesToScriptSourcesOnly) {
  const std::vector<std::string> hashes{"'sha256-a'", "'sha256-b'"};
  // With no script-src directive, one is appended after a '; ' separator.
  EXPECT_EQ(page_security_policy("default-src 'self'", hashes), "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
  // Whitespace around directives is trimmed, script-src keeps its place, and a hash already listed
  // is not repeated.
  EXPECT_EQ(page_security_policy(" script-src 'self' 'sha256-a' ;style-src 'self'", hashes),
            "script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self'");
  // 'self' is added even when the hash list is empty, after the directive's existing sources.
  EXPECT_EQ(page_security_policy("script-src https://x", {}), "script-src https://x 'self'");
}

// A small table of its own, with one row whose bytes are not Brotli.
class ServeFrontendPath : public ::testing::Test {
 protected:
  static std::vector<unsigned char> packed(std::string_view plain) {
    // Sized from BrotliEncoderMaxCompressedSize plus slack. size goes in as the capacity and comes
    // back as the bytes written, which resize keeps.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data());
    out.resize(size);
    return out;
  }

  std::vector<unsigned char> index_ = packed("main page"), pill_ = packed("pill page"), guide_ = packed("guide"),
                             script_ = packed("export {}"), broken_{1, 2, 3, 4};
  // Rows, then hashes shared by every page, then extra hashes per page; pill.html's policy is
  // expected to list 'sha256-x' before 'sha256-inline'.
  AssetTable table_{{{"/index.html", index_},
                     {"/pill.html", pill_},
                     {"/guide/index.html", guide_},
                     {"/assets/a b.js", script_},
                     {"/broken.html", broken_}},
                    {"'sha256-x'"},
                    {{"/pill.html", {"'sha256-inline'"}}}};
};

TEST_F(ServeFrontendPath, ResolvesWithTheFallbacksInOrder) {
  // Each pair is a raw request and the row expected to serve it. Percent escapes are decoded, a
  // trailing slash or missing .html is tolerated, and directories map to their index.html.
  // Anything unmatched, a case mismatch included, falls back to /index.html.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index", "/index.html"},
      {"/pill", "/pill.html"},
      {"/pill.html/", "/pill.html"},
      {"/%70ill.html", "/pill.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/assets/a%20b.js", "/assets/a b.js"},
      {"/Index.html", "/index.html"},  // by the last fallback, not by case
      {"/PILL.html", "/index.html"},
      {"/no/such/file.js", "/index.html"},
      {"/broken.html", "/index.html"},  // undecodable bytes count as missing
  };
  for (const auto& [request, row] : cases) EXPECT_EQ(serve_frontend_path(table_, kContentSecurityPolicy, request).path, row) << request;
  // Direct lookups confirm the fallbacks: get matches case exactly and returns nothing for bytes
  // that fail to decompress.
  EXPECT_FALSE(table_.get("/Index.html"));
  EXPECT_FALSE(table_.get("/broken.html"));
}

TEST_F(ServeFrontendPath, SendsContentTypesAndThePolicyWithPagesOnly) {
  auto script = serve_frontend_path(table_, kContentSecurityPolicy, "/assets/a%20b.js");
  EXPECT_EQ(script.bytes, "export {}");
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_FALSE(script.content_security_policy);
  auto pill = serve_frontend_path(table_, "default-src 'none'", "/pill.html");
  EXPECT_EQ(pill.bytes, "pill page");
  // The policy passed in replaces kContentSecurityPolicy as the base, and shared hashes come
  // before the page's own.
  EXPECT_EQ(pill.content_security_policy, "default-src 'none'; script-src 'self' 'sha256-x' 'sha256-inline'");
}

}  // namespace
}  // namespace qm
