// What the companion package applies around every test of a run, in this process and in each
// worker: output capture, warning filters, xfail strictness, doctest option flags, sys.path.
#pragma once

#include <string>
#include <vector>

#include "bridge/py.h"
#include "config/config.h"

namespace velmora::bridge {

// The settings as a JSON object: "capture", "filterwarnings", "xfail_strict",
// "doctest_optionflags" (null for the default), "pythonpath" (absolute paths).
std::string run_settings_json(const config::Config& config);

// Hands the settings to `velmora._bridge.run_settings.configure` in this process; the result
// is one text per setting the package could not apply (a filter it cannot read, an unknown flag),
// each naming the setting and the problem.
py::Result<std::vector<std::string>> configure_run(const std::string& settings_json);

// `session_json` (a JSON object) with the run settings added under "run_settings", for workers.
std::string with_run_settings(const std::string& session_json, const std::string& settings_json);

}  // namespace velmora::bridge
