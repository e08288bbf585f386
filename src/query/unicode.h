// The few Unicode facts the query language needs: UTF-8 decoding, which characters form words,
// which are white space, and how wide a character is on a terminal.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::query::unicode {

struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes consumed, at least 1
};

// The character starting at `offset` (which must be < text.size()). A malformed sequence decodes
// as one U+FFFD of one byte, so every byte of any input belongs to exactly one character.
Decoded decode(std::string_view text, std::size_t offset);

// The character ending just before `end` (which must be > 0), with the same rules as `decode`.
Decoded decode_before(std::string_view text, std::size_t end);

// Letters, digits and the combining marks that are part of letters, plus "-", ".", ":" and "_".
bool is_word_char(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Columns the character takes on a terminal: 0 for combining marks, 2 for wide East Asian
// characters and emoji, 1 otherwise.
int display_width(char32_t c);

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view text);

} // namespace velmora::query::unicode
