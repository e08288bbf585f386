// How the two sides of a failed comparison are shown: a caret under the first difference for
// one-line values, a line diff for multi-line values and pretty-printed collections, and a table
// of differing fields for dataclass-like values.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "types/outcome.h"

namespace velmora::reporter::format {

// Empty when the sides are equal; otherwise the lines (each ending in "\n") that show how `left`
// differs from `right` for the comparison operator `op`.
std::string fmt_diff(std::string_view left, std::string_view right, std::string_view op, bool color);

// A diff over all lines of both texts: "  " unchanged, "- " only in left, "+ " only in right.
std::string fmt_multi_line_diff(std::string_view left, std::string_view right, bool color);

// Whether `text` looks like the repr of a tuple, list, dict, set or frozenset (and was not
// truncated with "...").
bool is_collection_repr(std::string_view text);

// One top-level element per line: "[1, [2, 3]]" becomes "[\n  1,\n  [2, 3],\n]".
std::string pretty_print_collection(std::string_view text);

// "field diffs (Type):" and one line per differing field; empty for no fields.
std::string fmt_field_diffs(std::span<const FieldDiff> field_diffs, std::string_view left, bool color);

}  // namespace velmora::reporter::format
