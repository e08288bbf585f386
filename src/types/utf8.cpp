/*
 * Decodes, checks and repairs UTF-8 held in string views. sequence_length is the single validity
 * rule: next_unit decodes on top of it, is_valid, lossy and utf8_prefix step by it, and the
 * Utf8Char readers and trimming build on next_unit. Outside is_valid, a byte that starts no valid
 * sequence is never fatal: each reader takes it as one character of one byte. That character is
 * either invalid_unit_base plus the byte, which append_unit turns back into that same byte, or
 * U+FFFD.
 */
#include "types/utf8.h"

#include <algorithm>
#include <cstring>

namespace velmora {

namespace utf8 {

// Reads the lead byte's high bits: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4, while
// a continuation byte or 0xF8 and above gives 0. The bounds and continuation checks come first, so
// the range checks below may read s[i + 1]. For example, C0 80 fails as overlong, ED A0 80 as a
// surrogate, and F4 90 80 80 as above U+10FFFF.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t n = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    if (n == 2 && lead < 0xC2) return 0;  // overlong
    if (n == 3 && lead == 0xE0 && byte(i + 1) < 0xA0) return 0;  // overlong
    if (n == 3 && lead == 0xED && byte(i + 1) >= 0xA0) return 0;  // surrogate
    if (n == 4 && lead == 0xF0 && byte(i + 1) < 0x90) return 0;  // overlong
    if (n == 4 && (lead > 0xF4 || (lead == 0xF4 && byte(i + 1) >= 0x90))) return 0;  // > U+10FFFF
    return n;
}

// Keeps the payload bits of each byte: E2 82 AC gives (0x2 << 12) | (0x02 << 6) | 0x2C = 0x20AC.
// An invalid byte such as 0xFF gives 0x1100FF and moves i by one, so any byte string decodes
// without loss.
std::uint32_t next_unit(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
    std::size_t n = sequence_length(s, i);
    std::uint32_t unit;
    switch (n) {
        case 1: unit = byte(i); break;
        case 2: unit = ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F); break;
        case 3: unit = ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F); break;
        case 4:
            unit = ((byte(i) & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
                (byte(i + 3) & 0x3F);
            break;
        default:
            unit = invalid_unit_base + byte(i);
            n = 1;
            break;
    }
    i += n;
    return unit;
}

// A unit at or above invalid_unit_base writes back its one raw byte, so decoding with next_unit
// and re-encoding here gives back the same bytes for any input. Other units are taken as scalar
// values, and their magnitude picks the one- to four-byte form.
void append_unit(std::string& out, std::uint32_t u) {
    if (u >= invalid_unit_base) {
        out += static_cast<char>(u - invalid_unit_base);
    } else if (u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (u >> 18));
        out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
}

bool is_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Source files are mostly ASCII: eight bytes at a time while no high bit is set.
        if (i + 8 <= s.size()) {
            std::uint64_t word;
            // memcpy reads the eight bytes without needing an aligned load. The mask tests every
            // byte's high bit, so byte order does not matter.
            std::memcpy(&word, s.data() + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        // For non-ASCII, or when fewer than eight bytes are left, one sequence is checked at a
        // time, and the first byte that starts none makes the whole text invalid.
        std::size_t n = sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // An invalid byte becomes the three bytes of the replacement character, and only that one
        // byte is skipped, so a valid sequence right after it is kept. The reserve is only the
        // input length, so a text with invalid bytes may grow past it.
        std::size_t n = sequence_length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
        (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace utf8

// Maps next_unit's invalid units to U+FFFD with length 1, so callers never see a value above
// U+10FFFF.
Utf8Char next_utf8_char(std::string_view text, std::size_t i) {
    std::size_t next = i;
    std::uint32_t unit = utf8::next_unit(text, next);
    if (unit >= utf8::invalid_unit_base) return Utf8Char{U'\uFFFD', 1};
    return Utf8Char{static_cast<char32_t>(unit), next - i};
}

Utf8Char previous_utf8_char(std::string_view text, std::size_t end) {
    // A character is at most four bytes: the longest well-formed one that ends exactly here.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Tries each start from the farthest back, so the longest well-formed character that ends
    // exactly at end wins. Example: bytes 41 80 with end 2: the walk back stops at 0, 41 ends at
    // 1, and 80 at 1 reads as U+FFFD of length 1, ending at 2.
    for (; start < end; ++start) {
        Utf8Char c = next_utf8_char(text, start);
        if (start + c.length == end) return c;
    }
    // Reached when the character read at end - 1 runs past end; the last byte then stands alone.
    return Utf8Char{U'\uFFFD', 1};
}

std::size_t utf8_char_count(std::string_view text) {
    std::size_t count = 0;
    // next_unit always advances at least one byte, so the loop ends, and each invalid byte counts
    // once.
    for (std::size_t i = 0; i < text.size(); ++count) utf8::next_unit(text, i);
    return count;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // Most text starts and ends with a visible ASCII character: nothing to trim.
    auto visible_ascii = [](char c) { return c > 0x20 && c < 0x7F; };
    if (text.empty() || (visible_ascii(text.front()) && visible_ascii(text.back()))) return text;
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Both loops share the bound begin < end, so an all-space text gives an empty view rather than
    // crossing. For example, U+3000 followed by x moves begin by 3 onto the x, and the back loop
    // stops at once.
    while (begin < end) {
        Utf8Char c = next_utf8_char(text, begin);
        if (!utf8::is_white_space(c.code)) break;
        begin += c.length;
    }
    while (end > begin) {
        Utf8Char c = previous_utf8_char(text, end);
        if (!utf8::is_white_space(c.code)) break;
        end -= c.length;
    }
    return text.substr(begin, end - begin);
}
std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size() && chars < max_chars; ++chars) {
        // An invalid byte has sequence length 0; taking the max with 1 counts it as one character
        // and steps past it. max_chars 0 gives an empty string.
        end += std::max<std::size_t>(utf8::sequence_length(text, end), 1);
    }
    return std::string(text.substr(0, end));
}

}  // namespace velmora
