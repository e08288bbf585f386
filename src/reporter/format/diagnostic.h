// The diagnostic block printed under a failed or errored test: location, parameters, the failing
// source line with its locals, the two sides of the comparison, the call trace, a hint and the
// message, framed by a dim gutter.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/enums.h"
#include "types/outcome.h"
#include "types/test_item.h"

namespace velmora::reporter::format {

// Every line ends with "\n". Empty unless `tb` is `Detail` and the outcome is `Failed` or `Error`.
std::string fmt_diagnostic_block(const TestItem& item, const TestOutcome& outcome, config::TbStyle tb, bool show_locals,
                                 bool color);

// The block shown under a kept failure: `fmt_diagnostic_block`, except that a timeout, which has
// no location or trace, is shown like an error carrying only its message, so the block still
// says why the test was stopped.
std::string fmt_failure_block(const TestItem& item, const TestOutcome& outcome, config::TbStyle tb, bool show_locals,
                              bool color);

// One line per local: the gutter, `indent` spaces, "name = value".
std::string render_locals(const std::vector<std::pair<std::string, std::string>>& locals, std::size_t indent,
                          bool color);

}  // namespace velmora::reporter::format
