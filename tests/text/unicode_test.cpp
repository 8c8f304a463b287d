/*
 * Checks unicode::append_lower and unicode::to_lower against ICU's root-locale lower-casing for
 * every code point except surrogates. Each code point is tried alone and between 'A' and 'b', and
 * one whole-text final-sigma case is added.
 */
#include "unicode.hpp"

#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace qm {
namespace {

// Goes through an ICU UnicodeString and back. The output is sized by countChar32 because
// lower-casing can change the number of code points.
std::u32string icu_lower(std::u32string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                                       static_cast<int32_t>(text.size()));
  s.toLower(icu::Locale::getRoot());
  std::u32string out(static_cast<std::size_t>(s.countChar32()), U'\0');
  UErrorCode status = U_ZERO_ERROR;
  s.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), status);
  return out;
}

TEST(Unicode, LowerCasingMatchesIcuForEveryCodePoint) {
  // The cheap per-character path must give ICU's full mapping, alone and
  // inside a text.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::u32string one;
    unicode::append_lower(c, one);
    ASSERT_EQ(one, icu_lower(std::u32string(1, c))) << std::hex << static_cast<unsigned>(c);
    const std::u32string text{U'A', c, U'b'};
    ASSERT_EQ(unicode::to_lower(text), icu_lower(text)) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(unicode::to_lower(U"\u03A3\u0391\u03A3"), U"\u03C3\u03B1\u03C2");  // whole text: final sigma
}

}  // namespace
}  // namespace qm
