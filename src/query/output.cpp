/*
 * Renders query entries as columns, tab-separated lines, JSON lines or a count. Columnar output
 * makes one pass measuring each column's widest value in UTF-8 characters, then a second pass
 * writing rows. Both row formats use shown_columns, so trailing empty values and their separators
 * drop out. JSON lines copy every field of an entry into one object.
 */
#include "query/output.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "types/utf8.h"

namespace velmora::query {

namespace {

constexpr std::array<std::string_view, 1> kNameColumn{"name"};
constexpr std::array<std::string_view, 2> kNameNoteColumns{"name", "note"};
constexpr std::array<std::string_view, 2> kNameSourceColumns{"name", "source"};

std::string_view field_or_empty(const QueryEntry& entry, std::string_view column) {
    const std::string* value = entry.get(column);
    // A missing field and an empty one read the same, so columns treat them alike.
    return value ? std::string_view(*value) : std::string_view();
}

// How many of the columns a row shows: trailing empty values are left out (a test's note is
// empty on most rows), the first column always shows.
std::size_t shown_columns(const QueryEntry& entry, std::span<const std::string_view> columns) {
    std::size_t shown = columns.size();
    while (shown > 1 && field_or_empty(entry, columns[shown - 1]).empty()) --shown;
    return shown;
}

std::string line_of_object(const QueryEntry& entry) {
    nlohmann::json object = nlohmann::json::object();
    // nlohmann::json objects keep keys in a sorted map, which gives the sorted key order.
    for (const auto& [name, value] : entry) object[name] = value;
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {  // text that is not UTF-8
        return "{}";
    }
}

}  // namespace

std::span<const std::string_view> default_columns(config::ResourceKind resource) {
    if (resource == config::ResourceKind::Helpers) return kNameSourceColumns;
    if (resource == config::ResourceKind::Tests) return kNameNoteColumns;
    return kNameColumn;
}

std::string format_columnar(const std::vector<QueryEntry>& entries, std::span<const std::string_view> columns) {
    if (entries.empty()) return "no results\n";
    std::vector<std::size_t> widths(columns.size(), 0);
    for (const auto& entry : entries) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            // Widths count rows whose trailing columns are later cut, so alignment stays the same
            // for every row.
            widths[c] = std::max(widths[c], utf8_char_count(field_or_empty(entry, columns[c])));
        }
    }
    std::string out;
    for (const auto& entry : entries) {
        const std::size_t shown = shown_columns(entry, columns);
        for (std::size_t c = 0; c < shown; ++c) {
            std::string_view value = field_or_empty(entry, columns[c]);
            out += value;
            // Example: widths[0] = 10 and value "abc" add 9 spaces, so the next column starts 12
            // characters in.
            if (c + 1 < shown) out.append(widths[c] + 2 - utf8_char_count(value), ' ');
        }
        out += '\n';
    }
    out += fmt::format("\n{} {}\n", entries.size(), entries.size() == 1 ? "result" : "results");
    return out;
}

std::string format_tab(const std::vector<QueryEntry>& entries, std::span<const std::string_view> columns) {
    if (entries.empty()) return "no results\n";
    std::string out;
    for (const auto& entry : entries) {
        const std::size_t shown = shown_columns(entry, columns);
        for (std::size_t c = 0; c < shown; ++c) {
            if (c > 0) out += '\t';
            out += field_or_empty(entry, columns[c]);
        }
        out += '\n';
    }
    return out;
}

std::string format_jsonl(const std::vector<QueryEntry>& entries) {
    std::string out;
    for (const auto& entry : entries) {
        out += line_of_object(entry);
        out += '\n';
    }
    return out;
}

std::string format_count(std::size_t count, config::ResourceKind resource, std::size_t not_expanded) {
    if (not_expanded == 0) return fmt::format("{} {}\n", count, config::enum_word(resource));
    return fmt::format("{} {} ({} function{} with parametrize cases not expanded)\n", count,
                       config::enum_word(resource), not_expanded, not_expanded == 1 ? "" : "s");
}

}  // namespace velmora::query
