// The statistics of one run, kept by the composite reporter and read by the summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/exit_code.h"
#include "types/node_id.h"
#include "types/outcome.h"
#include "types/test_item.h"

namespace velmora::reporter {

// What a reporter's `finish` may return: 0 all good, 1 test failures, 2 stopped early,
// 3 collection errors, 4 a report file could not be written. "No status" (std::nullopt) is
// skipped when statuses are combined; a final "no status" means 0.

// Setup and teardown time of one fixture over the run.
struct FixtureTimingEntry {
    std::string name;
    double total_setup_ms = 0.0;
    std::uint64_t setup_count = 0;
    double total_teardown_ms = 0.0;
    std::uint64_t teardown_count = 0;

    double total_ms() const { return total_setup_ms + total_teardown_ms; }
    bool operator==(const FixtureTimingEntry&) const = default;
};

// How often one shared fixture's cached value was reused.
struct FixtureCacheEntry {
    std::string name;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;

    bool operator==(const FixtureCacheEntry&) const = default;
};

struct Tip {
    std::string path;
    LineNo line = 0;
    bool operator==(const Tip&) const = default;
};

struct Warning {
    std::string name;
    std::string message;
    bool operator==(const Warning&) const = default;
};

struct TestDuration {
    NodeId id;
    DurationMs duration = 0.0;
    bool operator==(const TestDuration&) const = default;
};

// Counts and lists gathered while results arrive.
struct RunStats {
    std::vector<Tip> tips;  // assertions without a message in passed or warned tests
    std::vector<Warning> warnings;  // warned tests and teardown warnings
    std::vector<TestDuration> timings;  // every completed test, in completion order
    std::vector<FixtureCacheEntry> fixture_cache;
    std::vector<FixtureTimingEntry> fixture_timings;
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
    std::uint64_t errors = 0;
    std::uint64_t skipped = 0;
    std::uint64_t warned = 0;
    std::uint64_t xfailed = 0;
    std::uint64_t xpassed = 0;
    std::uint64_t strict_xpassed = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t flaky = 0;
    std::uint64_t strict_violations = 0;  // suite-level strict findings, added at finish
    std::uint64_t cache_hits = 0;
    std::uint64_t cache_misses = 0;

    // Counts one result. A flaky result takes back the failure its earlier attempt recorded.
    void record(const TestItem& item, const TestOutcome& outcome);
    void collect_tips(const TestItem& item, const std::vector<LineNo>& lines);
    void record_timing(const NodeId& id, DurationMs duration);

    // The `n` longest tests, longest first; empty for n = 0.
    std::vector<TestDuration> slowest(std::size_t n) const;
    // The `n` fixtures with the most setup plus teardown time, longest first.
    std::vector<FixtureTimingEntry> slowest_fixtures(std::size_t n) const;
};

// The statistics a reporter's `finish` reads.
using ReporterSession = RunStats;

// Consecutive results of one parametrized test function, for grouped display.
struct ParametrizeBuffer {
    struct Entry {
        TestItem item;
        TestOutcome outcome;
        DurationMs duration = 0.0;
    };

    std::string fn_name;
    std::vector<Entry> items;
    double total_ms = 0.0;
    std::uint64_t passed = 0;
    bool has_failure = false;

    void push(const TestItem& item, const TestOutcome& outcome, DurationMs duration);
};

// Failed, Error, Timeout, or a strict XPassed: a result that makes the run fail.
bool is_failure_like(const TestOutcome& outcome);

}  // namespace velmora::reporter
