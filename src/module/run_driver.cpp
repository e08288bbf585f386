#include "module/run_driver.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "bridge/read.h"
#include "config/pyproject.h"
#include "types/overloaded.h"

namespace velmora::pipeline {

namespace {

const std::vector<std::string>& positional_paths(const Command& command) {
    static const std::vector<std::string> none;
    return std::visit(overloaded{
                          [](const RunArgs& a) -> const std::vector<std::string>& { return a.paths; },
                          [](const DebugArgs& a) -> const std::vector<std::string>& { return a.paths; },
                          [](const QueryArgs& a) -> const std::vector<std::string>& { return a.paths; },
                          [](const auto&) -> const std::vector<std::string>& { return none; },
                      },
                      command);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// The usual conventions of terminal programs: NO_COLOR turns colour off, a dumb terminal has none.
bool terminal_supports_color() {
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color && *no_color) return false;
    const char* term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
}

bool decide_color(const Config& config) {
    switch (config.color) {
        case ColorMode::Never: return false;
        case ColorMode::Always: return true;
        case ColorMode::Auto: break;
    }
    if (!stdout_is_terminal() && !config.debug_mode) return false;
    return stdout_is_terminal() && terminal_supports_color();
}

py::Result<std::string> python_executable() {
    VELMORA_TRY(sys, py::import("sys"));
    VELMORA_TRY(executable, py::getattr(sys.get(), "executable"));
    return py::read_str(executable.get(), "sys.executable");
}

} // namespace

Config configure(const ResolvedCli& cli) {
    const auto& paths = positional_paths(cli.command);
    std::filesystem::path root =
        find_rootdir(paths.empty() ? std::nullopt : std::optional<std::filesystem::path>(paths.front()));
    Config config = Config::load(root);
    config = std::visit(overloaded{
                            [&](const RunArgs& a) { return merge_run_args(std::move(config), a); },
                            [&](const DebugArgs& a) { return merge_debug_args(std::move(config), a); },
                            [&](const QueryArgs& a) { return merge_query_args(std::move(config), a); },
                            [&](const auto&) { return std::move(config); },
                        },
                        cli.command);
    if (!cli.use_gitignore) config.use_gitignore = false;
    return config;
}

py::Result<int> run_driver(ResolvedCli&& cli) {
    DriverSetup setup{configure(cli), {}, {}, false, false, {}};
    setup.rootdir = setup.config.rootdir;
    setup.cache = cache::TestCache::load(setup.rootdir);
    setup.color = decide_color(setup.config);
    setup.use_terminal = stdout_is_terminal() && !setup.config.debug_mode;
    VELMORA_TRY(executable, python_executable());
    setup.python_executable = std::move(executable);

    constexpr const char* names[] = {"run", "debug", "query", "env", "completions"};
    fmt::print(stderr, "error: the {} subcommand is not available yet\n", names[cli.command.index()]);
    return 4;
}

} // namespace velmora::pipeline
