// The parallel phase: module groups spread over a pool of worker processes, results reported on
// the driver's thread as they arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/enums.h"
#include "parallel/worker_session.h"
#include "reporter/reporter.h"
#include "types/failure_limit.h"
#include "types/module_group.h"
#include "types/outcome.h"

namespace velmora::parallel {

struct PhaseSettings {
    std::size_t workers = 1;
    std::string python;  // interpreter to start workers with
    std::vector<std::string> conftests;
    std::string session_settings_json;  // see `session_settings_json`
    std::optional<std::uint64_t> timeout;
    std::optional<config::KeepTmpMode> keep_tmp;
    bool show_locals = false;
    bool show_internals = false;
    std::size_t maxfail = 0;  // 0 = no limit
    // The run's failure count, shared with the batches of the main process; without one, the
    // phase counts its own failures against `maxfail`.
    FailureLimit* failure_limit = nullptr;
    std::optional<std::chrono::seconds> watchdog;  // default: from the timeout
    // Asked while waiting for results: true when the user pressed Ctrl-C.
    std::function<bool()> interrupted;
};

struct PhaseResult {
    std::vector<TestTiming> timings;  // in the order results were reported
    bool stopped_early = false;
    bool interrupted = false;  // Ctrl-C: tests in progress were abandoned
    // (node id, directory) of every temporary directory the workers kept, in report order: the
    // main process lists them with its own once the run is over.
    std::vector<std::pair<std::string, std::string>> kept_tmp;
};

// Worker processes started ahead of the phase, so their start-up overlaps other work. Whatever is
// still held when the guard goes away is killed.
class PoolGuard {
public:
    PoolGuard() = default;
    explicit PoolGuard(std::vector<WorkerSession> sessions) : sessions_(std::move(sessions)) {}
    PoolGuard(PoolGuard&&) = default;
    PoolGuard& operator=(PoolGuard&&) = default;
    ~PoolGuard() { kill_pool(); }

    std::optional<WorkerSession> take_last();
    std::size_t size() const { return sessions_.size(); }
    void kill_pool();

private:
    std::vector<WorkerSession> sessions_;
};

// Starts `count` workers; those that fail to start are logged and left out.
PoolGuard start_pool(const std::string& python, std::size_t count);

// A running parallel phase. Its workers start at construction; results are reported on the
// calling thread by `poll` (without waiting, so the caller can run main-process tests meanwhile)
// and by `finish` (until every result is in).
class ParallelPhase {
public:
    ParallelPhase(std::vector<ModuleGroup> groups, const PhaseSettings& settings, PoolGuard& pool,
                  reporter::Reporter& reporter);
    ParallelPhase(const ParallelPhase&) = delete;
    ParallelPhase& operator=(const ParallelPhase&) = delete;
    ~ParallelPhase();

    // Reports the results that have arrived.
    void poll();
    // True once the failure limit ended the phase.
    bool limit_reached() const { return limit_reached_; }
    // Ends the phase early because another batch stopped the run: no group is handed out any
    // more and results still on their way are not reported, but for an interrupt: then the tests
    // that finished before it keep their results.
    void stop(bool interrupted);
    // Waits for the remaining results and ends the phase.
    PhaseResult finish();

private:
    // Reports one result; false when it ended the phase (the failure limit).
    bool take(WorkerResult& result);
    void end(bool drain_leftovers);
    void take_results_sent_before_the_interrupt();

    const PhaseSettings& settings_;
    reporter::Reporter& reporter_;
    std::unordered_map<std::string_view, SharedItem> items_;  // by node id text
    std::unordered_set<std::string_view> reported_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<InFlight> in_flight_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<WorkerPids> pids_;
    std::optional<Receiver<WorkerResult>> receiver_;
    std::vector<std::thread> workers_;
    PhaseResult result_;
    FailureLimit own_limit_;
    FailureLimit& limit_;
    bool limit_reached_ = false;
    bool interrupted_ = false;
    bool ended_ = false;
};

PhaseResult run_phase_parallel(std::vector<ModuleGroup> groups, const PhaseSettings& settings, PoolGuard& pool,
                               reporter::Reporter& reporter);

}  // namespace velmora::parallel
