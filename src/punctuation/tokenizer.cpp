/*
 * Turns a tokenizer.json into a WordPieceTokenizer and turns words into the model's token ids.
 * parse_tokenizer accepts only a WordPiece model with the one BERT normaliser and pre-tokeniser
 * setup checked here. It builds the vocabulary map and looks up the unknown, [CLS] and [SEP] ids.
 * load_tokenizer wraps it with a size-capped file read and sorts failures into unreadable or
 * invalid. tokenize_word cleans, accent-strips and lower-cases a word, cuts it at white space and
 * punctuation, and hands each piece to wordpiece_encode for greedy longest-match encoding.
 */
#include "punctuation/tokenizer.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "files.hpp"
#include "json.hpp"
#include "unicode.hpp"

namespace qm {
namespace {

// Shared by the configuration check and the id range check, so an out-of-range id reads as an
// unsupported tokenizer.
constexpr std::string_view kUnsupported = "tokenizer.json: unsupported normalizer or pre-tokenizer";
// Ids index the model's embedding table; a negative one would silently read
// it from the end, so only ids a 32-bit index can hold are accepted.
constexpr std::int64_t kIdLimit = std::int64_t{1} << 31;
// A WordPiece vocabulary file is well under a megabyte.
constexpr std::size_t kMaxTokenizerBytes = std::size_t{64} << 20;

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_bert_punctuation(char32_t c) {
  if (c < 0x80)
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return unicode::is_punctuation(c);
}

// Only a JSON boolean true counts; a missing value, null or any non-boolean is false.
bool is_true(const json::Value* value) {
  const auto* flag = value ? std::get_if<bool>(&value->data()) : nullptr;
  return flag && *flag;
}

bool is_string(const json::Value* value, std::string_view expected) {
  const std::string* text = value ? value->as_string() : nullptr;
  return text && *text == expected;
}

// A null object gives null, so lookups can be chained (member(member(...))) without checks between
// them.
const json::Value* member(const json::Value* object, std::string_view key) {
  return object ? object->find(key) : nullptr;
}

bool supported_normalizer(const json::Value& root) {
  const json::Value* normalizer = root.find("normalizer");
  const json::Value* strip_accents = member(normalizer, "strip_accents");
  // An absent or null strip_accents passes; an explicit false is refused, because tokenize_word
  // strips accent marks from all non-ASCII text.
  if (strip_accents && !strip_accents->is_null() && !is_true(strip_accents)) return false;
  return is_string(member(normalizer, "type"), "BertNormalizer") && is_true(member(normalizer, "lowercase")) &&
         is_true(member(normalizer, "clean_text")) && is_true(member(normalizer, "handle_chinese_chars")) &&
         is_string(member(root.find("pre_tokenizer"), "type"), "BertPreTokenizer");
}

// Reads the whole file, or says why not in the system's words. A FIFO or
// device in its place is refused without waiting on it.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  std::string bytes;
  int error = 0;
  // Missing and failed both fall through to the system error text left in error.
  switch (read_regular_file(AT_FDCWD, path, kMaxTokenizerBytes, true, bytes, error)) {
    case ReadOutcome::ok: return bytes;
    case ReadOutcome::not_regular: return std::unexpected("not a regular file");
    case ReadOutcome::too_large: return std::unexpected(fmt::format("larger than {} bytes", kMaxTokenizerBytes));
    case ReadOutcome::missing:
    case ReadOutcome::failed: break;
  }
  return std::unexpected(system_error_text(error));
}

}  // namespace

std::expected<WordPieceTokenizer, std::string> parse_tokenizer(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(fmt::format("tokenizer.json: {}", root.error()));
  const json::Value* model = root->find("model");
  if (!is_string(member(model, "type"), "WordPiece")) return std::unexpected("tokenizer.json isn't a WordPiece tokenizer");
  if (!supported_normalizer(*root)) return std::unexpected(std::string(kUnsupported));

  const json::Object* vocab = member(model, "vocab") ? member(model, "vocab")->as_object() : nullptr;
  if (!vocab) return std::unexpected("tokenizer.json: no vocabulary");
  WordPieceTokenizer tokenizer;
  tokenizer.vocab.reserve(vocab->size());
  for (const auto& [token, value] : *vocab) {
    auto id = json::read_i64(value);
    // The entry is dropped and the rest of the vocabulary is still read.
    if (!id) continue;  // not an integer that fits 64 bits: skipped
    if (*id < 0 || *id >= kIdLimit) return std::unexpected(std::string(kUnsupported));
    tokenizer.vocab.insert_or_assign(token, *id);  // a repeated token: the later id wins
  }

  const json::Value* unk_token = member(model, "unk_token");
  // Falls back to "[UNK]" when unk_token is absent or not a string.
  const std::string unk = unk_token && unk_token->is_string() ? *unk_token->as_string() : "[UNK]";
  // Each of the three special tokens must be in the vocabulary. The first one missing ends
  // parsing, e.g. "tokenizer.json: [SEP] is missing".
  for (auto [text_of, slot] : {std::pair<std::string_view, std::int64_t*>{unk, &tokenizer.unk_id},
                               {"[CLS]", &tokenizer.cls_id},
                               {"[SEP]", &tokenizer.sep_id}}) {
    auto it = tokenizer.vocab.find(std::string(text_of));
    if (it == tokenizer.vocab.end()) return std::unexpected(fmt::format("tokenizer.json: {} is missing", text_of));
    *slot = it->second;
  }

  if (const json::Value* prefix = member(model, "continuing_subword_prefix"); prefix && prefix->is_string())
    tokenizer.continuing_prefix = *prefix->as_string();
  // A limit that does not read as an unsigned 64-bit integer is ignored, and the default of 100
  // stays.
  if (const json::Value* limit = member(model, "max_input_chars_per_word")) {
    if (auto value = json::read_u64(*limit)) tokenizer.max_chars_per_word = *value;
  }
  return tokenizer;
}

std::expected<WordPieceTokenizer, TokenizerFailure> load_tokenizer(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::unexpected(TokenizerFailure{TokenizerError::unreadable,
                                            fmt::format("could not read {}: {}", path.string(), bytes.error())});
  auto tokenizer = parse_tokenizer(*bytes);
  // A read error is unreadable, while anything parse_tokenizer refuses is invalid, so callers can
  // tell a passing failure from bad file contents.
  if (!tokenizer) return std::unexpected(TokenizerFailure{TokenizerError::invalid, std::move(tokenizer.error())});
  return std::move(*tokenizer);
}

std::vector<std::int64_t> wordpiece_encode(const WordPieceTokenizer& tokenizer, std::u32string_view piece) {
  // The limit counts code points, not bytes. A longer piece becomes a single unknown id without
  // any matching.
  if (piece.size() > tokenizer.max_chars_per_word) return {tokenizer.unk_id};
  // Byte offset of every character in the piece's UTF-8 form, so candidates
  // are substrings rather than re-encoded text.
  std::string utf8;
  // Holds one more entry than the piece has characters, so offsets[end] is valid when end equals
  // piece.size().
  std::vector<std::size_t> offsets;
  offsets.reserve(piece.size() + 1);
  for (char32_t c : piece) {
    offsets.push_back(utf8.size());
    unicode::append_utf8(c, utf8);
  }
  offsets.push_back(utf8.size());

  std::vector<std::int64_t> ids;
  std::string candidate;
  std::size_t start = 0;
  while (start < piece.size()) {
    bool found = false;
    // Greedy longest match: tries the longest substring first and shrinks it one character at a
    // time. For "playing" with "play" and "##ing" in the vocabulary, it finds "play" (start
    // becomes 4), then "##ing".
    for (std::size_t end = piece.size(); end > start; --end) {
      candidate.clear();
      if (start > 0) candidate = tokenizer.continuing_prefix;
      candidate.append(utf8, offsets[start], offsets[end] - offsets[start]);
      if (auto it = tokenizer.vocab.find(candidate); it != tokenizer.vocab.end()) {
        ids.push_back(it->second);
        start = end;
        found = true;
        break;
      }
    }
    // If no substring at some position matches, the whole piece becomes one unknown id, and ids
    // already found are thrown away.
    if (!found) return {tokenizer.unk_id};
  }
  return ids;
}

std::vector<std::int64_t> tokenize_word(const WordPieceTokenizer& tokenizer, std::u32string_view word) {
  std::u32string cleaned;
  cleaned.reserve(word.size());
  for (char32_t c : word) {
    // NUL and U+FFFD are dropped outright.
    if (c == 0 || c == 0xFFFD) continue;
    // Tested before is_other, so these three become separators whatever is_other says of them.
    if (c == '\t' || c == '\n' || c == '\r') cleaned.push_back(U' ');
    else if (unicode::is_other(c)) continue;  // also ZWNJ, ZWJ and the direction marks
    else if (unicode::is_white_space(c)) cleaned.push_back(U' ');
    else if (is_cjk_ideograph(c)) cleaned += {U' ', c, U' '};
    else cleaned.push_back(c);
  }
  // Text that is all ASCII has no combining marks, so accent stripping is skipped.
  const bool ascii = std::ranges::all_of(cleaned, [](char32_t c) { return c < 0x80; });
  const std::u32string stripped = ascii ? cleaned : unicode::strip_accent_marks(cleaned);
  std::u32string normalized;
  normalized.reserve(stripped.size());
  for (char32_t c : stripped) unicode::append_lower(c, normalized);

  std::vector<std::int64_t> ids;
  std::size_t start = 0;
  // Encodes normalized[start, end) when it is not empty and appends its ids; each caller sets
  // start afterwards.
  auto flush = [&](std::size_t end) {
    if (end > start) {
      auto piece_ids = wordpiece_encode(tokenizer, std::u32string_view(normalized).substr(start, end - start));
      ids.insert(ids.end(), piece_ids.begin(), piece_ids.end());
    }
  };
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    const char32_t c = normalized[i];
    if (unicode::is_white_space(c)) {
      flush(i);
      start = i + 1;
    } else if (is_bert_punctuation(c)) {
      flush(i);
      start = i;
      flush(i + 1);
      start = i + 1;
    }
  }
  // The text after the last separator. A word made only of separators gives no ids at all.
  flush(normalized.size());
  return ids;
}

// Decodes the UTF-8 word and hands it to the code-point overload.
std::vector<std::int64_t> tokenize_word(const WordPieceTokenizer& tokenizer, std::string_view word) {
  return tokenize_word(tokenizer, std::u32string_view(unicode::decode_utf8(word)));
}

}  // namespace qm
