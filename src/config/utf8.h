// Small UTF-8 text helpers used while reading configuration and paths.
#pragma once

#include <string_view>

namespace velmora {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` without leading and trailing Unicode white space (the White_Space property, e.g. U+00A0
// and U+3000 as well as ASCII blanks). `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

} // namespace velmora
