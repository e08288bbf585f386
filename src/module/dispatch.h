// Command handling of `run(args)`: resolve the command line, answer what needs no project, and
// hand run, debug and query to the run driver.
#pragma once

#include <string>
#include <vector>

#include "bridge/py.h"
#include "types/exit_code.h"

namespace velmora::module {

// `args` are the arguments after the program name. Returns the exit code, or a Python error to
// raise from `run`.
bridge::py::Result<ExitCode> run(const std::vector<std::string>& args);

}  // namespace velmora::module
