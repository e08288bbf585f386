// The second half of `run(args)`: set up and drive a run, debug or query command.
#pragma once

#include <filesystem>
#include <string>

#include "bridge/py.h"
#include "cache/test_cache.h"
#include "config/args.h"
#include "config/config.h"
#include "types/exit_code.h"

namespace velmora::module {

// Finds the project root, builds the configuration for `cli`'s subcommand and loads the cache.
config::Config configure(const config::ResolvedCli& cli);

// Takes a resolved run, debug or query command; returns the exit code, or the Python error of
// reading `sys.executable`.
bridge::py::Result<ExitCode> run_driver(config::ResolvedCli&& cli);

}  // namespace velmora::module
