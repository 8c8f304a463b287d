#pragma once
// The punctuation model's WordPiece tokenizer: a BERT normaliser (clean
// control characters, space out CJK ideographs, strip accents, lower-case),
// a BERT pre-tokeniser (white space and punctuation) and greedy
// longest-match-first WordPiece, exactly as the model was trained. Only that
// one configuration of tokenizer.json is accepted.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm {

struct WordPieceTokenizer {
  std::string continuing_prefix = "##";
  std::unordered_map<std::string, std::int64_t> vocab;
  std::int64_t unk_id = 0;
  std::int64_t cls_id = 0;
  std::int64_t sep_id = 0;
  std::uint64_t max_chars_per_word = 100;
};

// Why a tokenizer.json was refused: it could not be read (the file may be
// fine), or it is not a tokenizer this model can use.
enum class TokenizerError { unreadable, invalid };

struct TokenizerFailure {
  TokenizerError kind;
  std::string message;
};

std::expected<WordPieceTokenizer, TokenizerFailure> load_tokenizer(const std::filesystem::path& path);
// The same, from the text of a tokenizer.json.
std::expected<WordPieceTokenizer, std::string> parse_tokenizer(std::string_view text);

// The ids of one word (a piece of text without white space); may be empty.
std::vector<std::int64_t> tokenize_word(const WordPieceTokenizer& tokenizer, std::string_view word);
std::vector<std::int64_t> tokenize_word(const WordPieceTokenizer& tokenizer, std::u32string_view word);
// The ids of one pre-tokenised piece; never empty for a non-empty piece.
std::vector<std::int64_t> wordpiece_encode(const WordPieceTokenizer& tokenizer, std::u32string_view piece);

}  // namespace qm
