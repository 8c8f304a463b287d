#pragma once
// Unicode white space (the White_Space property), as text from people and
// servers contains it: no-break spaces, ideographic spaces, line separators.
#include <cstddef>
#include <string_view>

namespace qm {

// `text` without leading and trailing white space. Invalid UTF-8 counts as
// text, never as white space.
std::string_view trim_white_space(std::string_view text);
// True when some character of `text` is not white space.
bool has_non_white_space(std::string_view text);
// The runs of characters between white space.
std::size_t count_words(std::string_view text);

}  // namespace qm
