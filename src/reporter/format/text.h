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

}  // namespace velmora::reporter::format
