// UTF-8 helpers for byte strings that may or may not be valid text (file names, patterns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::discovery::utf8 {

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

} // namespace velmora::discovery::utf8
