#pragma once
// Unicode character data for the text clean-up, from ICU: UTF-8 <-> code
// points, White_Space, general categories, canonical decomposition and the
// full lower-case mapping. Never the C locale.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::unicode {

// Invalid UTF-8 decodes to U+FFFD, one per bad byte.
std::u32string decode_utf8(std::string_view text);
// Whether `text` is well-formed UTF-8: decode_utf8 then finds no bad byte.
bool is_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
void append_utf8(char32_t c, std::string& out);

bool is_white_space(char32_t c);
// General categories P* (Pc Pd Ps Pe Pi Pf Po).
bool is_punctuation(char32_t c);
// General categories P* and S* (Sm Sc Sk So).
bool is_punctuation_or_symbol(char32_t c);
// General category Mn.
bool is_nonspacing_mark(char32_t c);
// General categories Cc Cf Co Cs Cn.
bool is_other(char32_t c);

// The full lower-case mapping of a whole text, with context (final sigma).
std::u32string to_lower(std::u32string_view text);
// The same into `out` (replacing its contents), reusing its storage.
void to_lower(std::u32string_view text, std::u32string& out);
// The full lower-case mapping of one character on its own (İ gives two).
void append_lower(char32_t c, std::u32string& out);
// The lower-case mapping of one character when it is exactly one character;
// none when it is longer.
std::optional<char32_t> single_lower(char32_t c);

// Canonical decomposition (NFD) with every Mn character removed.
std::u32string strip_accent_marks(std::u32string_view text);

// The runs of characters between White_Space characters.
std::vector<std::u32string_view> split_white_space(std::u32string_view text);
// The runs joined by single spaces: no leading, trailing or double spaces.
std::u32string collapse_white_space(std::u32string_view text);

}  // namespace qm::unicode
