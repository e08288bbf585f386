/*
 * Decides which tests run, in two passes. The first works on prescan records per file, so that a
 * module whose items cannot match is never imported. The second filters the collected TestItems.
 * Both passes build ids of the form "path::[Class::]name" and compare them with node-id selectors
 * (exact prefixes or globs), with a query expression over name/source/mark/async fields, or with a
 * set of failed ids. The file-level checks return true as soon as one item matches and also return
 * true when they cannot judge, for example with no selectors or an expression that does not parse.
 * The item-level filters move matching shared items out of their by-value input.
 */
#include "discovery/selection.h"
#include "support/print.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include <fmt/format.h>

#include "discovery/glob.h"
#include "query/language.h"

namespace velmora::discovery {

namespace {

bool has_any(std::string_view text, std::string_view chars) {
    return text.find_first_of(chars) != std::string_view::npos;
}

// I is selected by the exact selector E: equal, or E names a module, class or function above it.
bool selected_by(std::string_view id, std::string_view selector) {
    // The match must end at a boundary: selector "a.py::T" selects "a.py::T::test_x" and
    // "a.py::T[1]", but not "a.py::TestB", because the rest "estB" starts with neither "::" nor
    // "[".
    if (!id.starts_with(selector)) return false;
    std::string_view rest = id.substr(selector.size());
    return rest.empty() || rest.starts_with("::") || rest.starts_with("[");
}

struct Selectors {
    // These views borrow from the caller's NodeIds, so a Selectors value must not outlive the
    // selector list.
    std::vector<std::string_view> exact;
    std::vector<Glob> globs;
};

// Joins with a bare comma and no spaces; no marks give an empty string.
std::string joined_marks(const std::vector<std::string>& marks) {
    std::string out;
    for (const auto& mark : marks) {
        if (!out.empty()) out += ',';
        out += mark;
    }
    return out;
}

}  // namespace

std::string escape_node_id_brackets(std::string_view text) {
    // Example: "a.py::t[1]" becomes "a.py::t[[]1[]]", where each one-character class matches the
    // literal bracket.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '[')
            out += "[[]";
        else if (c == ']')
            out += "[]]";
        else
            out += c;
    }
    return out;
}

std::string prescan_item_id(const PrescanItem& item, std::string_view path) {
    if (item.class_name) return fmt::format("{}::{}::{}", path, *item.class_name, item.name);
    return fmt::format("{}::{}", path, item.name);
}

query::QueryEntry item_to_query_entry(const TestItem& item) {
    // Boolean fields travel as the strings "true" and "false", since every entry value is a
    // string.
    return query::QueryEntry{{"name", item.id.str()},
                             {"source", item.path.string()},
                             {"mark", joined_marks(item.markers)},
                             {"async", item.is_async ? "true" : "false"}};
}

query::QueryEntry prescan_item_to_query_entry(const PrescanItem& item, std::string_view path) {
    // Only the item's own marks are used here; file_matches_expression then replaces "mark" with
    // the merged own, class and module marks.
    std::vector<std::string> marks;
    for (const auto& mark : item.marks) marks.push_back(mark.name);
    return query::QueryEntry{{"name", prescan_item_id(item, path)},
                             {"source", std::string(path)},
                             {"mark", joined_marks(marks)},
                             {"async", item.is_async ? "true" : "false"}};
}

bool file_matches_node_ids(const std::vector<PrescanItem>& items, std::string_view path,
                           const std::vector<NodeId>& node_ids) {
    // With no selectors, a file is selected exactly when prescan found at least one test in it.
    if (node_ids.empty()) return !items.empty();
    Selectors selectors;
    for (const auto& id : node_ids) {
        // At file level only '*' and '?' make a glob, so a case selector such as "a.py::t[1]"
        // stays exact and is matched through the reverse test below. Globs that fail to compile
        // are dropped here without a message; filter_by_node_ids is the stage that warns about
        // them.
        if (!has_any(id.view(), "*?")) {
            selectors.exact.push_back(id.view());
        } else if (auto glob = Glob::compile(escape_node_id_brackets(id.view()))) {
            selectors.globs.push_back(std::move(*glob));
        }
    }
    for (const auto& item : items) {
        std::string id = prescan_item_id(item, path);
        for (std::string_view exact : selectors.exact) {
            // The reverse test lets a selector for one parametrized case (or a deeper id) select
            // the function that produces it.
            if (selected_by(id, exact) || selected_by(exact, id)) return true;
        }
        for (const auto& glob : selectors.globs) {
            if (glob.matches(id)) return true;
        }
    }
    return false;
}

bool file_matches_expression(const std::vector<PrescanItem>& items, std::string_view path, std::string_view expression,
                             const std::vector<std::string>* module_marks) {
    auto expr = query::parse_expression(expression);
    if (!expr) return !items.empty();  // the item-level stage reports the error
    for (const auto& item : items) {
        query::QueryEntry entry = prescan_item_to_query_entry(item, path);
        // The test's marks are its own, its class's and its module's.
        std::vector<std::string> marks;
        // Keeps the first occurrence of each mark and preserves the order own, class, module.
        auto add = [&](const std::string& mark) {
            if (std::find(marks.begin(), marks.end(), mark) == marks.end()) marks.push_back(mark);
        };
        for (const auto& mark : item.marks) add(mark.name);
        for (const auto& mark : item.class_marks) add(mark);
        if (module_marks) {
            for (const auto& mark : *module_marks) add(mark);
        }
        // Replaces the single-owner mark list built by prescan_item_to_query_entry.
        entry.set("mark", joined_marks(marks));
        if (query::eval(*expr, entry)) return true;
        // A case is selected by its id too ("name(admin)" selects test_user[admin]).
        const std::string id = prescan_item_id(item, path);
        // Each case is tried only after the bare id has failed; the entry is rebuilt for every
        // item, so the last case name set here does not carry over to the next item.
        for (const std::string& case_id : item.case_ids) {
            entry.set("name", fmt::format("{}[{}]", id, case_id));
            if (query::eval(*expr, entry)) return true;
        }
    }
    return false;
}

bool file_matches_failed(const std::vector<PrescanItem>& items, std::string_view path,
                         const std::unordered_set<std::string>& failed) {
    for (const auto& item : items) {
        std::string id = prescan_item_id(item, path);
        for (const auto& failed_id : failed) {
            // A failed id selects the file if it equals the bare prescan id or adds a case suffix:
            // "a.py::t[2]" matches "a.py::t", but "a.py::t2" does not, because its next character
            // is not '['.
            if (failed_id == id ||
                (failed_id.starts_with(id) && failed_id.size() > id.size() && failed_id[id.size()] == '[')) {
                return true;
            }
        }
    }
    return false;
}

std::vector<std::size_t> unmatched_node_ids(const std::vector<SharedItem>& items, const std::vector<NodeId>& node_ids) {
    std::vector<std::size_t> unmatched;
    for (std::size_t i = 0; i < node_ids.size(); ++i) {
        std::string_view selector = node_ids[i].view();
        // Globs are not reported as unmatched; the result holds indexes into node_ids, not the
        // selectors themselves.
        if (has_any(selector, "*?")) continue;
        bool matched = std::any_of(items.begin(), items.end(),
                                   [&](const SharedItem& item) { return selected_by(item->id.view(), selector); });
        if (!matched) unmatched.push_back(i);
    }
    return unmatched;
}

std::vector<SharedItem> filter_by_node_ids(std::vector<SharedItem> items, const std::vector<NodeId>& node_ids,
                                           const std::set<std::string>& node_id_files) {
    if (node_ids.empty()) return items;
    Selectors selectors;
    for (const auto& id : node_ids) {
        // At item level a '[' also turns a selector into a glob, with its brackets escaped to be
        // literal, so "a.py::t[1]" matches exactly that id rather than acting as a prefix.
        if (!has_any(id.view(), "*?[")) {
            selectors.exact.push_back(id.view());
            continue;
        }
        auto glob = Glob::compile(escape_node_id_brackets(id.view()));
        if (!glob) {
            support::print(stderr, "warning: invalid glob pattern '{}': {}\n", id.view(), glob.error().text());
            continue;
        }
        selectors.globs.push_back(std::move(*glob));
    }
    std::vector<SharedItem> kept;
    for (auto& item : items) {
        // Items from files that no selector names pass through untouched; an empty file set means
        // every item is subject to the selectors.
        if (!node_id_files.empty() && !node_id_files.contains(item->path.string())) {
            kept.push_back(std::move(item));
            continue;
        }
        std::string_view id = item->id.view();
        // An item is kept if any exact selector is a boundary prefix of its id or any glob matches
        // the whole id.
        bool keep = std::any_of(selectors.exact.begin(), selectors.exact.end(),
                                [&](std::string_view e) { return selected_by(id, e); }) ||
            std::any_of(selectors.globs.begin(), selectors.globs.end(), [&](const Glob& g) { return g.matches(id); });
        if (keep) kept.push_back(std::move(item));
    }
    return kept;
}

std::expected<std::vector<SharedItem>, query::DslError> filter_by_expression(std::vector<SharedItem> items,
                                                                             std::string_view expression) {
    // Unlike the file-level parse_expression, this compiles against the Tests field set and
    // returns any error, so a bad expression surfaces at this stage.
    auto expr = query::compile_query(expression, config::ResourceKind::Tests);
    if (!expr) return std::unexpected(std::move(expr.error()));
    std::vector<SharedItem> kept;
    for (auto& item : items) {
        if (query::eval(*expr, item_to_query_entry(*item))) kept.push_back(std::move(item));
    }
    return kept;
}

std::vector<SharedItem> filter_last_failed(const std::vector<SharedItem>& items,
                                           const std::unordered_set<std::string>& failed) {
    std::vector<SharedItem> kept;
    for (const auto& item : items) {
        // Only exact ids count here: a failed "a.py::t[2]" keeps that case alone, not its sibling
        // cases.
        if (failed.contains(item->id.str())) kept.push_back(item);
    }
    return kept;
}

std::vector<SharedItem> sort_failed_first(std::vector<SharedItem> items,
                                          const std::unordered_set<std::string>& failed) {
    // stable_partition keeps the original relative order both among the failed items moved to the
    // front and among the rest.
    std::stable_partition(items.begin(), items.end(),
                          [&](const SharedItem& item) { return failed.contains(item->id.str()); });
    return items;
}

std::vector<ModuleGroup> group_by_module(const std::vector<SharedItem>& items) {
    std::vector<ModuleGroup> groups;
    // Maps each path to its position in groups, so the order of first appearance is kept without
    // sorting.
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& item : items) {
        std::string path = item->path.string();
        auto [it, inserted] = index.try_emplace(path, groups.size());
        if (inserted) groups.push_back(ModuleGroup{path, {}});
        groups[it->second].items.push_back(item);
    }
    return groups;
}

std::string format_dsl_error(std::string_view expression, const query::DslError& error) {
    return query::render_diagnostic(expression, error, false);
}

}  // namespace velmora::discovery
