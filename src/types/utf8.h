// UTF-8 helpers: paths, configuration and output are UTF-8 throughout, but file names and other
// byte strings from outside may not be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

namespace utf8 {

// Byte length of the valid UTF-8 sequence that starts at s[i], or 0 when none starts there.
std::size_t sequence_length(std::string_view s, std::size_t i);

// The unit at s[i], advancing i past it: a Unicode scalar value, or for a byte that starts no
// valid sequence, `invalid_unit_base` plus that byte (so it equals no scalar value).
inline constexpr std::uint32_t invalid_unit_base = 0x110000;
std::uint32_t next_unit(std::string_view s, std::size_t& i);

// Encodes a unit produced by next_unit back into bytes.
void append_unit(std::string& out, std::uint32_t unit);

bool is_valid(std::string_view s);

// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace utf8

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
inline bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

// One code point read from UTF-8 text: its value and how many bytes it took.
struct Utf8Char {
    char32_t code = 0;
    std::size_t length = 0;
};

// The code point that starts at byte `i` of `text` (`i` < `text.size()`). An invalid or truncated
// sequence reads as U+FFFD with a length of one byte, so a caller always moves forward.
Utf8Char next_utf8_char(std::string_view text, std::size_t i);

// The code point that ends just before byte `end` (0 < `end` <= `text.size()`), read the way
// next_utf8_char reads it: every byte of any text belongs to exactly one character either way.
Utf8Char previous_utf8_char(std::string_view text, std::size_t end);

// The characters of `text`: code points, and one for each byte that starts no valid sequence.
std::size_t utf8_char_count(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD.
inline std::string to_utf8_lossy(std::string_view text) { return utf8::lossy(text); }

// The first `max_chars` code points of `text` (all of it when shorter), never cut inside a
// sequence; invalid bytes count as one character each.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// `text` without leading and trailing Unicode white space (the White_Space property, e.g. U+00A0
// and U+3000 as well as ASCII blanks).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace velmora
