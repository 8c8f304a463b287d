#pragma once
// The embedded front end: every file of dist/ stored Brotli-compressed in
// the program, the SHA-256 hashes of its script modules, and how the pages'
// requests and their content security policy are answered from it. Nothing
// of the front end is ever read from or written to disk.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct AssetRow {
  std::string_view path;  // "/index.html", "/assets/core-<tag>.js"
  std::span<const unsigned char> compressed;
};

class AssetTable {
 public:
  AssetTable(std::vector<AssetRow> rows, std::vector<std::string> script_hashes,
             std::map<std::string, std::vector<std::string>, std::less<>> page_hashes);

  // The plain bytes of the row with exactly this path; none when no row has
  // it or its bytes do not decompress. Decompressed anew on every call.
  std::optional<std::string> get(std::string_view path) const;
  const std::vector<AssetRow>& rows() const { return rows_; }
  // The script hashes, sorted, then the page's own ones.
  std::vector<std::string> script_hashes_for(std::string_view page) const;

 private:
  std::vector<AssetRow> rows_;
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// The front end built into this program.
const AssetTable& embedded_frontend();

// The policy every page is served under, before the script hashes are added.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' data:";

struct ServedFile {
  std::string path;  // the row that answered
  std::string bytes;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // pages only
};

// Answers a request path of our own origin: drops one trailing "/", decodes
// percent escapes, then tries the path, the path with ".html", the path with
// "/index.html", and last the main page. Pages carry `policy` with their
// script hashes added.
ServedFile serve_frontend_path(const AssetTable& table, std::string_view policy, std::string_view request_path);

// `policy` with "'self'" and the page's script hashes added to script-src.
std::string page_security_policy(std::string_view policy, const std::vector<std::string>& script_hashes);

}  // namespace qm
