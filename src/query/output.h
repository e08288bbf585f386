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

// The fields shown per entry: helpers show name and source, every other resource the name.
std::span<const std::string_view> default_columns(ResourceKind resource);

// One line per entry with every column but the last padded to its widest value plus two spaces,
// then a blank line and "N result(s)". No entries: "no results".
std::string format_columnar(const std::vector<QueryEntry>& entries, std::span<const std::string_view> columns);

// One line per entry, the column values joined by tabs. No entries: "no results".
std::string format_tab(const std::vector<QueryEntry>& entries, std::span<const std::string_view> columns);

// One compact JSON object per line with all the entry's fields, keys sorted. No entries: "".
std::string format_jsonl(const std::vector<QueryEntry>& entries);

// "12 tests".
std::string format_count(std::size_t count, ResourceKind resource);

} // namespace velmora::query
