#include "query/extract.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/parallel_for.h>

#include "discovery/source_model.h"
#include "types/signal_guard.h"

namespace velmora::query {

namespace ast = velmora::python_ast;
namespace fs = std::filesystem;

namespace {

bool is_test_name(std::string_view name) { return name.starts_with("test_"); }

const ast::FunctionDef* as_function(const ast::Stmt& statement) { return statement.as<ast::FunctionDef>(); }

std::string decorator_marks(const ast::FunctionDef& function) {
    std::string marks;
    for (const ast::Expr* decorator : function.decorator_list) {
        auto name = ast::extract_mark_name(*decorator);
        if (!name) continue;
        if (!marks.empty()) marks += ',';
        marks += *name;
    }
    return marks;
}

QueryEntry test_entry(std::string_view path, const ast::FunctionDef& function,
                      std::optional<std::string_view> class_name) {
    bool is_async = function.kind == ast::StmtKind::AsyncFunctionDef;
    return make_test_entry(path, function.name, class_name, is_async, decorator_marks(function));
}

std::vector<QueryEntry> tests_of_file(const fs::path& file) {
    std::vector<QueryEntry> entries;
    auto parsed = ast::parse_file(file);
    if (!parsed) return entries;
    const std::string path = file.string();
    for (const ast::Stmt* statement : parsed->body) {
        if (const auto* function = as_function(*statement)) {
            if (is_test_name(function->name)) entries.push_back(test_entry(path, *function, std::nullopt));
        } else if (const auto* cls = statement->as<ast::ClassDef>(); cls && cls->name.starts_with("Test")) {
            for (const ast::Stmt* member : cls->body) {
                const auto* method = as_function(*member);
                if (method && is_test_name(method->name)) entries.push_back(test_entry(path, *method, cls->name));
            }
        }
    }
    return entries;
}

// Runs `per_file` on every file on the thread pool; the results come back in file order.
template <class T, class PerFile>
std::vector<T> map_files(std::span<const fs::path> files, PerFile per_file) {
    std::vector<T> results(files.size());
    SignalsBlocked blocked;  // the pool's threads may start here and must not take Ctrl-C
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) { results[i] = per_file(files[i]); });
    return results;
}

} // namespace

QueryEntry make_test_entry(std::string_view path, std::string_view function,
                           std::optional<std::string_view> class_name, bool is_async, std::string_view marks) {
    std::string name = class_name ? fmt::format("{}::{}::{}", path, *class_name, function)
                                  : fmt::format("{}::{}", path, function);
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

std::vector<QueryEntry> extract_mark_entries(std::span<const fs::path> files, std::span<const std::string> registered) {
    using Marks = std::optional<std::vector<std::string>>;  // nothing when the file does not parse
    auto per_file = map_files<Marks>(files, [](const fs::path& file) -> Marks {
        auto parsed = ast::parse_file(file);
        if (!parsed) return std::nullopt;
        return ast::extract_decorator_marks(parsed->body);
    });
    std::map<std::string, std::set<std::string>> used_in;
    for (const auto& name : registered) used_in[name];
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!per_file[i]) continue;
        for (auto& name : *per_file[i]) used_in[std::move(name)].insert(files[i].string());
    }
    std::vector<QueryEntry> entries;
    entries.reserve(used_in.size());
    for (const auto& [name, paths] : used_in) {
        entries.push_back(QueryEntry{{"name", name}, {"used_in", fmt::format("{}", fmt::join(paths, ","))}});
    }
    return entries;
}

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

} // namespace velmora::query
