#include "types/utf8.h"

#include <cstddef>
#include <cstdint>

namespace velmora {

namespace {

// Length of a valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    if (n == 2 && lead < 0xC2) return 0;                                  // overlong
    if (n == 3 && lead == 0xE0 && byte(i + 1) < 0xA0) return 0;           // overlong
    if (n == 3 && lead == 0xED && byte(i + 1) >= 0xA0) return 0;          // surrogate
    if (n == 4 && lead == 0xF0 && byte(i + 1) < 0x90) return 0;           // overlong
    if (n == 4 && (lead > 0xF4 || (lead == 0xF4 && byte(i + 1) >= 0x90))) return 0;  // > U+10FFFF
    return n;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    switch (n) {
        case 1: return byte(i);
        case 2: return ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
        case 3: return ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        default:
            return ((byte(i) & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
                   (byte(i + 3) & 0x3F);
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

Utf8Char next_utf8_char(std::string_view text, std::size_t i) {
    std::size_t n = sequence_length(text, i);
    if (n == 0) return {U'\uFFFD', 1};
    return {decode(text, i, n), n};
}

std::string to_utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // Leading: walk forward code point by code point.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = sequence_length(text, begin);
        if (n == 0 || !is_white_space(decode(text, begin, n))) break;
        begin += n;
    }
    // Trailing: step back over continuation bytes to the start of the last code point.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t n = sequence_length(text, start);
        if (n != end - start || !is_white_space(decode(text, start, n))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace velmora
