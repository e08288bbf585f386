/*
 * Reruns the tests that failed. identify_failed_items picks them from the timings, and run_retries
 * gives each up to `retries` more attempts, reporting every failed attempt and the first pass as
 * flaky. merge_flaky_timings then puts the flaky timings in place of the failed ones.
 */
#include "pipeline/retry/retry.h"

#include <chrono>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "reporter/session.h"

namespace velmora::pipeline {

std::vector<SharedItem> identify_failed_items(const std::vector<SharedItem>& items,
                                              const std::vector<TestTiming>& timings) {
    // The views point into the timings' ids, which outlive this call.
    std::unordered_set<std::string_view> failed;
    for (const auto& timing : timings) {
        if (timing.outcome == OutcomeKind::failed || timing.outcome == OutcomeKind::error ||
            timing.outcome == OutcomeKind::timeout) {
            failed.insert(timing.id.view());
        }
    }
    std::vector<SharedItem> out;
    for (const auto& item : items) {
        // Item order is kept; an item without a failing timing is left out.
        if (failed.contains(item->id.view())) out.push_back(item);
    }
    return out;
}

RetryResult run_retries(const RetrySettings& settings, const std::vector<SharedItem>& failed,
                        bridge::FixtureSession& session, reporter::Reporter& reporter) {
    RetryResult result;
    for (const auto& item : failed) {
        for (std::size_t attempt = 1; attempt <= settings.retries; ++attempt) {
            // The delay comes before every attempt, the first one included.
            if (settings.delay_secs != 0) std::this_thread::sleep_for(std::chrono::seconds(settings.delay_secs));
            // An interrupt ends all retries at once; the result keeps the tests that already
            // passed.
            if (bridge::interrupt_requested()) {
                result.interrupted = true;
                return result;
            }
            bridge::TimedOutcome timed = bridge::run_timed(*item, session.object(), settings.timeout, settings.run);
            if (timed.interrupted) {
                result.interrupted = true;
                return result;
            }
            if (reporter::is_failure_like(timed.outcome)) {
                reporter.test_retried(*item, timed.outcome, timed.duration);
                continue;
            }
            // For example, a pass on the second of three attempts reads "passed on retry 2 of 3".
            TestOutcome flaky = outcome::Flaky{fmt::format("passed on retry {} of {}", attempt, settings.retries)};
            reporter.test_started(*item);
            reporter.test_completed(*item, flaky, nullptr, timed.duration);
            result.flaky_timings.push_back(TestTiming{item->id, timed.duration, OutcomeKind::flaky});
            result.retried.push_back(item->id);
            break;
        }
    }
    return result;
}

std::vector<TestTiming> merge_flaky_timings(std::vector<TestTiming> timings, const std::vector<NodeId>& retried,
                                            std::vector<TestTiming> flaky_timings) {
    std::unordered_set<std::string_view> ids;
    for (const auto& id : retried) ids.insert(id.view());
    std::vector<TestTiming> merged;
    for (auto& timing : timings) {
        if (!ids.contains(timing.id.view())) merged.push_back(std::move(timing));
    }
    // Flaky timings go at the end, so a retried test moves after all the others.
    for (auto& timing : flaky_timings) merged.push_back(std::move(timing));
    return merged;
}

}  // namespace velmora::pipeline
