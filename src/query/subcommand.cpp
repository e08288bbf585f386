/*
 * Runs the `query` subcommand. query_flow first decides whether the fixture session is needed,
 * then discovers files and opens the session only in that case. run_query collects the resource's
 * entries, drops those the compiled expression rejects, narrows them to the shard, and renders the
 * inspected entry, a count, JSON lines or columns. collect_entries reads tests, marks and helpers
 * from source and takes fixtures and plugins from the session. print_query, print_tree and
 * fzf_flow turn the results into output and an exit code.
 */
#include "query/subcommand.h"
#include "support/print.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "bridge/query_calls.h"
#include "query/extract.h"
#include "query/fzf.h"
#include "query/inspect.h"
#include "query/language.h"
#include "query/output.h"

namespace velmora::query {

namespace fs = std::filesystem;

namespace {

using Files = std::vector<fs::path>;

// The fields a predicate may name only when the entries come from the fixture session.
bool is_python_field(std::string_view name) { return name == "shared" || name == "autouse" || name == "protocol"; }

// Turns the bridge's error into its display text, so every collector returns the same string error
// type.
std::expected<std::vector<QueryEntry>, std::string> from_python(bridge::py::Result<std::vector<QueryEntry>> entries) {
    if (!entries) return std::unexpected(entries.error().display());
    return std::move(*entries);
}

// Unlike print_query, an fzf failure maps to TestsFailed rather than UsageError.
ExitCode fzf_flow(const config::QueryArgs& args, const Files& test_files, const Files& conftests,
                  const bridge::FixtureSession* session, const config::Config& config) {
    if (auto error = run_fzf(args, test_files, conftests, session, config)) {
        support::print(stderr, "error: {}\n", *error);
        return ExitCode::TestsFailed;
    }
    return ExitCode::Success;
}

// The keep callback captures `args` and `shared` by reference; the ShardFilter lives only for this
// call, so those references outlive every use inside run_query. Without --shard, run_query gets a
// null filter, which keeps its fast count path open.
ExitCode print_query(const config::QueryArgs& args, const Files& test_files, const Files& conftests,
                     const bridge::FixtureSession* session, const pipeline::PipelineShared& shared) {
    ShardFilter shard;
    if (args.sharding.shard) {
        shard.spec = *args.sharding.shard;
        shard.keep = [&](std::span<const std::string> ids) {
            // `kept` holds one flag per id, in the order the ids were given, because run_query
            // indexes it by position.
            auto [kept, plan] = pipeline::shard_selection(shared, *args.sharding.shard, ids);
            return std::pair{std::move(kept), pipeline::balance_line(*args.sharding.shard, plan)};
        };
    }
    auto result = run_query(args, test_files, conftests, session, shared.config, shared.use_terminal, shared.color,
                            shard.keep ? &shard : nullptr);
    if (!result) {
        support::print(stderr, "error: {}\n", result.error());
        return ExitCode::UsageError;
    }
    // An empty result prints nothing, not even a newline.
    if (!result->empty()) support::print("{}", *result);
    return ExitCode::Success;
}

ExitCode print_tree(const config::QueryArgs& args, const bridge::FixtureSession& session,
                    const pipeline::PipelineShared& shared) {
    if (args.resource != config::ResourceKind::Fixtures) {
        support::print(stderr, "error: --tree is only valid for the 'fixtures' resource\n");
        return ExitCode::UsageError;
    }
    // The verbosity crosses the bridge as a plain int.
    auto tree = bridge::tree_fixtures(session, static_cast<int>(shared.config.verbosity), shared.color);
    if (!tree) {
        support::print(stderr, "Error rendering fixture tree: {}\n", tree.error().display());
        return ExitCode::TestsFailed;
    }
    // The renderer can report a problem inside its text instead of through the error channel; such
    // text goes to stderr with a failure code.
    if (tree->starts_with("error:")) {
        support::print(stderr, "{}\n", *tree);
        return ExitCode::TestsFailed;
    }
    if (!tree->empty()) support::print("{}\n", *tree);
    return ExitCode::Success;
}

}  // namespace

// The callback returns false at the first predicate that names a session-only field, which stops
// the walk; a false result from the walk therefore means the tree needs the session.
bool expr_needs_python(const Expr& expr) {
    return !for_each_predicate(expr, [](const expr::Predicate& p) { return !is_python_field(p.name); });
}

// Fixtures and plugins always need the session. Other resources need it only when the expression
// parses and names shared, autouse or protocol: `tests` with `mark(slow)` stays in source, while
// `tests` with `autouse(yes)` starts Python. A parse failure returns false, so compile_query
// reports the error later without Python.
bool needs_python(config::ResourceKind resource, const std::optional<std::string>& expression) {
    if (resource == config::ResourceKind::Fixtures || resource == config::ResourceKind::Plugins) return true;
    if (!expression) return false;
    auto parsed = parse_expression(*expression);
    return parsed && expr_needs_python(*parsed);
}

std::expected<std::vector<QueryEntry>, std::string> collect_entries(config::ResourceKind resource,
                                                                    const Files& test_files, const Files& conftests,
                                                                    const bridge::FixtureSession* session,
                                                                    const config::Config& config) {
    switch (resource) {
        case config::ResourceKind::Tests: return extract_test_entries(test_files);
        case config::ResourceKind::Marks: return extract_mark_entries(test_files, config.markers);
        case config::ResourceKind::Helpers: return extract_helper_entries(conftests);
        case config::ResourceKind::Fixtures: {
            // Without a session, fixtures give an empty list rather than an error.
            if (!session) return std::vector<QueryEntry>{};
            auto entries = from_python(bridge::query_fixture_entries(*session));
            // A session error returns before any module fixtures are read, and session entries
            // always come before module ones.
            if (!entries) return entries;
            // The session knows the fixtures of conftests, plugins and the package; those of the
            // test modules are read from their source, which imports nothing.
            for (QueryEntry& entry : extract_module_fixture_entries(test_files)) entries->push_back(std::move(entry));
            return entries;
        }
        case config::ResourceKind::Plugins:
            if (!session) return std::vector<QueryEntry>{};
            return from_python(bridge::query_plugin_entries(*session));
    }
    return std::vector<QueryEntry>{};
}

// The fast path needs all five conditions, because an expression, an inspect or a shard each
// require built entries.
std::expected<std::string, std::string> run_query(const config::QueryArgs& args, const Files& test_files,
                                                  const Files& conftests, const bridge::FixtureSession* session,
                                                  const config::Config& config, bool interactive, bool color,
                                                  const ShardFilter* shard) {
    // Counting every test needs no entry built.
    if (args.count && args.resource == config::ResourceKind::Tests && !args.expression && !args.inspect &&
        shard == nullptr) {
        // The count comes straight from the files, with the number of not-expanded entries kept
        // separate.
        auto count = count_test_entries(test_files);
        return format_count(count.entries, args.resource, count.not_expanded);
    }
    auto collected = collect_entries(args.resource, test_files, conftests, session, config);
    if (!collected) return std::unexpected(std::move(collected.error()));
    std::vector<QueryEntry> entries = std::move(*collected);

    if (args.expression) {
        auto expr = compile_query(*args.expression, args.resource);
        if (!expr) return std::unexpected(expr.error().message());
        // Entries are removed in place, and the remaining ones keep their order.
        std::erase_if(entries, [&](const QueryEntry& entry) { return !eval(*expr, entry); });
    }
    std::string balance;
    if (shard != nullptr) {
        std::vector<std::string> ids;
        ids.reserve(entries.size());
        // The ids are built in entry order, so `kept[i]` refers to `entries[i]`.
        for (const auto& entry : entries) ids.push_back(*entry.get("name"));
        auto [kept, line] = shard->keep(ids);
        std::vector<QueryEntry> part;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Kept entries move into `part` in their original order; the others are dropped.
            if (kept[i]) part.push_back(std::move(entries[i]));
        }
        entries = std::move(part);
        balance = std::move(line);
    }
    if (args.inspect) {
        for (const auto& entry : entries) {
            const std::string* name = entry.get("name");
            // Picks the first remaining entry whose name contains the text anywhere. For example,
            // `--inspect login` returns `test_login_ok` if it comes before `test_login_fail`;
            // entries without a name are skipped.
            if (!name || name->find(*args.inspect) == std::string::npos) continue;
            return format_inspect(entry, args.resource, color);
        }
        // No match is an error, which print_query reports as a usage error.
        return std::unexpected(fmt::format("no {} matching '{}'", config::enum_word(args.resource), *args.inspect));
    }
    if (args.count) {
        // An entry that carries a "note" field counts as not expanded.
        auto not_expanded = std::count_if(entries.begin(), entries.end(),
                                          [](const QueryEntry& entry) { return entry.get("note") != nullptr; });
        std::string count = format_count(entries.size(), args.resource, static_cast<std::size_t>(not_expanded));
        // The balance line appears only when a shard produced a non-empty one.
        if (!balance.empty()) count += balance + "\n";
        return count;
    }
    if (args.format == config::QueryFormat::Jsonl) return format_jsonl(entries);
    auto columns = default_columns(args.resource);
    // Aligned columns on a terminal, tab-separated text otherwise.
    return interactive ? format_columnar(entries, columns) : format_tab(entries, columns);
}

ExitCode query_flow(pipeline::PipelineShared shared) {
    // The command must hold QueryArgs, because std::get throws otherwise. The args are copied
    // because `shared` is moved into the pipeline just below.
    const config::QueryArgs args = std::get<config::QueryArgs>(shared.command);
    // Decided before discovery: tests, marks and helpers never start Python unless a predicate
    // reads a field that only the fixture session has.
    const bool python = needs_python(args.resource, args.expression) || args.tree;

    // Files are collected and passed through the affected filter before any Python starts.
    auto found = pipeline::begin(std::move(shared)) | pipeline::collect_files | pipeline::affected;
    if (!found) return found.error();
    // The file lists are copied because `found` is moved into the session stage below.
    const Files test_files = found->state.test_files;
    const Files conftests = found->state.conftests;

    if (!python) {
        // On this path the session pointer is null, so collect_entries yields empty fixture and
        // plugin lists.
        if (args.fzf) return fzf_flow(args, test_files, conftests, nullptr, found->shared.config);
        return print_query(args, test_files, conftests, nullptr, found->shared);
    }

    // The run's session stage opens the session on every conftest found, loads the plugins and
    // starts the async backend, and reports a failure of any of them.
    auto ready = std::move(found) | pipeline::keep_every_file | pipeline::session;
    if (!ready) return ready.error();
    // Both references point into `ready`, which lives until the function returns, so they stay
    // valid for the calls below.
    const bridge::FixtureSession& session = *ready->state.session;
    const pipeline::PipelineShared& context = ready->shared;

    // --tree takes precedence over --fzf and plain listing.
    if (args.tree) return print_tree(args, session, context);
    if (args.fzf) return fzf_flow(args, test_files, conftests, &session, context.config);
    return print_query(args, test_files, conftests, &session, context);
}

}  // namespace velmora::query
