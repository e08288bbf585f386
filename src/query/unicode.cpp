#include "query/unicode.h"

#include <array>
#include <string>

#include <re2/re2.h>

#include "types/utf8.h"

namespace velmora::query::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

std::string encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// RE2 carries the Unicode category tables; one character at a time is matched against a class.
bool in_class(const RE2& character_class, char32_t c) { return RE2::FullMatch(encode(c), character_class); }

const RE2& letter_or_number() {
    static const RE2 re(R"([\p{L}\p{N}\p{Mn}\p{Mc}])");
    return re;
}

const RE2& zero_width() {
    static const RE2 re(R"([\p{Mn}\p{Me}\x{200B}-\x{200F}\x{2060}-\x{2064}\x{FEFF}])");
    return re;
}

struct Range {
    char32_t first;
    char32_t last;
};

// East Asian Wide and Fullwidth blocks, and the emoji blocks terminals draw two columns wide.
constexpr std::array<Range, 14> kWide{{
    {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
}};

} // namespace

Decoded decode(std::string_view text, std::size_t offset) {
    std::size_t next = offset;
    std::uint32_t unit = utf8::next_unit(text, next);
    if (unit >= utf8::invalid_unit_base) return {kReplacement, 1};
    return {static_cast<char32_t>(unit), next - offset};
}

Decoded decode_before(std::string_view text, std::size_t end) {
    // A character is at most four bytes: try the longest well-formed one that ends exactly here.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    for (; start < end; ++start) {
        Decoded d = decode(text, start);
        if (start + d.length == end) return d;
    }
    return {kReplacement, 1};
}

bool is_word_char(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == ':' || c == '_';
    }
    return c != kReplacement && in_class(letter_or_number(), c);
}

bool is_white_space(char32_t c) { return utf8::is_white_space(c); }

int display_width(char32_t c) {
    if (c < 0x300) return 1;
    for (const Range& r : kWide) {
        if (c >= r.first && c <= r.last) return 2;
    }
    return in_class(zero_width(), c) ? 0 : 1;
}

std::string_view trim(std::string_view text) {
    // Most text starts and ends with a visible ASCII character: nothing to trim.
    auto visible_ascii = [](char c) { return c > 0x20 && c < 0x7F; };
    if (text.empty() || (visible_ascii(text.front()) && visible_ascii(text.back()))) return text;
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        Decoded d = decode(text, begin);
        if (!is_white_space(d.code_point)) break;
        begin += d.length;
    }
    while (end > begin) {
        Decoded d = decode_before(text, end);
        if (!is_white_space(d.code_point)) break;
        end -= d.length;
    }
    return text.substr(begin, end - begin);
}

} // namespace velmora::query::unicode
