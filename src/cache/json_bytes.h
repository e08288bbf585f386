// The bytes of the cache file's JSON text, shared by its writer and its quick reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velmora::cache {

// Bytes a JSON string cannot carry as they are: controls, quote, backslash, and the start of
// anything beyond ASCII (checked to be UTF-8).
inline constexpr std::array<bool, 256> kNeedsCare = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return table;
}();

// A line break and indentation for any level of the format (it nests seven deep).
inline constexpr std::string_view kIndent = "\n                                ";
inline constexpr int kDeepestLevel = 15;

// Whether any of the eight bytes of `word` needs care (see kNeedsCare): a byte below 0x20, a
// quote, a backslash, or one with the high bit set. A word-wide test, so that the plain text that
// makes up almost all of a cache file is handled eight bytes at a step.
inline bool word_needs_care(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    // Below 0x20: exact when no byte has its high bit set, and such a byte answers yes anyway.
    std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
    return (control | has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) | (word & kHighs)) !=
        0;
}

// The position of the first byte at or after `from` that needs care, or the text's size.
inline std::size_t first_needing_care(std::string_view text, std::size_t from) {
    std::uint64_t word;
    while (from + 8 <= text.size() && (std::memcpy(&word, text.data() + from, 8), !word_needs_care(word))) from += 8;
    while (from < text.size() && !kNeedsCare[static_cast<unsigned char>(text[from])]) ++from;
    return from;
}

}  // namespace velmora::cache
