// A unified diff of two texts, as `patch -p1` and `git apply` read it, built on the reporter's
// line diff.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::migrate {

struct UnifiedDiff {
    std::string text;  // empty when the texts are equal
    std::size_t removed = 0;  // lines of `before` that changed or went
    std::size_t added = 0;  // lines of `after` that are new or changed
};

// Lines are compared with their line ends, so a change of "\r\n" shows. A last line without a
// line end is followed by "\ No newline at end of file". `before_name` "/dev/null" makes a diff
// that creates the file.
UnifiedDiff unified_diff(std::string_view before_name, std::string_view after_name, std::string_view before,
                         std::string_view after, std::size_t context = 3);

}  // namespace velmora::migrate
