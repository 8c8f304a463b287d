/*
 * Serves the embedded front end. An AssetTable holds each file's path and Brotli-compressed bytes,
 * plus shared and per-page script hashes. serve_frontend_path turns a request path into candidate
 * row paths, decompresses the first row found, picks a content type from the suffix and, for HTML
 * pages, builds a content security policy. page_security_policy splits the base policy into
 * directives, makes sure script-src holds 'self' and each hash, and joins them again. Nothing is
 * cached: each request decompresses its row anew.
 */
#include "frontend.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <boost/url/pct_string_view.hpp>

namespace qm {
namespace {

// Strips spaces and tabs only. All-blank text gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Passes no output buffer, so the decoder keeps output internally and each piece is taken with
// BrotliDecoderTakeOutput and appended. The loop starts at NEEDS_MORE_OUTPUT so it runs at least
// once, and it stops on any other result.
std::optional<std::string> decompress(std::span<const unsigned char> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = 0;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, nullptr, nullptr);
    std::size_t size = 0;
    const std::uint8_t* piece = BrotliDecoderTakeOutput(state, &size);
    out.append(reinterpret_cast<const char*>(piece), size);
  }
  BrotliDecoderDestroyInstance(state);
  // Truncated input (NEEDS_MORE_INPUT), an error, or bytes left over after a complete stream all
  // give none.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

// The first matching suffix wins, and unknown suffixes get octet-stream. "/a.json" does not end
// with ".js", so it gets application/json.
std::string content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"}, {".css", "text/css"},
      {".ttf", "font/ttf"},     {".woff2", "font/woff2"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".json", "application/json"},
  };
  for (auto [extension, type] : kTypes) {
    if (path.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace

AssetTable::AssetTable(std::vector<AssetRow> rows, std::vector<std::string> script_hashes,
                       std::map<std::string, std::vector<std::string>, std::less<>> page_hashes)
    : rows_(std::move(rows)), script_hashes_(std::move(script_hashes)), page_hashes_(std::move(page_hashes)) {}

// Linear search by exact path. A hit whose bytes fail to decompress gives none, just as a miss
// does.
std::optional<std::string> AssetTable::get(std::string_view path) const {
  for (const auto& row : rows_) {
    if (row.path == path) return decompress(row.compressed);
  }
  return std::nullopt;
}

// A page without its own entry gets only the shared hashes.
std::vector<std::string> AssetTable::script_hashes_for(std::string_view page) const {
  std::vector<std::string> hashes = script_hashes_;
  if (auto it = page_hashes_.find(page); it != page_hashes_.end())
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  return hashes;
}

std::string page_security_policy(std::string_view policy, const std::vector<std::string>& script_hashes) {
  std::vector<std::string> directives;
  std::size_t script_src = std::string::npos;
  // Runs while start equals the size too, so text after the last ';' is parsed. Empty segments
  // from ";;" or a trailing ';' are dropped after trimming.
  for (std::size_t start = 0; start <= policy.size();) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    if (auto directive = trim(policy.substr(start, end - start)); !directive.empty()) {
      // The directive's name is the text before the first space. A bare "script-src" matches too,
      // since find gives npos and substr keeps the whole.
      if (directive.substr(0, directive.find(' ')) == "script-src") script_src = directives.size();
      directives.emplace_back(directive);
    }
    start = end + 1;
  }
  // Example: kContentSecurityPolicy has no script-src, so a fourth directive "script-src 'self'
  // <hashes>" is added.
  if (script_src == std::string::npos) {
    script_src = directives.size();
    directives.emplace_back("script-src");
  }
  std::string& scripts = directives[script_src];
  // Compares whole space-separated tokens, so a source already present, or a hash listed twice, is
  // added only once.
  auto has_source = [&](std::string_view source) {
    std::string_view rest = scripts;
    while (!rest.empty()) {
      auto space = rest.find(' ');
      if (rest.substr(0, space) == source) return true;
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
    return false;
  };
  if (!has_source("'self'")) scripts += " 'self'";
  for (const auto& hash : script_hashes) {
    if (!has_source(hash)) scripts += " " + hash;
  }
  std::string merged;
  for (const auto& directive : directives) merged += (merged.empty() ? "" : "; ") + directive;
  return merged;
}

ServedFile serve_frontend_path(const AssetTable& table, std::string_view policy, std::string_view request_path) {
  std::string_view raw = request_path;
  // Example: "/docs/" becomes "docs" and tries "/docs", "/docs.html", "/docs/index.html" and last
  // "/index.html".
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path(raw);
  // When the text is not valid percent encoding, path keeps the raw text.
  if (auto escaped = boost::urls::make_pct_string_view(raw)) path = escaped->decode();
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  for (const std::string& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                       std::string("/index.html")}) {
    if (auto bytes = table.get(candidate)) {
      ServedFile file{candidate, std::move(*bytes), content_type_for(candidate), std::nullopt};
      if (candidate.ends_with(".html"))
        file.content_security_policy = page_security_policy(policy, table.script_hashes_for(candidate));
      return file;
    }
  }
  // Only a table without a readable main page gets here.
  return ServedFile{"/index.html", {}, "text/html", std::string(policy)};
}

}  // namespace qm
