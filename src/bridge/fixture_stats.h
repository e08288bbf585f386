// Fixture timings and shared-fixture cache statistics, read from the Python fixture session
// after execution and handed to the reporter for the run summary.
#pragma once

#include <cstdint>
#include <vector>

#include "bridge/py.h"
#include "reporter/reporter.h"

namespace velmora::bridge {

// One object of `session.get_fixture_timings()`.
using BridgeFixtureTiming = reporter::FixtureTimingEntry;
// One object of the `breakdown` of `session.get_cache_stats()`.
using BridgeCacheEntry = reporter::FixtureCacheEntry;

// The result of `session.get_cache_stats()`.
struct BridgeCacheStats {
    std::uint64_t total_hits = 0;
    std::uint64_t total_misses = 0;
    std::vector<BridgeCacheEntry> breakdown;
};

// Calls `session.get_fixture_timings()` and reads its sequence of timing objects.
py::Result<std::vector<BridgeFixtureTiming>> get_fixture_timings(PyObject* session);

// Calls `session.get_cache_stats()` and reads its totals and per-fixture breakdown.
py::Result<BridgeCacheStats> get_cache_stats(PyObject* session);

// Hands both statistics to `reporter`: the timings when at least one row was read, the cache
// statistics when there was at least one lookup. A Python error in either drops that statistic
// silently; the summary then leaves it out.
void report_fixture_statistics(PyObject* session, reporter::Reporter& reporter);

}  // namespace velmora::bridge
