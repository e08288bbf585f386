// How many terminal columns text takes: the one table of wide and zero-width characters, for the
// reporters' lines and progress bar as for the query language's diagnostics.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora {

// Columns one character takes: none for control characters, combining marks and zero-width
// characters, two for East Asian wide and fullwidth characters (CJK, Hangul) and the emoji that
// terminals draw two columns wide (U+231A WATCH among them), one for everything else.
std::size_t char_width(char32_t c);

// The columns `text` takes: style escape sequences (ESC "[" ... final byte) take none, and invalid
// UTF-8 bytes one each, as the replacement character they are shown as.
std::size_t display_width(std::string_view text);

// The longest prefix of `text` (plain text, no escape sequences) that fits in `columns` terminal
// columns, cut on a character boundary.
std::string_view truncate_to_width(std::string_view text, std::size_t columns);

}  // namespace velmora
