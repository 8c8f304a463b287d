/*
 * Converts between UTF-8 and UTF-32 and classifies, lower-cases, de-accents and splits UTF-32
 * text, using ICU only where a character needs it. Decoding and validation share sequence_at, so
 * decode_utf8 replaces exactly the bytes that make is_utf8 return false. Lower-casing and accent
 * stripping round-trip through ICU's UTF-16 strings with to_icu and from_icu.
 */
#include "unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <stdexcept>

namespace qm::unicode {
namespace {

icu::UnicodeString to_icu(std::u32string_view text) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                       static_cast<int32_t>(text.size()));
}

std::u32string from_icu(const icu::UnicodeString& text) {
  std::u32string out;
  // The UTF-16 length bounds the code point count from above, since a code point above U+FFFF
  // takes two units.
  out.reserve(static_cast<std::size_t>(text.length()));
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // U16_LENGTH advances two units for a code point above U+FFFF, else one.
    i += U16_LENGTH(c);
  }
  return out;
}

bool in_categories(char32_t c, uint32_t mask) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0; }

}  // namespace

namespace {

// The code point of the UTF-8 sequence that begins at `i` and its length in
// bytes; a length of 0 when the bytes there are no well-formed sequence.
struct Sequence {
  char32_t code = 0;
  std::size_t length = 0;
};
Sequence sequence_at(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char c = s[i];
  if (c < 0x80) return {c, 1};
  std::size_t length = 0;
  char32_t min = 0;
  // C0 and C1 never start a sequence (two-byte overlongs), and neither does any byte above F4
  // (beyond U+10FFFF).
  if (c >= 0xC2 && c <= 0xDF) length = 2, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) length = 3, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) length = 4, min = 0x10000;
  if (length == 0 || i + length > n) return {};
  // Keeps the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4. For E2 82 AC:
  // 0x02, then 0x82, then 0x20AC.
  char32_t code = c & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return {};
    code = (code << 6) | (s[i + k] & 0x3F);
  }
  // min rejects overlong forms, for example E0 80 80 decoding to 0, below 0x800. UTF-16 surrogates
  // are rejected too.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const Sequence sequence = sequence_at(s, text.size(), i);
    if (sequence.length > 0) {
      out.push_back(sequence.code);
      i += sequence.length;
    } else {
      // One U+FFFD per rejected byte, and decoding resumes at the next byte. So E2 82 61 gives
      // U+FFFD, U+FFFD, "a".
      out.push_back(U'\uFFFD');
      ++i;
    }
  }
  return out;
}

bool is_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_at(s, text.size(), i).length;
    // An empty text counts as UTF-8.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Chosen by range alone: U+20AC gives E2 82 AC.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(c, out);
  return out;
}

bool is_white_space(char32_t c) {
  // In ASCII, the space and 0x09 to 0x0D (tab, LF, VT, FF, CR). Other characters use ICU's
  // White_Space property.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_punctuation(char32_t c) { return in_categories(c, U_GC_P_MASK); }
bool is_punctuation_or_symbol(char32_t c) { return in_categories(c, U_GC_P_MASK | U_GC_S_MASK); }
bool is_nonspacing_mark(char32_t c) { return in_categories(c, U_GC_MN_MASK); }
bool is_other(char32_t c) { return in_categories(c, U_GC_C_MASK); }

void to_lower(std::u32string_view text, std::u32string& out) {
  // Outside the root locale's one context rule (final sigma) the whole-text
  // mapping is the mapping of each character on its own, which is much
  // cheaper than a round trip through ICU's strings.
  if (text.find(U'\u03A3') != std::u32string_view::npos) {
    icu::UnicodeString s = to_icu(text);
    s.toLower(icu::Locale::getRoot());
    // out is replaced in both branches, never appended to.
    out = from_icu(s);
    return;
  }
  out.clear();
  out.reserve(text.size());
  for (char32_t c : text) append_lower(c, out);
}

std::u32string to_lower(std::u32string_view text) {
  std::u32string out;
  to_lower(text, out);
  return out;
}

std::optional<char32_t> single_lower(char32_t c) {
  // Adding 32 maps 'A' (0x41) to 'a' (0x61).
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // U+0130 is the only character whose unconditional full lower-case mapping
  // is longer than one character ("i" and a combining dot above).
  if (c == 0x130) return std::nullopt;
  // u_tolower is ICU's simple one-to-one mapping.
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

void append_lower(char32_t c, std::u32string& out) {
  if (const auto lower = single_lower(c)) {
    out.push_back(*lower);
  } else {
    out += U"i\u0307";
  }
}

std::u32string strip_accent_marks(std::u32string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU has no NFD data");
  // status is still U_ZERO_ERROR here, as required by an ICU call taking it.
  const icu::UnicodeString decomposed = nfd->normalize(to_icu(text), status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU could not decompose a text");
  std::u32string out = from_icu(decomposed);
  // NFD splits "é" into "e" and U+0301, a nonspacing mark, so "e" remains. Marks of other
  // categories stay.
  std::erase_if(out, is_nonspacing_mark);
  return out;
}

std::vector<std::u32string_view> split_white_space(std::u32string_view text) {
  std::vector<std::u32string_view> words;
  std::size_t start = 0;
  // Running to i == size flushes the last word. Runs of white space give empty spans, which are
  // skipped. The views point into `text`.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_white_space(text[i])) {
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

// Leading and trailing white space is dropped and each run inside becomes one space. An all-blank
// text gives "".
std::u32string collapse_white_space(std::u32string_view text) {
  std::u32string out;
  for (auto word : split_white_space(text)) {
    if (!out.empty()) out.push_back(U' ');
    out += word;
  }
  return out;
}

}  // namespace qm::unicode
