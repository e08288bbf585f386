// The second half of `run(args)`: set up and drive a run, debug or query command.
#pragma once

#include "config/args.h"

namespace velmora::pipeline {

// Takes a resolved run, debug or query command; returns the exit code.
int run_driver(ResolvedCli&& cli);

} // namespace velmora::pipeline
