/*
 * Builds query entries for tests, marks, module fixtures and conftest helpers by reading Python
 * source through the prescan and the AST parser. The per-file work for tests, counts, marks and
 * module fixtures runs through map_files on the thread pool. Each result lands in its file's own
 * slot, so the flattening loops keep the given file order whichever thread finishes first. Files
 * that fail to prescan or parse give nothing rather than an error. count_test_entries repeats
 * add_test_entries' rule of one entry per expanded case, else one per function, so the two must
 * change together.
 */
#include "query/extract.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/parallel_for.h>

#include "discovery/fixture_scan.h"
#include "discovery/prescan.h"
#include "discovery/source_model.h"
#include "types/signal_guard.h"

namespace velmora::query {

namespace ast = velmora::discovery::python_ast;
namespace fs = std::filesystem;

namespace {

// The function's own marks keep their order and any duplicates; a case mark is appended only when
// no name collected so far equals it. For example, function marks slow,db and case marks db,net
// give "slow,db,net". The views point into item and case_marks, which both outlive the format
// call.
std::string joined_marks(const discovery::PrescanItem& item, const std::vector<std::string>& case_marks) {
    std::vector<std::string_view> names;
    for (const auto& mark : item.marks) names.push_back(mark.name);
    for (const auto& mark : case_marks) {
        if (std::find(names.begin(), names.end(), mark) == names.end()) names.push_back(mark);
    }
    return fmt::format("{}", fmt::join(names, ","));
}

// The entries of one test: one per parametrize case when the cases can be read from the source,
// else one for the function, with a note when it stands for cases not listed.
void add_test_entries(std::vector<QueryEntry>& entries, const std::string& path, const discovery::PrescanItem& item,
                      const discovery::ParametrizeCases& cases) {
    // Any alternative other than ExpandedCases gives a single entry for the whole function; of
    // those, only NotExpanded also gets the note.
    const auto* expanded = std::get_if<discovery::ExpandedCases>(&cases);
    if (!expanded) {
        QueryEntry entry = make_test_entry(path, item.name, item.class_name, item.is_async, joined_marks(item, {}));
        if (std::holds_alternative<discovery::NotExpanded>(cases)) entry.set("note", std::string(kNotExpandedNote));
        entries.push_back(std::move(entry));
        return;
    }
    // Each case id goes in brackets after the function name, so test_add with id "1-2" becomes
    // "test_add[1-2]". An ExpandedCases holding no cases gives no entry for this test at all.
    for (const discovery::ParamCase& c : expanded->cases) {
        std::string function = fmt::format("{}[{}]", item.name, c.id);
        entries.push_back(make_test_entry(path, function, item.class_name, item.is_async, joined_marks(item, c.marks)));
    }
}

// The tests of one file as the prescan sees them, so that `query` and selection agree on what a
// test is, with their parametrize cases.
std::vector<QueryEntry> tests_of_file(const fs::path& file) {
    std::vector<QueryEntry> entries;
    // A prescan that does not yield a PrescanResult leaves this file with no entries and reports
    // nothing.
    auto outcome = discovery::prescan_with_ast(file, false);
    const auto* result = std::get_if<discovery::PrescanResult>(&outcome);
    if (!result) return entries;
    const std::string path = file.string();
    for (const discovery::PrescanItem& item : result->items) add_test_entries(entries, path, item, item.cases);
    return entries;
}

// Runs `per_file` on every file on the thread pool; the results come back in file order.
template <class T, class PerFile>
std::vector<T> map_files(std::span<const fs::path> files, PerFile per_file) {
    // The vector is sized up front so that each index is written by exactly one task, which needs
    // no lock; T must be default-constructible.
    std::vector<T> results(files.size());
    SignalsBlocked blocked;  // the pool's threads may start here and must not take Ctrl-C
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) { results[i] = per_file(files[i]); });
    return results;
}

}  // namespace

QueryEntry make_test_entry(std::string_view path, std::string_view function, std::optional<std::string_view> class_name,
                           bool is_async, std::string_view marks) {
    // With path "tests/test_a.py", class "TestX" and function "test_y", the name is
    // "tests/test_a.py::TestX::test_y"; with no class it is "tests/test_a.py::test_y".
    std::string name =
        class_name ? fmt::format("{}::{}::{}", path, *class_name, function) : fmt::format("{}::{}", path, function);
    return QueryEntry{{"name", std::move(name)},
                      {"source", std::string(path)},
                      {"mark", std::string(marks)},
                      {"async", is_async ? "true" : "false"}};
}

std::vector<QueryEntry> extract_test_entries(std::span<const fs::path> files) {
    auto per_file = map_files<std::vector<QueryEntry>>(files, tests_of_file);
    std::vector<QueryEntry> entries;
    for (auto& file_entries : per_file) {
        for (auto& entry : file_entries) entries.push_back(std::move(entry));
    }
    return entries;
}

TestEntryCount count_test_entries(std::span<const fs::path> files) {
    auto per_file = map_files<TestEntryCount>(files, [](const fs::path& file) {
        TestEntryCount count;
        auto outcome = discovery::prescan_with_ast(file, false);
        const auto* result = std::get_if<discovery::PrescanResult>(&outcome);
        if (!result) return count;
        // As add_test_entries makes them: one per case, else one for the function.
        for (const discovery::PrescanItem& item : result->items) {
            if (const auto* expanded = std::get_if<discovery::ExpandedCases>(&item.cases)) {
                // An expanded test adds its case count, which may be zero, matching the number of
                // entries add_test_entries would push.
                count.entries += expanded->cases.size();
            } else {
                ++count.entries;
                if (std::holds_alternative<discovery::NotExpanded>(item.cases)) ++count.not_expanded;
            }
        }
        return count;
    });
    TestEntryCount total;
    for (const auto& count : per_file) {
        total.entries += count.entries;
        total.not_expanded += count.not_expanded;
    }
    return total;
}

std::vector<QueryEntry> extract_mark_entries(std::span<const fs::path> files, std::span<const std::string> registered) {
    using Marks = std::optional<std::vector<std::string>>;  // nothing when the file does not parse
    auto per_file = map_files<Marks>(files, [](const fs::path& file) -> Marks {
        auto parsed = ast::parse_file(file);
        if (!parsed) return std::nullopt;
        return ast::extract_decorator_marks(parsed->body);
    });
    // std::map keeps the mark names sorted and std::set keeps each mark's paths sorted and free of
    // duplicates, which gives the sorted output the header promises.
    std::map<std::string, std::set<std::string>> used_in;
    // Registered names are inserted with an empty set, so a registered mark that no file uses
    // still gets an entry whose used_in is empty.
    for (const auto& name : registered) used_in[name];
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!per_file[i]) continue;
        // Names are moved out of per_file because it is not read again; a file that uses the same
        // mark several times is listed once.
        for (auto& name : *per_file[i]) used_in[std::move(name)].insert(files[i].string());
    }
    std::vector<QueryEntry> entries;
    entries.reserve(used_in.size());
    for (const auto& [name, paths] : used_in) {
        entries.push_back(QueryEntry{{"name", name}, {"used_in", fmt::format("{}", fmt::join(paths, ","))}});
    }
    return entries;
}

std::vector<QueryEntry> extract_module_fixture_entries(std::span<const fs::path> files) {
    auto per_file = map_files<std::vector<QueryEntry>>(files, [](const fs::path& file) {
        std::vector<QueryEntry> entries;
        auto parsed = ast::parse_file(file);
        if (!parsed) return entries;
        const std::string source = file.string();
        // Booleans become the strings "true" and "false", the same spelling the test entries use.
        auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
        for (discovery::StaticFixture& fixture : discovery::module_fixtures(*parsed)) {
            QueryEntry entry{{"name", std::move(fixture.name)},
                             {"source", source},
                             {"async", flag(fixture.is_async)},
                             {"origin", fixture.in_class ? "class" : "module"},
                             {"line", std::to_string(fixture.line)}};
            // Description, shared and autouse are optional, and each field is added only when the
            // source gives a value, so entries from one file may carry different fields.
            if (fixture.description) entry.set("description", std::move(*fixture.description));
            if (fixture.shared) entry.set("shared", flag(*fixture.shared));
            if (fixture.autouse) entry.set("autouse", flag(*fixture.autouse));
            entries.push_back(std::move(entry));
        }
        return entries;
    });
    std::vector<QueryEntry> entries;
    for (auto& file_entries : per_file) {
        for (auto& entry : file_entries) entries.push_back(std::move(entry));
    }
    return entries;
}

// Runs sequentially on the calling thread rather than through map_files; a conftest that does not
// parse is skipped.
std::vector<QueryEntry> extract_helper_entries(std::span<const fs::path> conftests) {
    std::vector<QueryEntry> entries;
    for (const auto& conftest : conftests) {
        auto parsed = ast::parse_file(conftest);
        if (!parsed) continue;
        for (auto& name : ast::extract_helpers(parsed->body)) {
            entries.push_back(QueryEntry{{"name", std::move(name)}, {"source", conftest.string()}});
        }
    }
    return entries;
}

}  // namespace velmora::query
