// How query entries are printed: aligned columns for a terminal, tab-separated lines for pipes,
// JSON lines, and the one-line count.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/enums.h"
#include "query/entry.h"

namespace velmora::query {

// The fields shown per entry: helpers show name and source, tests their name and note (which
// says when an entry stands for parametrize cases not listed), every other resource the name.
std::span<const std::string_view> default_columns(config::ResourceKind resource);

// One line per entry with every column but the last padded to its widest value plus two spaces,
// then a blank line and "N result(s)". Empty values at the end of a row are left out, with their
// padding. No entries: "no results".
std::string format_columnar(const std::vector<QueryEntry>& entries, std::span<const std::string_view> columns);

// One line per entry, the column values joined by tabs; empty values at the end of a row are
// left out. No entries: "no results".
std::string format_tab(const std::vector<QueryEntry>& entries, std::span<const std::string_view> columns);

// One compact JSON object per line with all the entry's fields, keys sorted. No entries: "".
std::string format_jsonl(const std::vector<QueryEntry>& entries);

// "12 tests", and when some of them are functions whose parametrize cases are not listed,
// "12 tests (2 functions with parametrize cases not expanded)".
std::string format_count(std::size_t count, config::ResourceKind resource, std::size_t not_expanded = 0);

}  // namespace velmora::query
