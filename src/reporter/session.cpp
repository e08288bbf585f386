/*
 * Counts results into RunStats, picks the slowest tests and fixtures from sorted copies of what
 * was recorded, and gathers parametrized results in a ParametrizeBuffer. Each result raises one
 * counter; a Flaky result also lowers a failure counter.
 */
#include "reporter/session.h"

#include <algorithm>

#include "types/overloaded.h"

namespace velmora::reporter {

void RunStats::record(const TestItem& item, const TestOutcome& outcome) {
    std::visit(overloaded{
                   [&](const outcome::Passed& o) {
                       ++passed;
                       // Passed and Warned results both add their assertions without a message as
                       // tips, keyed by the test's file path.
                       collect_tips(item, o.no_message_lines);
                   },
                   [&](const outcome::Failed&) { ++failed; },
                   [&](const outcome::Error&) { ++errors; },
                   [&](const outcome::Skipped&) { ++skipped; },
                   [&](const outcome::Warned& o) {
                       ++warned;
                       warnings.push_back({item.fn_name, o.message});
                       collect_tips(item, o.no_message_lines);
                   },
                   [&](const outcome::XFailed&) { ++xfailed; },
                   [&](const outcome::XPassed& o) {
                       ++xpassed;
                       if (o.strict) ++strict_xpassed;
                   },
                   [&](const outcome::Timeout&) { ++timeouts; },
                   [&](const outcome::Flaky&) {
                       ++flaky;
                       // The failing attempt of the same test was recorded before its retry passed.
                       if (failed != 0) {
                           --failed;
                       } else if (errors != 0) {
                           --errors;
                       } else if (timeouts != 0) {
                           --timeouts;
                       }
                   },
               },
               outcome);
}

void RunStats::collect_tips(const TestItem& item, const std::vector<LineNo>& lines) {
    for (LineNo line : lines) tips.push_back({item.path.string(), line});
}

void RunStats::record_timing(const NodeId& id, DurationMs duration) { timings.push_back({id, duration}); }

std::vector<TestDuration> RunStats::slowest(std::size_t n) const {
    if (n == 0) return {};
    std::vector<TestDuration> sorted = timings;
    // The stable sort keeps equal durations in completion order; for example, timings 5, 9, 5 with
    // n = 2 give 9, then the first 5.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TestDuration& a, const TestDuration& b) { return a.duration > b.duration; });
    if (sorted.size() > n) sorted.resize(n);
    return sorted;
}

std::vector<FixtureTimingEntry> RunStats::slowest_fixtures(std::size_t n) const {
    if (n == 0) return {};
    std::vector<FixtureTimingEntry> sorted = fixture_timings;
    std::stable_sort(sorted.begin(), sorted.end(), [](const FixtureTimingEntry& a, const FixtureTimingEntry& b) {
        return a.total_ms() > b.total_ms();
    });
    if (sorted.size() > n) sorted.resize(n);
    return sorted;
}

bool is_failure_like(const TestOutcome& outcome) {
    switch (kind_of(outcome)) {
        case OutcomeKind::failed:
        case OutcomeKind::error:
        case OutcomeKind::timeout: return true;
        // Only a strict XPassed makes the run fail; a non-strict one does not count here.
        case OutcomeKind::xpassed: return std::get<outcome::XPassed>(outcome).strict;
        default: return false;
    }
}

void ParametrizeBuffer::push(const TestItem& item, const TestOutcome& outcome, DurationMs duration) {
    // total_ms sums every pushed duration, and has_failure is never reset once a failure-like
    // entry arrives.
    total_ms += duration;
    if (is_failure_like(outcome)) has_failure = true;
    if (std::holds_alternative<outcome::Passed>(outcome)) ++passed;
    items.push_back({item, outcome, duration});
}

}  // namespace velmora::reporter
