#include "parallel/parallel.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "module/log.h"
#include "reporter/session.h"

namespace velmora::parallel {

namespace {

constexpr const char* kExited = "Worker subprocess exited unexpectedly";

struct Phase {
    std::unordered_map<std::string_view, SharedItem> items;  // by node id text
    std::unordered_set<std::string_view> reported;
    reporter::Reporter& reporter;
    PhaseResult result;

    // Reports one result; false when it was dropped.
    bool handle(const std::string& node_id, const TestOutcome& outcome, const ParallelContext* context,
                DurationMs duration) {
        auto it = items.find(node_id);
        if (it == items.end()) {
            log::warn("_velmora::parallel::drain", "worker sent unknown node_id \u2014 skipping result",
                      {{"node_id", node_id}});
            return false;
        }
        // A test is reported once: a second answer (possible only from a misbehaving worker)
        // would count it twice.
        if (!reported.insert(it->first).second) {
            log::warn("_velmora::parallel::drain", "worker sent a second result for a test \u2014 skipping it",
                      {{"node_id", node_id}});
            return false;
        }
        const TestItem& item = *it->second;
        reporter.test_started(item);
        reporter.test_completed(item, outcome, context, duration);
        result.timings.push_back(TestTiming{NodeId(node_id), duration, kind_of(outcome)});
        return true;
    }
};

} // namespace

std::optional<WorkerSession> PoolGuard::take_last() {
    if (sessions_.empty()) return std::nullopt;
    WorkerSession session = std::move(sessions_.back());
    sessions_.pop_back();
    return session;
}

void PoolGuard::kill_pool() {
    for (auto& session : sessions_) {
        session.kill();
        session.shut_down();
    }
    sessions_.clear();
}

PoolGuard start_pool(const std::string& python, std::size_t count) {
    std::vector<WorkerSession> sessions;
    for (std::size_t i = 0; i < count; ++i) {
        if (auto session = setup_worker_process(python)) sessions.push_back(std::move(*session));
    }
    return PoolGuard(std::move(sessions));
}

PhaseResult run_phase_parallel(std::vector<ModuleGroup> groups, const PhaseSettings& settings, PoolGuard& pool,
                               reporter::Reporter& reporter) {
    std::size_t n = std::min(std::max<std::size_t>(groups.size(), 1), std::max<std::size_t>(settings.workers, 1));

    Phase phase{{}, {}, reporter, {}};
    for (const auto& group : groups) {
        for (const auto& item : group.items) phase.items.emplace(item->id.view(), item);
    }
    auto scheduler = std::make_shared<Scheduler>(groups);
    auto in_flight = std::make_shared<InFlight>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto conftests = std::make_shared<const std::string>(conftest_paths_json(settings.conftests));
    auto [sender, receiver] = make_channel<WorkerResult>();
    auto pids = std::make_shared<WorkerPids>();

    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < n; ++i) {
        WorkerParams params{settings.timeout,
                            settings.watchdog.value_or(watchdog_for(settings.timeout)),
                            sender,
                            scheduler,
                            in_flight,
                            conftests,
                            stop,
                            i,
                            settings.keep_tmp,
                            settings.show_locals,
                            settings.show_internals,
                            pids};
        if (auto session = pool.take_last()) {
            workers.push_back(spawn_worker_with_process(std::move(params), std::move(*session)));
        } else {
            workers.push_back(spawn_worker(std::move(params), settings.python));
        }
    }
    pool.kill_pool();
    sender.reset();

    std::size_t failures = 0;
    bool limit_reached = false;
    bool interrupted = false;
    while (true) {
        auto received = receiver.recv_for(std::chrono::milliseconds(100));
        if (std::holds_alternative<Disconnected>(received)) break;
        if (std::holds_alternative<Timeout>(received)) {
            if (settings.interrupted && settings.interrupted()) {
                interrupted = true;
                break;
            }
            continue;
        }
        WorkerResult& r = std::get<WorkerResult>(received);
        ParallelContext context;
        {
            std::lock_guard lock(in_flight->mutex);
            in_flight->ids.erase(r.node_id);
            context.concurrent.assign(in_flight->ids.begin(), in_flight->ids.end());
        }
        context.worker_number = r.worker_index + 1;
        if (!phase.handle(r.node_id, r.outcome, &context, r.duration_ms)) continue;
        if (reporter::is_failure_like(r.outcome)) ++failures;
        if (settings.maxfail != 0 && failures >= settings.maxfail) {
            limit_reached = true;
            break;
        }
    }
    receiver.close();
    stop->store(true);
    if (interrupted) pids->kill_all();  // the tests in progress are abandoned

    if (!limit_reached && !interrupted) {
        // Groups nobody took: every worker is gone, so their tests are reported as lost.
        while (auto group = scheduler->pop()) {
            for (const auto& item : group->items) {
                phase.handle(item->id.str(), outcome::Error{kExited, "", "", {}, 0}, nullptr, 0.0);
            }
        }
    }
    for (auto& worker : workers) worker.join();
    phase.result.stopped_early = limit_reached || interrupted;
    phase.result.interrupted = interrupted;
    return std::move(phase.result);
}

} // namespace velmora::parallel
