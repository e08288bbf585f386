// Small UTF-8 text helpers: paths, configuration and output are UTF-8 throughout.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// One code point read from UTF-8 text: its value and how many bytes it took.
struct Utf8Char {
    char32_t code = 0;
    std::size_t length = 0;
};

// The code point that starts at byte `i` of `text` (`i` < `text.size()`). An invalid or truncated
// sequence reads as U+FFFD with a length of one byte, so a caller always moves forward.
Utf8Char next_utf8_char(std::string_view text, std::size_t i);

// `text` with every invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

// `text` without leading and trailing Unicode white space (the White_Space property, e.g. U+00A0
// and U+3000 as well as ASCII blanks). `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

} // namespace velmora
