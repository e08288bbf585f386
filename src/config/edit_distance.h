// "Did you mean" suggestions: the closest candidate by Levenshtein distance.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::config {

// Levenshtein distance over Unicode scalar values of two UTF-8 texts. A byte that does not start
// a well-formed sequence counts as one unit of its own.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The distance within which a name is suggested for a mistyped one, here and in the companion
// package's own suggestion (tests/cases/closest_match.json holds the cases both sides check).
inline constexpr std::size_t kSuggestionMaxDistance = 2;

// The candidate nearest to `target` within `max_distance`; on equal distances the earlier one.
std::optional<std::string> closest_match(std::string_view target, const std::vector<std::string>& candidates,
                                         std::size_t max_distance);

}  // namespace velmora::config
