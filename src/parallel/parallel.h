// The parallel phase: module groups spread over a pool of worker processes, results reported on
// the driver's thread as they arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/enums.h"
#include "parallel/worker_session.h"
#include "reporter/reporter.h"
#include "types/module_group.h"
#include "types/outcome.h"

namespace velmora::parallel {

struct PhaseSettings {
    std::size_t workers = 1;
    std::string python;  // interpreter to start workers with
    std::vector<std::string> conftests;
    std::optional<std::uint64_t> timeout;
    std::optional<KeepTmpMode> keep_tmp;
    bool show_locals = false;
    bool show_internals = false;
    std::size_t maxfail = 0;  // 0 = no limit
    std::optional<std::chrono::seconds> watchdog;  // default: from the timeout
    // Asked while waiting for results: true when the user pressed Ctrl-C.
    std::function<bool()> interrupted;
};

struct PhaseResult {
    std::vector<TestTiming> timings;  // in the order results were reported
    bool stopped_early = false;
    bool interrupted = false;  // Ctrl-C: tests in progress were abandoned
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

PhaseResult run_phase_parallel(std::vector<ModuleGroup> groups, const PhaseSettings& settings, PoolGuard& pool,
                               reporter::Reporter& reporter);

} // namespace velmora::parallel
