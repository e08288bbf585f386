// What the primary reporters print around a run: the "collected" line at the start; at the end
// the strict-mode suite section, the collection errors and the summary section.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "reporter/reporter.h"

namespace velmora::reporter {

// "collected 5 items from 2 functions (1 async)" and an empty line.
void print_collected(std::FILE* out, std::uint64_t total, std::uint64_t function_count, std::uint64_t async_count);

// The "COLLECTION ERRORS" heading and every error; nothing for no errors.
void print_collect_errors(std::FILE* out, std::span<const CollectError> errors, bool color);

// The "STRICT" heading and the suite-level strict findings; nothing when there are none.
void print_strict_suite_section(std::FILE* out, const ReporterOpts& opts);

// The summary line, slowest tests and fixtures, the shared fixture cache line, tips and
// warnings. Returns the run's exit status.
ExitCode print_summary_section(std::FILE* out, const ReporterSession& session, const ReporterOpts& opts,
                               std::span<const CollectError> errors, bool stopped_early);

// The status that follows from the counts: 3 collection errors, 2 stopped early, 1 failures.
ExitCode summary_status(const RunStats& stats, std::size_t error_count, bool stopped_early);

}  // namespace velmora::reporter
