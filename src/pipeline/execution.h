// Running the selected tests: the serial harness, and `execute`, which plans the run and carries
// the plan out through the harnesses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/fixture_session.h"
#include "bridge/run_timed.h"
#include "cache/test_cache.h"
#include "config/config.h"
#include "pipeline/arrange.h"
#include "reporter/reporter.h"
#include "types/failure_limit.h"
#include "types/module_group.h"
#include "types/outcome.h"

namespace velmora::pipeline {

struct HarnessResult {
    std::vector<TestTiming> timings;  // in execution order
    bool stopped_early = false;  // the failure limit was reached, or the user interrupted
    bool interrupted = false;  // Ctrl-C: the test in progress was abandoned
};

// An execution strategy: runs module groups and reports every result.
class ExecutionHarness {
public:
    virtual ~ExecutionHarness() = default;
    virtual HarnessResult execute_groups(const std::vector<ModuleGroup>& groups, reporter::Reporter& reporter) = 0;
};

struct SerialOptions {
    std::optional<std::uint64_t> timeout;
    std::optional<double> timeout_multiplier;
    bridge::RunOptions run;
    std::size_t maxfail = 0;  // 0 = no limit
};

// Runs tests one after another in this process, through the fixture session.
class SerialHarness final : public ExecutionHarness {
public:
    SerialHarness(SerialOptions options, bridge::FixtureSession& session, const cache::TimingCache& timings)
        : options_(std::move(options)), limit_(options_.maxfail), session_(session), timings_(timings) {}

    HarnessResult execute_groups(const std::vector<ModuleGroup>& groups, reporter::Reporter& reporter) override;

    // Called after every test; returning true stops the run (used to report worker results
    // while main-process tests run, and to stop when the workers hit the failure limit).
    void set_between_tests(std::function<bool()> between_tests) { between_tests_ = std::move(between_tests); }

    // The timeout one test gets: the configured one, raised to the cache's suggestion when a
    // multiplier is configured.
    std::optional<std::uint64_t> timeout_for(const TestItem& item) const;

    // The failures of every run of this harness; the parallel phase adds its workers' to it.
    FailureLimit& failure_limit() { return limit_; }

private:
    // How many tests one step of a group ran, and whether the run goes on after them.
    struct Step {
        std::size_t ran = 0;
        bool goes_on = true;
    };

    bool batchable(const TestItem& item) const;
    Step run_some(const ModuleGroup& group, std::size_t next, reporter::Reporter& reporter, HarnessResult& result);
    void report(const TestItem& item, const bridge::TimedOutcome& timed, reporter::Reporter& reporter,
                HarnessResult& result);
    bool goes_on_after(const bridge::TimedOutcome& last, HarnessResult& result);
    void end_module(const std::string& path, reporter::Reporter& reporter);
    void end_session(reporter::Reporter& reporter);

    SerialOptions options_;
    FailureLimit limit_;
    std::function<bool()> between_tests_;
    bridge::FixtureSession& session_;
    const cache::TimingCache& timings_;
};

SerialOptions serial_options(const config::Config& config);

// A test held back before running (a strict-mode finding), with the outcome to report for it.
struct HeldBack {
    SharedItem item;
    TestOutcome outcome;
};

struct ExecuteInputs {
    const config::Config& config;
    cache::TestCache& cache;
    bridge::FixtureSession& session;
    reporter::Reporter& reporter;
    std::string python_executable;
    std::vector<std::string> conftests;  // every conftest of the run, for worker sessions
    // The prescan's estimate of the run, asked for only when the timing cache knows too few of
    // its tests (it may have to read files the prescan stage left unread).
    std::function<std::optional<double>()> prescan_estimate;
};

// Reports the held-back tests, plans the run, and carries the plan out.
HarnessResult execute(const std::vector<SharedItem>& items, const std::vector<HeldBack>& held_back,
                      const ExecuteInputs& in);

// The message of the warning about shared fixtures under parallel workers.
std::string shared_fixture_warning(const std::vector<std::string>& names);

}  // namespace velmora::pipeline
