// The effective configuration: built-in defaults, then [tool.velmora], then the subcommand's
// options, each layer overriding the one before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/args.h"
#include "config/enums.h"
#include "config/pyproject.h"
#include "config/toml_value.h"
#include "types/node_id.h"

namespace velmora::config {

// A per-test timeout longer than this (about 31 years) means no limit: timers and clocks overflow
// somewhere above 9.2e9 seconds, and no test is meant to run that long.
inline constexpr std::uint64_t kLongestTimeoutSecs = 1'000'000'000;

struct AutoArrange {
    bool enabled = true;
    std::uint8_t threshold = 70;
    bool operator==(const AutoArrange&) const = default;
};

// Built once per run, then only read. Optional fields use absence as a meaning of their own.
struct Config {
    // Where and what to collect.
    std::filesystem::path rootdir;
    std::vector<std::filesystem::path> paths;  // default: rootdir alone
    std::vector<std::string> python_files = {"test_*.py", "*_test.py"};
    std::vector<std::string> norecursedirs = {".git", "__pycache__", ".venv", "venv",
                                              ".tox", "dist",        "build", "node_modules"};
    bool use_gitignore = true;
    bool doctest_modules = false;

    // Selection.
    std::vector<NodeId> node_ids;
    std::set<std::string> node_id_files;  // file parts of plain (non-glob, non-parametrised) node ids
    std::optional<std::string> affected;  // git reference
    std::string affected_base = "HEAD";
    std::optional<FailedMode> failed;

    // Execution.
    std::optional<std::uint64_t> timeout;  // seconds; never above kLongestTimeoutSecs
    std::optional<double> timeout_multiplier;
    std::size_t maxfail = 0;  // 0 = no limit
    std::optional<WorkerCount> workers;
    bool serial = false;
    ScheduleStrategy schedule = ScheduleStrategy::LongestFirst;
    std::size_t min_parallel_tests = 100;
    double spawn_overhead_ms = 250.0;
    AutoArrange auto_arrange;
    std::size_t retries = 0;
    std::uint64_t retries_delay = 0;  // seconds
    std::optional<KeepTmpMode> keep_tmp;
    std::optional<StrictMode> strict;
    std::optional<bool> debug_mode;  // debug subcommand only: true = before every test (--always)
    bool cov = false;
    std::optional<CovReportFormat> cov_report;

    // Reporting.
    TbStyle tb = TbStyle::Detail;
    Verbosity verbosity = Verbosity::Normal;
    ColorMode color = ColorMode::Auto;
    bool show_locals = false;
    bool show_internals = false;
    bool collection_profile = false;
    std::optional<std::size_t> durations;

    // Markers and plugins.
    std::vector<std::string> markers;
    std::vector<std::string> markers_without_description;
    std::vector<std::string> plugins;
    TomlTable plugin_settings;
    std::string async_backend = "asyncio";

    // What the companion package applies around each test (in this process and in workers).
    bool capture = true;  // -s turns it off
    std::vector<std::string> filterwarnings;  // warning filter specs, the last one winning
    bool xfail_strict = false;  // an xfail mark without strict= is strict
    std::optional<std::vector<std::string>> doctest_optionflags;  // absent: ELLIPSIS
    std::vector<std::filesystem::path> pythonpath;  // put in front of sys.path, absolute
    std::vector<std::string> addopts;  // options placed before those of `run`

    std::uint32_t cache_max_age = 50;  // saved runs a timing entry may miss before it is dropped
    bool narrowed = false;  // the run may not see the whole suite

    // The built-in defaults for a project rooted at `rootdir`.
    static Config defaults(std::filesystem::path rootdir);
    // Defaults overlaid with `rootdir`/pyproject.toml's [tool.velmora] table. Never fails.
    static Config load(const std::filesystem::path& rootdir);
};

// Lays a decoded [tool.velmora] table over `config`, key by key.
Config apply_table(Config config, const VelmoraConfig& table);

Config merge_run_args(Config config, const RunArgs& args);
Config merge_debug_args(Config config, const DebugArgs& args);
Config merge_query_args(Config config, const QueryArgs& args);

// Replaces `node_ids` and `node_id_files`: file parts are resolved against `rootdir` and
// canonicalised when they name an existing file; glob file parts are joined but not looked up.
void canonicalize_node_ids(Config& config, const std::vector<NodeId>& ids);

}  // namespace velmora::config
