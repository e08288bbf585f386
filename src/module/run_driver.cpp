/*
 * Turns a resolved run, debug or query command into a finished pipeline. configure finds the
 * project root from the first positional path, loads its configuration and merges the command's
 * options into it. run_driver then loads the test cache when needed, decides colour and terminal
 * use, seeds the reporter options and packs everything into PipelineShared. Queries go to
 * query_flow. Run and debug first create StopSignals and StandardStreams; run then goes through
 * run_flow for optional coverage, and debug goes straight to run_pipeline.
 */
#include "module/run_driver.h"
#include "support/print.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "bridge/fixture_session.h"
#include "bridge/read.h"
#include "bridge/stop_signals.h"
#include "config/pyproject.h"
#include "pipeline/pipeline.h"
#include "query/subcommand.h"
#include "types/overloaded.h"
#include "types/std_streams.h"

namespace velmora::module {

namespace {

const std::vector<std::string>& positional_paths(const config::Command& command) {
    // A static empty vector lets commands without paths return a reference that outlives the call.
    static const std::vector<std::string> none;
    return std::visit(overloaded{
                          [](const config::RunArgs& a) -> const std::vector<std::string>& { return a.paths; },
                          [](const config::DebugArgs& a) -> const std::vector<std::string>& { return a.paths; },
                          [](const config::QueryArgs& a) -> const std::vector<std::string>& { return a.paths; },
                          [](const auto&) -> const std::vector<std::string>& { return none; },
                      },
                      command);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// The usual conventions of terminal programs: NO_COLOR turns colour off, a dumb terminal has none.
bool terminal_supports_color() {
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR does not disable colour; any non-empty value does.
    if (no_color && *no_color) return false;
    const char* term = std::getenv("TERM");
    // An unset TERM counts as supporting colour.
    return !(term && std::strcmp(term, "dumb") == 0);
}

bool decide_color(const config::Config& config) {
    switch (config.color) {
        case config::ColorMode::Never: return false;
        case config::ColorMode::Always: return true;
        case config::ColorMode::Auto: break;
    }
    // In Auto mode colour needs stdout to be a terminal that supports colour; debug mode alone
    // does not turn it on.
    if (!stdout_is_terminal() && !config.debug_mode) return false;
    return stdout_is_terminal() && terminal_supports_color();
}

bridge::py::Result<std::string> python_executable() {
    VELMORA_TRY(sys, bridge::py::import("sys"));
    VELMORA_TRY(executable, bridge::py::getattr(sys.get(), "executable"));
    // The interpreter path comes from sys.executable of the running Python.
    return bridge::py::read_str(executable.get(), "sys.executable");
}

}  // namespace

config::Config configure(const config::ResolvedCli& cli) {
    const auto& paths = positional_paths(cli.command);
    std::filesystem::path root =
        config::find_rootdir(paths.empty() ? std::nullopt : std::optional<std::filesystem::path>(paths.front()));
    config::Config config = config::Config::load(root);
    // Values from the configuration file are loaded first and the command's options are merged
    // into them. Commands other than run, debug and query keep the loaded configuration unchanged.
    config = std::visit(overloaded{
                            [&](const config::RunArgs& a) { return config::merge_run_args(std::move(config), a); },
                            [&](const config::DebugArgs& a) { return config::merge_debug_args(std::move(config), a); },
                            [&](const config::QueryArgs& a) { return config::merge_query_args(std::move(config), a); },
                            [&](const auto&) { return std::move(config); },
                        },
                        cli.command);
    // --no-use-gitignore can only turn the setting off; without it the configuration's value
    // stands.
    if (!cli.use_gitignore) config.use_gitignore = false;
    return config;
}

namespace {

std::uint8_t quiet_count(const config::Command& command) {
    if (const auto* run = std::get_if<config::RunArgs>(&command)) return run->quiet;
    if (const auto* debug = std::get_if<config::DebugArgs>(&command)) return debug->quiet;
    // Query and all other commands have a quiet count of 0.
    return 0;
}

reporter::ReporterOpts reporter_seed(const config::Config& config, const config::Command& command, bool color) {
    reporter::ReporterOpts opts;
    const auto* run = std::get_if<config::RunArgs>(&command);
    bool verbose = config.verbosity != config::Verbosity::Normal;
    opts.durations = config.durations;
    opts.color = color;
    // Tips and warnings are expanded in any verbosity other than Normal, or when `run` asked for
    // them with its own flags.
    opts.expand_tips = verbose || (run && run->tips);
    opts.expand_warnings = verbose || (run && run->warnings);
    opts.show_locals = config.show_locals;
    opts.show_internals = config.show_internals;
    opts.tb = config.tb;
    opts.verbosity = config.verbosity;
    opts.quietness = reporter::quietness_of(quiet_count(command));
    return opts;
}

ExitCode run_flow(pipeline::PipelineShared shared) {
    bridge::py::Ref coverage;
    // Coverage starts before any test code runs. If it fails to start, that is a usage error and
    // the pipeline is not run.
    if (shared.config.cov) {
        auto started = bridge::start_coverage();
        if (!started) {
            support::print(stderr, "error: {}\n", started.error().display());
            return ExitCode::UsageError;
        }
        coverage = std::move(*started);
    }
    // The format is copied out before shared is moved into the pipeline.
    std::optional<config::CovReportFormat> format = shared.config.cov_report;
    auto code = pipeline::run_pipeline(std::move(shared));
    if (!code) return code.error();  // ended early: the coverage handle goes without a report
    // After the pipeline completes normally, coverage is stopped and reported in the configured
    // format, or Term when none is set. A failed report only warns and keeps the pipeline's exit
    // code.
    if (coverage) {
        auto reported = bridge::stop_and_report_coverage(
            coverage.get(), config::enum_word(format.value_or(config::CovReportFormat::Term)));
        if (!reported) support::print(stderr, "warning: coverage report failed: {}\n", reported.error().display());
    }
    return *code;
}

}  // namespace

bridge::py::Result<ExitCode> run_driver(config::ResolvedCli&& cli) {
    config::Config config = configure(cli);
    std::filesystem::path rootdir = config.rootdir;
    bool is_run = std::holds_alternative<config::RunArgs>(cli.command);
    bool is_query = std::holds_alternative<config::QueryArgs>(cli.command);
    // Queries read the source, not timings or outcomes, and skip reading the cache file, except
    // to balance shards by recorded durations.
    const auto* query = std::get_if<config::QueryArgs>(&cli.command);
    // Example: `query tests --shard ...` loads the cache, while a plain query gets an empty one;
    // every non-query command loads it.
    bool needs_cache = !query || query->sharding.shard.has_value();
    cache::TestCache cache = needs_cache ? cache::TestCache::load(rootdir) : cache::TestCache::empty();
    bool color = decide_color(config);
    // The terminal is used only when stdout is a tty and debug mode is off.
    bool use_terminal = stdout_is_terminal() && !config.debug_mode;
    VELMORA_TRY(executable, python_executable());

    reporter::ReporterOpts opts = reporter_seed(config, cli.command, color);
    pipeline::PipelineShared shared{std::move(config),      std::move(opts), std::nullopt,
                                    std::move(cli.command), rootdir,         std::move(executable),
                                    std::move(cache),       use_terminal,    color};
    // Queries return before stop-signal handling and the standard streams object are created.
    if (is_query) return query::query_flow(std::move(shared));
    bridge::StopSignals stop_signals;
    StandardStreams standard_streams;  // before any user code runs
    // StopSignals and StandardStreams live until this function returns, so they cover the whole
    // run or debug pipeline.
    if (is_run) return run_flow(std::move(shared));
    auto code = pipeline::run_pipeline(std::move(shared));
    // A pipeline that ends early carries its ExitCode as the error, so both outcomes come back as
    // exit codes.
    return code ? *code : code.error();
}

}  // namespace velmora::module
