// Build step: turns the built front end (dist/) into a C++ source holding
// every file compressed with Brotli, sorted by path, and the SHA-256 hash of
// every script module as a content-security-policy source.
//
//   embed_frontend <dist folder> <output .cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& plain) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
  // Base64 of the 32-byte digest is 44 characters (11 groups of 4) plus a terminating NUL, so 64
  // bytes suffice; the returned length excludes the NUL.
  unsigned char encoded[64];
  const int length = EVP_EncodeBlock(encoded, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: embed_frontend <dist folder> <output .cpp>\n", stderr);
    return 2;
  }
  // Exit codes: 2 for a wrong argument count, 1 when dist has no index.html, 0 on success.
  const fs::path dist = argv[1];
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    // Only regular files are kept, each as a path rooted at "/" with forward slashes, so
    // dist/assets/app.js becomes "/assets/app.js".
    if (entry.is_regular_file()) paths.push_back("/" + fs::relative(entry.path(), dist).generic_string());
  }
  // Sorting fixes both the kFile numbering and the text order, so identical input gives identical
  // output, which the unchanged-file check below relies on.
  std::sort(paths.begin(), paths.end());
  if (std::find(paths.begin(), paths.end(), "/index.html") == paths.end()) {
    std::fprintf(stderr, "embed_frontend: %s has no index.html\n", dist.c_str());
    return 1;
  }

  std::ostringstream out;
  out << "// Generated from dist/ by tools/embed_frontend.cpp at build time.\n"
         "#include \"frontend.hpp\"\n\nnamespace qm {\nnamespace {\n\n";
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // substr(1) drops the leading slash; joining dist with an absolute "/x" would discard dist.
    const std::string plain = read_file(dist / paths[i].substr(1));
    // The hash is taken over the uncompressed bytes, before Brotli, for every path ending in
    // ".js".
    if (paths[i].ends_with(".js")) hashes.push_back(script_hash(plain));
    const std::string packed = compress(plain);
    out << "// " << paths[i] << ": " << plain.size() << " bytes\n";
    out << "constexpr unsigned char kFile" << i << "[] = {";
    for (std::size_t b = 0; b < packed.size(); ++b) {
      // A line break every 24 bytes keeps the generated array readable.
      if (b % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
    }
    out << "\n};\n\n";
  }
  // Hashes are ordered by their text, not by file path.
  std::sort(hashes.begin(), hashes.end());
  out << "}  // namespace\n\nconst AssetTable& embedded_frontend() {\n  static const AssetTable table(\n      {\n";
  for (std::size_t i = 0; i < paths.size(); ++i)
    out << "          {\"" << paths[i] << "\", {kFile" << i << ", sizeof kFile" << i << "}},\n";
  out << "      },\n      {\n";
  for (const auto& hash : hashes) out << "          \"" << hash << "\",\n";
  // Both pages are listed with an empty set of inline-script hashes.
  out << "      },\n      // Neither page holds an inline script.\n"
         "      {{\"/index.html\", {}}, {\"/pill.html\", {}}});\n  return table;\n}\n\n}  // namespace qm\n";

  const fs::path target = argv[2];
  const std::string text = out.str();
  // Leaves an unchanged file alone so that nothing recompiles needlessly.
  if (fs::exists(target) && read_file(target) == text) return 0;
  // Missing parent folders of the output are created before it is written.
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << text;
  return 0;
}
