// The interface every reporter implements, and the settings the primary reporters read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/enums.h"
#include "reporter/parallel_context.h"
#include "reporter/session.h"
#include "types/collect_error.h"
#include "types/outcome.h"
#include "types/test_item.h"

namespace velmora::reporter {

// How much the primary reporter leaves out: `Quiet` (-q) shows no per-test progress, only the
// failures and the summary; `OneLine` (-qq) also shortens each failure to one line.
enum class Quietness : std::uint8_t { Off, Quiet, OneLine };

inline Quietness quietness_of(std::uint8_t quiet_count) {
    if (quiet_count == 0) return Quietness::Off;
    return quiet_count == 1 ? Quietness::Quiet : Quietness::OneLine;
}

struct ReporterOpts {
    std::optional<std::uint64_t> durations;  // slowest tests and fixtures to list
    std::vector<std::string> strict_suite_violations;  // printed before the summary
    std::uint64_t total = 0;  // tests to run
    std::uint64_t function_count = 0;  // distinct test functions
    std::uint64_t async_count = 0;
    std::uint64_t name_width = 30;  // name column width, 30 to 70
    bool color = false;
    bool expand_tips = false;
    bool expand_warnings = false;
    bool show_locals = false;
    bool show_internals = false;
    config::TbStyle tb = config::TbStyle::Detail;
    config::Verbosity verbosity = config::Verbosity::Normal;
    Quietness quietness = Quietness::Off;
};

// Receives every event of a run, on the pipeline's thread. Operations are listed in the order
// the run calls them first.
class Reporter {
public:
    virtual ~Reporter() = default;

    virtual void test_started(const TestItem& item) { (void)item; }

    // `context` is present only for results produced by a worker process.
    virtual void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                                DurationMs duration) = 0;

    // A retry of a failed test failed again (Failed, Error or Timeout). The retry that passes is
    // reported through `test_completed`, as Flaky.
    virtual void test_retried(const TestItem& item, const TestOutcome& outcome, DurationMs duration) {
        (void)item;
        (void)outcome;
        (void)duration;
    }

    // Ends the run's output. Returns the reporter's exit status, or none to abstain.
    virtual std::optional<ExitCode> finish(std::span<const CollectError> errors, bool stopped_early,
                                           const ReporterSession& session) = 0;

    virtual void record_teardown_warning(std::string_view name, std::string_view message) {
        (void)name;
        (void)message;
    }

    virtual void set_fixture_cache_stats(std::uint64_t hits, std::uint64_t misses,
                                         std::vector<FixtureCacheEntry> entries) {
        (void)hits;
        (void)misses;
        (void)entries;
    }

    virtual void set_fixture_timings(std::vector<FixtureTimingEntry> entries) { (void)entries; }
};

}  // namespace velmora::reporter
