#include "types/text_width.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "types/utf8.h"

namespace velmora {

namespace {

using Range = std::pair<char32_t, char32_t>;

// Characters drawn over the previous one: combining marks, variation selectors, zero-width
// spaces and joiners, bidirectional controls, the byte order mark. Marks of other scripts are
// found by their Unicode category below.
constexpr std::array<Range, 15> kZeroWidth{{
    {0x0300, 0x036F},
    {0x0483, 0x0489},
    {0x0591, 0x05BD},
    {0x0610, 0x061A},
    {0x064B, 0x065F},
    {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},
    {0x200B, 0x200F},
    {0x202A, 0x202E},
    {0x2060, 0x2064},
    {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},
    {0xE0100, 0xE01EF},
}};

// East Asian wide and fullwidth blocks, and the emoji blocks terminals draw two columns wide.
constexpr std::array<Range, 24> kWide{{
    {0x1100, 0x115F}, {0x231A, 0x231B}, {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x2614, 0x2615},   {0x2648, 0x2653},
    {0x26AA, 0x26AB}, {0x2705, 0x2705}, {0x274C, 0x274C},   {0x2B1B, 0x2B1C},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
    {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
    {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
}};

template <std::size_t N>
bool in_ranges(const std::array<Range, N>& ranges, char32_t c) {
    return std::any_of(ranges.begin(), ranges.end(), [c](const Range& r) { return c >= r.first && c <= r.second; });
}

// Nonspacing and enclosing marks of every script (RE2 carries the Unicode category tables).
bool is_mark(char32_t c) {
    static const RE2 marks(R"([\p{Mn}\p{Me}])");
    std::string encoded;
    utf8::append_unit(encoded, c);
    return RE2::FullMatch(encoded, marks);
}

// The length of the escape sequence at `i` (text[i] is ESC): a CSI sequence runs to its final
// byte (0x40 to 0x7E); any other escape is two bytes.
std::size_t escape_length(std::string_view text, std::size_t i) {
    if (i + 1 >= text.size()) return 1;
    if (text[i + 1] != '[') return 2;
    std::size_t j = i + 2;
    while (j < text.size()) {
        auto byte = static_cast<unsigned char>(text[j]);
        ++j;
        if (byte >= 0x40 && byte <= 0x7E) break;
    }
    return j - i;
}

}  // namespace

std::size_t char_width(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
    if (c < 0x300) return 1;
    if (in_ranges(kZeroWidth, c)) return 0;
    if (in_ranges(kWide, c)) return 2;
    return is_mark(c) ? 0 : 1;
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\x1b') {
            i += escape_length(text, i);
            continue;
        }
        Utf8Char c = next_utf8_char(text, i);
        width += char_width(c.code);
        i += c.length;
    }
    return width;
}

std::string_view truncate_to_width(std::string_view text, std::size_t columns) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char c = next_utf8_char(text, i);
        width += char_width(c.code);
        if (width > columns) return text.substr(0, i);
        i += c.length;
    }
    return text;
}

}  // namespace velmora
