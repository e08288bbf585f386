#include "module/run_driver.h"

#include <array>
#include <cstdio>

#include <fmt/format.h>

namespace velmora::pipeline {

int run_driver(ResolvedCli&& cli) {
    constexpr std::array<const char*, 5> names = {"run", "debug", "query", "env", "completions"};
    fmt::print(stderr, "error: the {} subcommand is not available yet\n", names[cli.command.index()]);
    return 4;
}

} // namespace velmora::pipeline
