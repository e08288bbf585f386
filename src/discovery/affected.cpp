/*
 * Works out which test files a git change since a base reference can influence.
 * filter_affected_test_files asks git for the repository top level, the files changed since base
 * and the untracked files not ignored. It splits the changed .py paths into conftest.py changes
 * and other modules, and returns RunEverything at once when a line is exactly "pyproject.toml". A
 * test file is affected when it is itself changed, lies under a directory with a changed
 * conftest.py, or imports a changed module or package, which resolve_affected finds by parsing
 * each remaining file. The result keeps the order of test_files.
 */
#include "discovery/affected.h"

#include <algorithm>

#include <fmt/format.h>

#include "discovery/source_model.h"
#include "support/process.h"
#include "types/utf8.h"

namespace velmora::discovery {

namespace fs = std::filesystem;
namespace ast = python_ast;

namespace {

// A zero exit is no error. Any other exit carries git's stderr, unless that text contains "not a
// git repository" in any ASCII case, which becomes NotGitRepo.
std::optional<AffectedError> check_git_output(const support::CommandOutput& output) {
    if (output.exit_status == 0) return std::nullopt;
    std::string err = to_utf8_lossy(output.err);
    std::string lower = err;
    // Lowercases ASCII letters only; other bytes pass through unchanged.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.find("not a git repository") != std::string::npos) return AffectedError{AffectedError::NotGitRepo{}};
    return AffectedError{AffectedError::GitFailed{err}};
}

// Falls back to the path as given when it cannot be resolved, for example when it does not exist,
// so callers still get a usable path.
fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

// "pkg/sub/mod.py" gives pkg, pkg.sub, pkg.sub.mod; "pkg/__init__.py" gives pkg.
std::vector<std::string> module_prefixes(const std::string& path) {
    std::vector<std::string> parts;
    // replace_extension() with no argument drops ".py", and iterating a path yields its
    // components.
    fs::path p = fs::path(path).replace_extension();
    for (const auto& part : p) parts.push_back(part.string());
    if (!parts.empty() && parts.back() == "__init__") parts.pop_back();
    std::vector<std::string> prefixes;
    std::string name;
    for (const auto& part : parts) {
        name += (name.empty() ? "" : ".") + part;
        prefixes.push_back(name);
    }
    return prefixes;
}

// For "a.b.c" this inserts "a", "a.b" and "a.b.c", so an import also matches a change to any
// package above it.
void add_dotted_prefixes(const std::string& dotted, std::set<std::string>& out) {
    for (std::size_t dot = dotted.find('.'); dot != std::string::npos; dot = dotted.find('.', dot + 1)) {
        out.insert(dotted.substr(0, dot));
    }
    out.insert(dotted);
}

// Compares component by component: true when every component of dir equals the file's leading one.
// Thus /r/tests contains /r/tests/a/test_x.py but not /r/tests2/x.py.
bool is_within(const fs::path& file, const fs::path& dir) {
    auto d = dir.begin();
    auto f = file.begin();
    for (; d != dir.end(); ++d, ++f) {
        if (f == file.end() || *d != *f) return false;
    }
    return true;
}

}  // namespace

// Uses an explicit stack to reach statements nested in compound statements. `import a.b` records
// "a.b", while relative from-imports (level above 0) and a from-import with no module record
// nothing.
void collect_imports(const ast::Stmt& statement, std::set<std::string>& names) {
    std::vector<const ast::Stmt*> stack{&statement};
    while (!stack.empty()) {
        const ast::Stmt* stmt = stack.back();
        stack.pop_back();
        if (const auto* import = stmt->as<ast::Import>()) {
            for (const ast::Alias& alias : import->names) names.emplace(alias.name);
        } else if (const auto* from = stmt->as<ast::ImportFrom>()) {
            if (from->level == 0 && !from->module.empty()) names.emplace(from->module);
        }
        auto children = ast::compound_children(*stmt);
        stack.insert(stack.end(), children.begin(), children.end());
    }
}

// Both sides are expanded to every dotted prefix before matching. With a change to
// "pkg/sub/mod.py", the changed names are pkg, pkg.sub and pkg.sub.mod, so a test importing
// pkg.other also hits, because both contain "pkg".
std::vector<fs::path> resolve_affected(const std::vector<fs::path>& files, const std::vector<std::string>& changed) {
    std::set<std::string> changed_names;
    for (const auto& path : changed) {
        for (auto& prefix : module_prefixes(path)) changed_names.insert(std::move(prefix));
    }
    std::vector<fs::path> affected;
    // No changed names means no file can match, so no file is parsed.
    if (changed_names.empty()) return affected;
    for (const auto& file : files) {
        auto parsed = ast::parse_file(file);
        // A file that does not parse is left out of the result.
        if (!parsed) continue;
        std::set<std::string> imports;
        for (const ast::Stmt* stmt : parsed->body) collect_imports(*stmt, imports);
        std::set<std::string> expanded;
        for (const auto& name : imports) add_dotted_prefixes(name, expanded);
        bool hit = std::any_of(expanded.begin(), expanded.end(),
                               [&](const std::string& n) { return changed_names.contains(n); });
        if (hit) affected.push_back(file);
    }
    return affected;
}

AffectedResult filter_affected_test_files(const std::vector<fs::path>& test_files, const fs::path& rootdir,
                                          const std::string& base) {
    fs::path root = canonical_or_same(rootdir);
    auto toplevel_run =
        support::run_command({"git", "--no-optional-locks", "rev-parse", "--show-toplevel"}, root.string());
    if (!toplevel_run) {
        return AffectedError{AffectedError::GitFailed{
            fmt::format("failed to run `git rev-parse` in {}: {}", root.string(), toplevel_run.error())}};
    }
    if (auto error = check_git_output(*toplevel_run)) return *error;
    // Trimming drops the newline git prints after the path.
    std::string toplevel_text(trim_unicode_whitespace(to_utf8_lossy(toplevel_run->out)));
    fs::path toplevel = canonical_or_same(toplevel_text);

    // Called with `--name-only`, this lists paths relative to the top level, so each is joined to
    // toplevel below.
    auto diff = support::run_command({"git", "--no-optional-locks", "diff", "--name-only", base}, toplevel.string());
    if (!diff) {
        return AffectedError{AffectedError::GitFailed{
            fmt::format("failed to run `git diff` in {}: {}", toplevel.string(), diff.error())}};
    }
    if (auto error = check_git_output(*diff)) return *error;

    // New files count as changed: a new test file, or a new module a test imports (ignored files
    // excepted, as git excepts them).
    auto untracked = support::run_command(
        {"git", "--no-optional-locks", "ls-files", "--others", "--exclude-standard", "--full-name"}, toplevel.string());
    if (!untracked) {
        return AffectedError{AffectedError::GitFailed{
            fmt::format("failed to run `git ls-files` in {}: {}", toplevel.string(), untracked.error())}};
    }
    if (auto error = check_git_output(*untracked)) return *error;

    std::vector<std::string> conftest_changes;
    std::vector<std::string> module_changes;
    // Reads both outputs line by line, accepting a final line without a newline and a CRLF ending.
    for (std::string_view out : {std::string_view(diff->out), std::string_view(untracked->out)}) {
        for (std::size_t start = 0; start < out.size();) {
            std::size_t nl = out.find('\n', start);
            std::string_view line =
                out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            start = nl == std::string_view::npos ? out.size() : nl + 1;
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.empty()) continue;
            if (line == "pyproject.toml") return RunEverything{};
            // Only .py paths matter from here. Any name ending in conftest.py goes to
            // conftest_changes, and every other path goes to module_changes.
            if (!line.ends_with(".py")) continue;
            (line.ends_with("conftest.py") ? conftest_changes : module_changes).emplace_back(line);
        }
    }

    std::set<fs::path> affected;
    // A changed test file is affected when its path equals toplevel joined with the change,
    // compared as path objects.
    for (const auto& change : module_changes) {
        fs::path changed = toplevel / change;
        for (const auto& file : test_files) {
            if (file == changed) affected.insert(file);
        }
    }
    std::set<fs::path> conftest_dirs;
    // Every test file under the directory of a changed conftest.py is affected, at any depth.
    for (const auto& change : conftest_changes) conftest_dirs.insert((toplevel / change).parent_path());
    for (const auto& file : test_files) {
        for (const auto& dir : conftest_dirs) {
            if (is_within(file, dir)) affected.insert(file);
        }
    }
    // Only files not yet affected need to be parsed for imports.
    std::vector<fs::path> remaining;
    for (const auto& file : test_files) {
        if (!affected.contains(file)) remaining.push_back(file);
    }
    if (!remaining.empty() && !module_changes.empty()) {
        for (auto& file : resolve_affected(remaining, module_changes)) affected.insert(std::move(file));
    }
    // The set is used only for membership; the output follows the order of test_files.
    std::vector<fs::path> result;
    for (const auto& file : test_files) {
        if (affected.contains(file)) result.push_back(file);
    }
    return result;
}

}  // namespace velmora::discovery
