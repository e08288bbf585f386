// The records the command line resolves into: one per subcommand, plus the shared option groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/enums.h"
#include "types/node_id.h"

namespace velmora::config {

// `-n/--workers` and the "workers" key: "auto" or a count of at least 1.
struct WorkerCount {
    bool is_auto = true;
    std::size_t count = 0;  // meaningful when !is_auto; always >= 1

    static WorkerCount automatic() { return {true, 0}; }
    static WorkerCount of(std::size_t n) { return {false, n}; }
    bool operator==(const WorkerCount&) const = default;
};

// "auto" in any ASCII case, or an optional "+" and decimal digits fitting a machine word, >= 1.
std::expected<WorkerCount, std::string> parse_worker_count(std::string_view text);

// `--shard K/N`: the K-th of N parts of the selected tests (1 <= K <= N).
struct ShardSpec {
    std::size_t index = 1;
    std::size_t count = 1;

    bool operator==(const ShardSpec&) const = default;
};

// "K/N" in decimal, with 1 <= K <= N; the message says what is wrong otherwise.
std::expected<ShardSpec, std::string> parse_shard(std::string_view text);

// The sharding options of run, debug and query.
struct ShardArgs {
    std::optional<ShardSpec> shard;  // --shard K/N
    std::optional<std::string> durations_from;  // --durations-from PATH, a CTRF report

    // "--durations-from requires --shard." when it is given alone.
    std::optional<std::string> validate() const;
};

struct FilteringArgs {
    std::optional<std::string> expression;  // -E EXPR
    std::optional<std::string> affected;  // --affected[=REF]; bare gives ""
    std::optional<std::string> keyword;  // -k EXPR: name substrings with and/or/not
    std::optional<std::string> markexpr;  // -m MARKEXPR: mark names with and/or/not
};

struct FailedFilterArgs {
    std::optional<FailedMode> failed;  // --failed MODE
    bool lf = false;  // --lf
    bool ff = false;  // --ff
};

struct VerbosityArgs {
    std::uint8_t verbose_count = 0;  // -v, -vv, ... (saturating)
    std::optional<Verbosity> verbose;  // --verbose[=LEVEL]; bare gives Detailed
};

// The message when the verbosity options contradict each other: -v with --verbose, or either
// with -q.
std::optional<std::string> verbosity_conflict(const VerbosityArgs& verbosity, std::uint8_t quiet);

struct RunArgs {
    std::vector<std::string> paths;
    std::vector<NodeId> node_ids;
    FilteringArgs filtering;
    FailedFilterArgs failed_filter;
    VerbosityArgs verbosity;
    bool exitfirst = false;
    std::optional<std::size_t> maxfail;
    bool serial = false;
    bool doctest_modules = false;
    std::optional<WorkerCount> workers;
    std::optional<ScheduleStrategy> schedule;
    std::optional<std::uint64_t> timeout;
    std::optional<std::size_t> retries;
    std::optional<StrictMode> strict;  // bare --strict gives Abort
    std::uint8_t quiet = 0;  // -q, -qq, ... (saturating)
    std::optional<TbStyle> tb;
    bool show_locals = false;
    bool show_internals = false;
    bool tips = false;
    bool warnings = false;
    std::optional<ColorMode> color;
    std::optional<std::size_t> durations;
    bool collection_profile = false;
    std::optional<KeepTmpMode> keep_tmp;  // bare --keep-tmp gives Failed
    ShardArgs sharding;
    std::optional<std::string> json;
    std::optional<std::string> junit_xml;
    std::optional<CiProvider> ci;  // --ci PROVIDER; absent: detected from the environment
    bool cov = false;
    std::optional<CovReportFormat> cov_report;
    bool no_capture = false;  // -s: what tests write goes straight through
    bool collect_only = false;  // --collect-only: list the node ids that would run, run nothing

    // The cross-option rules; the message of the first broken rule, or nothing.
    std::optional<std::string> validate() const;
};

struct DebugArgs {
    std::vector<std::string> paths;
    std::vector<NodeId> node_ids;
    bool always = false;
    FilteringArgs filtering;
    FailedFilterArgs failed_filter;
    VerbosityArgs verbosity;
    std::uint8_t quiet = 0;  // -q, -qq, ... (saturating)
    std::optional<TbStyle> tb;
    bool show_locals = false;
    std::optional<KeepTmpMode> keep_tmp;
    std::optional<ColorMode> color;
    ShardArgs sharding;
};

struct QueryArgs {
    ResourceKind resource = ResourceKind::Tests;
    std::optional<std::string> expression;
    bool fzf = false;
    std::optional<std::string> inspect;
    std::optional<QueryFormat> format;
    bool count = false;
    bool tree = false;
    std::optional<ColorMode> color;
    ShardArgs sharding;
    std::vector<std::string> paths;
};

struct EnvArgs {};

// `velmora merge OUT INPUT...` or `velmora merge --cache INPUT...`.
struct MergeArgs {
    std::vector<std::string> files;  // OUT then the inputs; only inputs with --cache
    bool cache = false;
};

// `velmora migrate [PATHS...] [--write]`: move a pytest suite to velmora's API.
struct MigrateArgs {
    std::vector<std::string> paths;  // files or directories; none: the configured test roots
    bool write = false;  // apply the changes instead of printing them as a diff
};

struct CompletionsArgs {
    Shell shell = Shell::Bash;
};

// Variant order is the order of the subcommands: run, debug, query, env, completions, merge, migrate.
using Command = std::variant<RunArgs, DebugArgs, QueryArgs, EnvArgs, CompletionsArgs, MergeArgs, MigrateArgs>;

struct ResolvedCli {
    Command command;
    bool use_gitignore = true;
};

// What the parser hands back instead of a command: help or version text to print on standard
// output (exit 0), or an error to print on standard error (exit 4).
struct CliDisplay {
    enum class Kind { Help, MissingArgumentHelp, Version, Error };
    Kind kind = Kind::Error;
    std::string text;  // rendered, printed as it is

    bool is_display() const { return kind != Kind::Error; }
};

}  // namespace velmora::config
