// One test's line in the terminal reporter: outcome label, name column, parameter, duration.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "types/outcome.h"
#include "types/test_item.h"

namespace velmora::reporter::format {

// Five columns wide: "FAIL ", "ERROR", "SKIP ", ... and empty for a pass; styled when `color`.
std::string outcome_label(const TestOutcome& outcome, bool color);

// `name` when it is at most `max` bytes long; otherwise its longest prefix of at most `max` - 3
// bytes that ends on a character boundary, followed by "...".
std::string truncate_name(std::string_view name, std::size_t max);

// `text` followed by spaces up to `width` characters (code points).
std::string pad_chars(std::string_view text, std::size_t width);

// `text` followed by spaces up to `width` terminal columns (style escapes take none); a wider
// text is returned as it is.
std::string pad_to(std::string_view text, std::size_t width);

// " ✓      test_add                         1.2ms", " FAIL   test_div[ 0 ]  ...": the line
// without a line break.
std::string format_test_line(std::size_t name_width, bool color, const TestItem& item, const TestOutcome& outcome,
                             DurationMs duration);

// A failure-like result on one line: " FAIL   path::test[id]:12  first line of the message". The
// line number is the failure's own, else the test's; it is left out when neither is known.
std::string format_failure_line(const TestItem& item, const TestOutcome& outcome, bool color);

}  // namespace velmora::reporter::format
