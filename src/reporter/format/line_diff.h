// A line diff: the shortest edit script between two lists of lines (Myers' O(ND) algorithm in
// linear space), so two long texts that differ in a few places cost little time and memory.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmora::reporter::format {

enum class DiffTag { equal, removed, added };

// One line of the diff: `index` is the line's position in `left` for `equal` and `removed`, in
// `right` for `added`.
struct DiffLine {
    DiffTag tag;
    std::size_t index;

    bool operator==(const DiffLine&) const = default;
};

// Every line of both inputs appears exactly once, in order; the number of `equal` lines is the
// length of a longest common subsequence. Within a run of changed lines all removals come before
// all additions.
std::vector<DiffLine> diff_lines(const std::vector<std::string_view>& left, const std::vector<std::string_view>& right);

}  // namespace velmora::reporter::format
