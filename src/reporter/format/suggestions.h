// Hints for failures whose cause is well known.
#pragma once

#include <optional>
#include <string>

#include "types/outcome.h"

namespace velmora::reporter::format {

// A hint for a `Failed` or `Error` outcome whose message matches a known cause; none otherwise.
std::optional<std::string> suggest_fix(const TestOutcome& outcome);

}  // namespace velmora::reporter::format
