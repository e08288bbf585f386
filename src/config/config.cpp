/*
 * Builds the effective Config in layers: `load` starts from `defaults` and lays the decoded
 * [tool.velmora] table over it through `apply_table`, then one of the merge functions lays a
 * subcommand's parsed options over that. Each layer takes the Config by value and returns the
 * changed copy, touching only the fields its source sets. Paths from the table are joined under
 * the project root, while paths typed on the command line prefer the working directory. Node-id
 * selectors get their file parts canonicalised and collected, and typed paths or an affected
 * reference mark the run as narrowed.
 */
#include "config/config.h"

#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "types/overloaded.h"
#include "types/utf8.h"

namespace velmora::config {

namespace fs = std::filesystem;

namespace {

// Used for table keys whose Config field is not optional; fields that are optional on both sides
// are assigned directly further down.
template <class T>
void replace_if_set(T& field, const std::optional<T>& value) {
    if (value) field = *value;
}

// A file part holding any of these characters is treated as a glob and is never looked up on disk.
bool has_glob_char(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// Configured paths: absolute ones as written, relative ones under the project root.
std::vector<fs::path> resolve_paths(const fs::path& rootdir, const std::vector<std::string>& paths) {
    std::vector<fs::path> out;
    out.reserve(paths.size());
    // For example rootdir "/proj" with "tests" gives "/proj/tests", while "/abs/t" stays "/abs/t".
    for (const std::string& p : paths) out.push_back(rootdir / fs::path(p));  // `/` keeps absolute rhs
    return out;
}

// A path typed on the command line: relative to the working directory when it exists there (as
// every shell user expects from a subdirectory), else relative to the project root.
fs::path resolve_typed_path(const fs::path& rootdir, const fs::path& typed) {
    if (typed.is_absolute()) return typed;
    std::error_code ec;
    // fs::absolute joins with the current directory. If that fails or nothing exists there, the
    // root-relative path is returned without any existence check. From /proj/pkg, "tests" gives
    // /proj/pkg/tests if it exists, else /proj/tests.
    fs::path from_cwd = fs::absolute(typed, ec);
    if (!ec && fs::exists(from_cwd, ec)) return from_cwd;
    return rootdir / typed;
}

void apply_paths(Config& config, const std::vector<std::string>& paths) {
    // No typed paths keeps the configured ones (the table's testpaths, or rootdir alone). Any
    // typed path replaces them all.
    if (paths.empty()) return;
    config.narrowed = true;
    config.paths.clear();
    for (const std::string& p : paths) config.paths.push_back(resolve_typed_path(config.rootdir, p));
}

void apply_affected(Config& config, const FilteringArgs& filtering) {
    if (!filtering.affected) return;
    // The option given with an empty reference falls back to affected_base, which defaults to
    // "HEAD".
    config.affected = filtering.affected->empty() ? config.affected_base : *filtering.affected;
    config.narrowed = true;
}

void apply_verbosity(Config& config, const VerbosityArgs& args) {
    // An explicit level wins over counted -v flags. One -v gives Detailed and two or more give
    // Full. With neither, the table's level stays.
    if (args.verbose) {
        config.verbosity = *args.verbose;
    } else if (args.verbose_count == 1) {
        config.verbosity = Verbosity::Detailed;
    } else if (args.verbose_count >= 2) {
        config.verbosity = Verbosity::Full;
    }
}

void apply_failed(Config& config, const FailedFilterArgs& args) {
    // The precedence is lf, then ff, then an explicit mode. With none of them, the configured mode
    // stays.
    if (args.lf) {
        config.failed = FailedMode::Only;
    } else if (args.ff) {
        config.failed = FailedMode::First;
    } else if (args.failed) {
        config.failed = *args.failed;
    }
}

// Text of the first "::"-split: (file part, rest), or nothing for an id without "::".
std::optional<std::pair<std::string_view, std::string_view>> split_node_id(std::string_view id) {
    auto sep = id.find("::");
    if (sep == std::string_view::npos) return std::nullopt;
    // Only the first "::" splits: "tests/test_a.py::TestX::test_y" gives ("tests/test_a.py",
    // "TestX::test_y").
    return std::pair{id.substr(0, sep), id.substr(sep + 2)};
}

NodeId canonical_node_id(const fs::path& rootdir, const NodeId& id) {
    auto parts = split_node_id(id.view());
    if (!parts) return id;
    auto [file, rest] = *parts;
    // A glob file part is only joined under rootdir, so an absolute glob stays as written.
    if (has_glob_char(file)) return NodeId(fmt::format("{}::{}", (rootdir / fs::path(file)).string(), rest));

    std::error_code ec;
    fs::path canonical = fs::canonical(resolve_typed_path(rootdir, fs::path(file)), ec);
    // fs::canonical fails when the file does not exist. In that case, or when the result is not
    // valid UTF-8, the selector is kept exactly as typed.
    if (ec || !is_valid_utf8(canonical.native())) return id;
    return NodeId(fmt::format("{}::{}", canonical.string(), rest));
}

}  // namespace

Config Config::defaults(fs::path rootdir) {
    Config config;
    // Must run before the move below, which leaves `rootdir` in an unspecified state.
    config.paths = {rootdir};
    config.rootdir = std::move(rootdir);
    return config;
}

Config Config::load(const fs::path& rootdir) {
    Config config = defaults(rootdir);
    // Without a readable table, the plain defaults are returned.
    if (auto table = read_velmora_table(rootdir)) return apply_table(std::move(config), *table);
    return config;
}

namespace {

std::optional<std::uint64_t> limited_timeout(std::optional<std::uint64_t> secs) {
    // A value above the limit becomes absent, which means no timeout: 2'000'000'000 gives nothing,
    // while exactly 1'000'000'000 is kept.
    if (secs && *secs > kLongestTimeoutSecs) return std::nullopt;
    return secs;
}

}  // namespace

Config apply_table(Config config, const VelmoraConfig& table) {
    if (table.testpaths) config.paths = resolve_paths(config.rootdir, *table.testpaths);
    replace_if_set(config.python_files, table.python_files);
    replace_if_set(config.norecursedirs, table.norecursedirs);
    if (table.markers) {
        MarkerDescriptions markers = parse_marker_descriptions(*table.markers);
        config.markers = std::move(markers.names);
        config.markers_without_description = std::move(markers.without_description);
    }
    if (table.timeout) config.timeout = limited_timeout(table.timeout);
    replace_if_set(config.cache_max_age, table.cache_max_age);
    replace_if_set(config.min_parallel_tests, table.min_parallel_tests);
    if (table.timeout_multiplier) config.timeout_multiplier = table.timeout_multiplier;
    replace_if_set(config.spawn_overhead_ms, table.spawn_overhead_ms);
    if (table.strict) config.strict = table.strict;
    if (table.workers) config.workers = table.workers;
    replace_if_set(config.schedule, table.schedule);
    if (table.failed) config.failed = table.failed;
    replace_if_set(config.tb, table.tb);
    replace_if_set(config.verbosity, table.verbosity);
    replace_if_set(config.maxfail, table.maxfail);
    if (table.durations) config.durations = table.durations;
    replace_if_set(config.serial, table.serial);
    replace_if_set(config.color, table.color);
    replace_if_set(config.plugins, table.plugins);
    replace_if_set(config.plugin_settings, table.plugin_settings);
    replace_if_set(config.async_backend, table.async_backend);
    replace_if_set(config.affected_base, table.affected_base);
    replace_if_set(config.retries, table.retries);
    replace_if_set(config.retries_delay, table.retries_delay);
    if (table.keep_tmp) config.keep_tmp = table.keep_tmp;
    if (table.auto_arrange) {
        // A threshold entry enables arranging with that threshold. A plain bool only toggles it
        // and keeps the default threshold of 70.
        config.auto_arrange = std::visit(overloaded{
                                             [](AutoArrangeThreshold t) {
                                                 return AutoArrange{true, t.threshold};
                                             },
                                             [](bool enabled) {
                                                 return AutoArrange{enabled, 70};
                                             },
                                         },
                                         *table.auto_arrange);
    }
    replace_if_set(config.show_locals, table.show_locals);
    replace_if_set(config.show_internals, table.show_internals);
    replace_if_set(config.use_gitignore, table.use_gitignore);
    replace_if_set(config.doctest_modules, table.doctest_modules);
    replace_if_set(config.filterwarnings, table.filterwarnings);
    replace_if_set(config.xfail_strict, table.xfail_strict);
    if (table.doctest_optionflags) config.doctest_optionflags = table.doctest_optionflags;
    // Entries are resolved like testpaths, so relative ones end up under rootdir.
    if (table.pythonpath) config.pythonpath = resolve_paths(config.rootdir, *table.pythonpath);
    replace_if_set(config.addopts, table.addopts);
    return config;
}

Config merge_run_args(Config config, const RunArgs& args) {
    apply_paths(config, args.paths);
    if (!args.node_ids.empty()) canonicalize_node_ids(config, args.node_ids);
    // The order matters: -x sets 1 first, so a positive --maxfail given with it wins, and -x
    // --maxfail 3 gives 3.
    if (args.exitfirst) config.maxfail = 1;
    if (args.maxfail && *args.maxfail > 0) config.maxfail = *args.maxfail;  // 0 keeps the configured limit
    if (args.serial) config.serial = true;
    if (args.timeout) config.timeout = limited_timeout(args.timeout);
    if (args.doctest_modules) config.doctest_modules = true;
    apply_affected(config, args.filtering);
    // Assigned unconditionally; the table never sets these two, so they are on only when the
    // option is given.
    config.cov = args.cov;
    if (args.cov_report) config.cov_report = args.cov_report;
    apply_verbosity(config, args.verbosity);
    // Runs after apply_verbosity, so any -q overrides both the table's and the counted level.
    if (args.quiet > 0) config.verbosity = Verbosity::Normal;  // over the table's; -q with -v is refused
    config.collection_profile = args.collection_profile;
    if (args.schedule) config.schedule = *args.schedule;
    apply_failed(config, args.failed_filter);
    if (args.retries) config.retries = *args.retries;
    if (args.workers) config.workers = args.workers;
    if (args.keep_tmp) config.keep_tmp = args.keep_tmp;
    if (args.tb) config.tb = *args.tb;
    if (args.show_locals) config.show_locals = true;
    if (args.show_internals) config.show_internals = true;
    if (args.color) config.color = *args.color;
    if (args.durations) config.durations = args.durations;
    if (args.strict) config.strict = args.strict;
    if (args.no_capture) config.capture = false;
    return config;
}

Config merge_debug_args(Config config, const DebugArgs& args) {
    // Unlike `run`, the debug layer forces serial execution, no timeout and shown internals
    // whatever the table says.
    apply_paths(config, args.paths);
    if (!args.node_ids.empty()) canonicalize_node_ids(config, args.node_ids);
    config.tb = args.tb.value_or(TbStyle::Detail);  // the table's "tb" does not apply under a debugger
    config.debug_mode = args.always;
    config.serial = true;
    config.timeout.reset();
    config.show_internals = true;
    // Without --always, the run stops at the first failure; with it, the configured maxfail stays.
    if (!args.always) config.maxfail = 1;
    apply_affected(config, args.filtering);
    apply_verbosity(config, args.verbosity);
    if (args.quiet > 0) config.verbosity = Verbosity::Normal;
    apply_failed(config, args.failed_filter);
    if (args.keep_tmp) config.keep_tmp = args.keep_tmp;
    if (args.show_locals) config.show_locals = true;
    if (args.color) config.color = *args.color;
    return config;
}

Config merge_query_args(Config config, const QueryArgs& args) {
    // Query commands take only paths and color from the command line; every other field keeps the
    // table's value.
    apply_paths(config, args.paths);
    if (args.color) config.color = *args.color;
    return config;
}

void canonicalize_node_ids(Config& config, const std::vector<NodeId>& ids) {
    // Both fields are replaced rather than extended. The merge functions call this only when at
    // least one selector was given.
    config.node_ids.clear();
    config.node_ids.reserve(ids.size());
    for (const NodeId& id : ids) config.node_ids.push_back(canonical_node_id(config.rootdir, id));

    // The files the selectors name: a selector for one case or a glob over functions still names
    // its file, so that file's other tests are not all kept when another file is named too.
    config.node_id_files.clear();
    for (const NodeId& id : config.node_ids) {
        auto parts = split_node_id(id.view());
        // The set removes duplicates, and canonical spellings let two selectors for the same file
        // collapse. Glob file parts are left out because they name no single file.
        if (parts && !has_glob_char(parts->first)) config.node_id_files.emplace(parts->first);
    }
}

}  // namespace velmora::config
