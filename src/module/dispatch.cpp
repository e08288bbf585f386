#include "module/dispatch.h"

#include <cstdio>

#include <fmt/format.h>

#include "config/cli.h"
#include "module/completions.h"
#include "module/env_report.h"
#include "module/run_driver.h"

namespace velmora::pipeline {

namespace {

constexpr int kUsageError = 4;

int usage_error(std::string_view message) {
    fmt::print(stderr, "error: {}\n", message);
    return kUsageError;
}

int print_to_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace

py::Result<int> run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(cli::kProgramName)};
    argv.insert(argv.end(), args.begin(), args.end());

    auto resolved = cli::resolve(argv);
    if (!resolved) {
        const CliDisplay& display = resolved.error();
        if (display.is_display()) return print_to_stdout(display.text);
        fmt::print(stderr, "{}\n", display.text);
        return kUsageError;
    }

    Command& command = resolved->command;
    if (const auto* run_args = std::get_if<RunArgs>(&command)) {
        if (auto problem = run_args->validate()) return usage_error(*problem);
    } else if (const auto* debug_args = std::get_if<DebugArgs>(&command)) {
        if (auto problem = verbosity_conflict(debug_args->verbosity, debug_args->quiet)) return usage_error(*problem);
    } else if (std::holds_alternative<EnvArgs>(command)) {
        return print_to_stdout(module::env_report());
    } else if (const auto* completions = std::get_if<CompletionsArgs>(&command)) {
        return print_to_stdout(module::completion_script(completions->shell, cli::kProgramName));
    }
    std::fflush(stdout);
    return run_driver(std::move(*resolved));
}

} // namespace velmora::pipeline
