// The texts of the run's closing section: the summary line and the tips and warnings blocks.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "reporter/session.h"

namespace velmora::reporter::format {

// The rule, "  " + the outcome counts joined with " · " (or "no tests ran"), the rule.
std::string fmt_summary(const RunStats& stats, std::size_t error_count, bool color);

// Assertions without messages: a count, or (expanded) one "path:line" per assertion.
std::string fmt_tip_block(std::span<const Tip> tips, bool expand, bool color);

// Warned tests and teardown warnings: a count, or (expanded) each name with its message.
std::string fmt_warning_block(std::span<const Warning> warnings, bool expand, bool color);

}  // namespace velmora::reporter::format
