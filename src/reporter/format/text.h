// Small text helpers shared by the formatters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::reporter::format {

// The lines of `text`: split at "\n", a "\r" before the "\n" removed, and no empty line after a
// final "\n" (so "" has no lines and "a\n" has one).
std::vector<std::string_view> split_lines(std::string_view text);

// "s" unless `count` is 1.
std::string_view plural(std::uint64_t count);

// The number of characters (UTF-8 code points) in `text`; a stray continuation byte counts as
// part of the character before it.
std::size_t char_count(std::string_view text);

// The terminal columns `text` takes: style escape sequences (ESC "[" ... final byte) and other
// control characters take none, combining marks and zero-width characters none, East Asian wide
// and fullwidth characters (CJK, Hangul, most emoji) two, everything else one. Invalid UTF-8
// bytes take one column each, as the replacement character they are shown as.
std::size_t display_width(std::string_view text);

// The longest prefix of `text` (plain text, no escape sequences) that fits in `columns` terminal
// columns, cut on a character boundary.
std::string_view truncate_to_width(std::string_view text, std::size_t columns);

} // namespace velmora::reporter::format
