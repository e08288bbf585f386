// Retries: failed tests run again; one that passes on an attempt is reported once more, as flaky.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/fixture_session.h"
#include "bridge/run_timed.h"
#include "reporter/reporter.h"
#include "types/outcome.h"
#include "types/test_item.h"

namespace velmora::pipeline {

struct RetrySettings {
    std::optional<std::uint64_t> timeout;  // as configured: no multiplier, no cache suggestion
    bridge::RunOptions run;  // never a debugger
    std::size_t retries = 0;
    std::uint64_t delay_secs = 0;
};

struct RetryResult {
    std::vector<NodeId> retried;  // the tests that passed on an attempt, in that order
    std::vector<TestTiming> flaky_timings;  // one per retried test
    bool interrupted = false;  // Ctrl-C between attempts
};

// The items whose timing says failed, error or timeout, in item order.
std::vector<SharedItem> identify_failed_items(const std::vector<SharedItem>& items,
                                              const std::vector<TestTiming>& timings);

RetryResult run_retries(const RetrySettings& settings, const std::vector<SharedItem>& failed,
                        bridge::FixtureSession& session, reporter::Reporter& reporter);

// The timings with every retried test's failed timing replaced by its flaky one (appended).
std::vector<TestTiming> merge_flaky_timings(std::vector<TestTiming> timings, const std::vector<NodeId>& retried,
                                            std::vector<TestTiming> flaky_timings);

}  // namespace velmora::pipeline
