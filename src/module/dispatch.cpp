/*
 * Turns the program's argument list into one command and carries it out. run puts the program name
 * in front, resolves the line with config::cli::resolve, and for a `run` command resolves it again
 * with the project's addopts inserted. Display results go to stdout and other parse errors go to
 * stderr. Each command's options are then checked. Merge, migrate, env and completions are
 * answered here, while run, debug and query continue to run_driver.
 */
#include "module/dispatch.h"
#include "support/print.h"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/cli.h"
#include "config/pyproject.h"
#include "merge/merge.h"
#include "migrate/migrate.h"
#include "module/completions.h"
#include "module/env_report.h"
#include "module/run_driver.h"
#include "query/habit_options.h"

namespace velmora::module {

namespace {

// Prints "error: <message>" on stderr, and every option check below returns through here.
ExitCode usage_error(std::string_view message) {
    support::print(stderr, "error: {}\n", message);
    return ExitCode::UsageError;
}

// Writes the text raw, without a format pass, so braces in a help text or a completion script
// print as they are, and flushes it at once.
ExitCode print_to_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return ExitCode::Success;
}

// The words of a `run` command line with the project's addopts placed before its own options:
// the global flag, "run", the addopts, then what was typed after "run".
std::vector<std::string> with_addopts(const std::vector<std::string>& argv, const std::vector<std::string>& addopts) {
    // Example: argv {"<prog>", "--no-use-gitignore", "run", "-x", "t"} with addopts {"-v"} gives
    // {"<prog>", "--no-use-gitignore", "run", "-v", "-x", "t"}. Leading global flags stay in
    // front, the typed "run" is skipped, and "run" is written again after those flags.
    std::vector<std::string> out{argv.front()};
    std::size_t i = 1;
    for (; i < argv.size() && argv[i] == "--no-use-gitignore"; ++i) out.push_back(argv[i]);
    if (i < argv.size() && argv[i] == "run") ++i;
    out.emplace_back("run");
    out.insert(out.end(), addopts.begin(), addopts.end());
    out.insert(out.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
    return out;
}

// The project root a command works in, found as the run driver finds it.
std::filesystem::path root_of(const config::RunArgs& run) {
    // The first positional path, if there is one, is where the root search starts; with no paths
    // find_rootdir gets nullopt.
    return config::find_rootdir(run.paths.empty() ? std::nullopt
                                                  : std::optional<std::filesystem::path>(run.paths.front()));
}

}  // namespace

bridge::py::Result<ExitCode> run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(config::cli::kProgramName)};
    argv.insert(argv.end(), args.begin(), args.end());

    // resolve sees the program name at index 0, as a real command line has it.
    auto resolved = config::cli::resolve(argv);
    if (resolved) {
        // `addopts` of [tool.velmora]: default options of `run`, the command line's own after them.
        if (const auto* run_args = std::get_if<config::RunArgs>(&resolved->command)) {
            std::vector<std::string> addopts = config::read_addopts(root_of(*run_args));
            if (!addopts.empty()) {
                // The first parse only showed that the command is `run`. The rebuilt words replace
                // its result, so the command line's own options come after the addopts.
                resolved = config::cli::resolve(with_addopts(argv, addopts));
                // A failure of the rebuilt line lists the addopts, since the problem may lie in
                // pyproject.toml. A display result falls through to the common handling below.
                if (!resolved && !resolved.error().is_display()) {
                    support::print(stderr, "{}\n(with the addopts of pyproject.toml: {})\n", resolved.error().text,
                                   fmt::join(addopts, " "));
                    return ExitCode::UsageError;
                }
            }
        }
    }
    if (!resolved) {
        const config::CliDisplay& display = resolved.error();
        // A display result counts as success and is printed on stdout; any other resolve error is
        // a usage error.
        if (display.is_display()) return print_to_stdout(display.text);
        support::print(stderr, "{}\n", display.text);
        return ExitCode::UsageError;
    }

    config::Command& command = resolved->command;
    // Run, debug and query only get their option checks here and continue to run_driver at the
    // end; the other commands return from their own branch.
    if (const auto* run_args = std::get_if<config::RunArgs>(&command)) {
        if (auto problem = run_args->validate()) return usage_error(*problem);
        if (auto problem = query::habit_option_error(run_args->filtering)) return usage_error(*problem);
    } else if (const auto* debug_args = std::get_if<config::DebugArgs>(&command)) {
        if (auto problem = config::verbosity_conflict(debug_args->verbosity, debug_args->quiet))
            return usage_error(*problem);
        if (auto problem = debug_args->sharding.validate()) return usage_error(*problem);
        if (auto problem = query::habit_option_error(debug_args->filtering)) return usage_error(*problem);
    } else if (const auto* query_args = std::get_if<config::QueryArgs>(&command)) {
        if (auto problem = query_args->sharding.validate()) return usage_error(*problem);
        // --shard is accepted only together with `query tests`.
        if (query_args->sharding.shard && query_args->resource != config::ResourceKind::Tests) {
            return usage_error("--shard splits tests: use it with `query tests`.");
        }
    } else if (const auto* merge_args = std::get_if<config::MergeArgs>(&command)) {
        return merge::run_merge(*merge_args);
    } else if (const auto* migrate_args = std::get_if<config::MigrateArgs>(&command)) {
        if (auto problem = migrate::usage_problem(*migrate_args)) return usage_error(*problem);
        // Migrate receives the gitignore choice of the resolved command line.
        return migrate::run_migrate(*migrate_args, resolved->use_gitignore);
    } else if (std::holds_alternative<config::EnvArgs>(command)) {
        return print_to_stdout(module::env_report());
    } else if (const auto* completions = std::get_if<config::CompletionsArgs>(&command)) {
        return print_to_stdout(module::completion_script(completions->shell, config::cli::kProgramName));
    }
    // Flushes what was printed so far before the run driver and the pipeline write.
    std::fflush(stdout);
    return run_driver(std::move(*resolved));
}

}  // namespace velmora::module
