// The entries of the resources that are read from source without importing it: tests, marks and
// helpers. Each file is parsed once and its tree released as soon as its entries are taken; a file
// that does not parse is passed over.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/entry.h"

namespace velmora::query {

// The entry of one test function: name "path::function" or "path::Class::function", source the
// path, mark the decorator mark names joined by ",", async "true" or "false".
QueryEntry make_test_entry(std::string_view path, std::string_view function, std::optional<std::string_view> class_name,
                           bool is_async, std::string_view marks);

// The "note" of a test entry that stands for parametrize cases the source does not tell.
inline constexpr std::string_view kNotExpandedNote = "parametrize cases not expanded";

// One entry per test function and per test method of a Test* class, files in the given order,
// functions in source order. A parametrized test gives one entry per case ("path::test[id]"),
// with the case's own marks after the function's; when its cases can only be known by importing
// the module, it gives one entry for the function with the field "note" = kNotExpandedNote.
std::vector<QueryEntry> extract_test_entries(std::span<const std::filesystem::path> files);

// How many entries extract_test_entries gives for `files`, and how many of them stand for cases
// not expanded, counted without building them.
struct TestEntryCount {
    std::size_t entries = 0;
    std::size_t not_expanded = 0;
};
TestEntryCount count_test_entries(std::span<const std::filesystem::path> files);

// One entry per mark name, sorted: the registered names and every decorator mark used by tests,
// with the sorted files that use it in used_in.
std::vector<QueryEntry> extract_mark_entries(std::span<const std::filesystem::path> files,
                                             std::span<const std::string> registered);

// The fixtures the test modules define themselves, read from their source: one entry per fixture
// with the fields the fixture session gives the others (name, source, description, shared,
// autouse, async, origin "module" or "class", line). A field the source does not tell (a
// `shared=` that is not a literal) is left out. Files in the given order.
std::vector<QueryEntry> extract_module_fixture_entries(std::span<const std::filesystem::path> files);

// One entry per module-level helper function of each conftest, conftests in the given order.
std::vector<QueryEntry> extract_helper_entries(std::span<const std::filesystem::path> conftests);

}  // namespace velmora::query
