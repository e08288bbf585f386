/*
 * Runs the parallel phase. Each worker thread gets, through its WorkerParams, handles to one
 * shared scheduler, the in-flight id set, a stop flag, a pid registry and its own copy of the
 * channel's sender. Only the phase's thread reads the channel. Every result goes through take,
 * which reports a known test once and counts its failure against the shared or own limit. poll
 * reads without waiting; finish waits until the channel disconnects, the limit is hit or Ctrl-C
 * comes. Both end in end, which stops and joins the workers and, when draining, reports the groups
 * nobody took as lost.
 */
#include "parallel/parallel.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "reporter/session.h"
#include "support/log.h"

namespace velmora::parallel {

// Sessions are handed out from the back. An empty pool gives nullopt, and the phase constructor
// then spawns a fresh worker process for that slot.
std::optional<WorkerSession> PoolGuard::take_last() {
    if (sessions_.empty()) return std::nullopt;
    WorkerSession session = std::move(sessions_.back());
    sessions_.pop_back();
    return session;
}

// Each held session is killed and then shut down, and the list is cleared, so a later call (the
// destructor after the phase constructor's call) finds nothing left.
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
        // A session that fails to start is skipped, so the pool can hold fewer than `count`
        // sessions.
        if (auto session = setup_worker_process(python)) sessions.push_back(std::move(*session));
    }
    return PoolGuard(std::move(sessions));
}

ParallelPhase::ParallelPhase(std::vector<ModuleGroup> groups, const PhaseSettings& settings, PoolGuard& pool,
                             reporter::Reporter& reporter)
    : settings_(settings),
      reporter_(reporter),
      scheduler_(std::make_shared<Scheduler>(groups)),
      in_flight_(std::make_shared<InFlight>()),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      pids_(std::make_shared<WorkerPids>()),
      own_limit_(settings.maxfail),
      limit_(settings.failure_limit ? *settings.failure_limit : own_limit_) {
    // Items are indexed by the text of their node id; each key views the id of the item stored as
    // its value, so the key stays valid as long as the map entry does.
    for (const auto& group : groups) {
        for (const auto& item : group.items) items_.emplace(item->id.view(), item);
    }
    auto conftests = std::make_shared<const std::string>(conftest_paths_json(settings.conftests));
    auto session_settings = std::make_shared<const std::string>(settings.session_settings_json);
    auto [sender, receiver] = make_channel<WorkerResult>();
    receiver_.emplace(std::move(receiver));
    // Worker threads are capped by the group count, with at least one: 3 groups and 8 workers
    // start 3 threads; 0 groups and 0 workers still start 1.
    std::size_t n = std::min(std::max<std::size_t>(groups.size(), 1), std::max<std::size_t>(settings.workers, 1));
    for (std::size_t i = 0; i < n; ++i) {
        WorkerParams params{settings.timeout,
                            settings.watchdog.value_or(watchdog_for(settings.timeout)),
                            sender,
                            scheduler_,
                            in_flight_,
                            conftests,
                            stop_,
                            i,
                            settings.keep_tmp,
                            settings.show_locals,
                            settings.show_internals,
                            pids_,
                            session_settings};
        // Pre-started sessions are used first; a worker is started from scratch only once the pool
        // is empty.
        if (auto session = pool.take_last()) {
            workers_.push_back(spawn_worker_with_process(std::move(params), std::move(*session)));
        } else {
            workers_.push_back(spawn_worker(std::move(params), settings.python));
        }
    }
    // Sessions the phase did not take are killed now; for example, a pool of 8 with 3 threads
    // leaves 5 to kill.
    pool.kill_pool();
    // The phase's own sender goes out of scope here, so the channel ends when the workers do.
}

ParallelPhase::~ParallelPhase() {
    // A phase dropped without finish still stops, kills nothing extra and joins its threads; after
    // finish, ended_ is already set and this does nothing.
    if (!ended_) stop(false);
}

bool ParallelPhase::take(WorkerResult& r) {
    reporter::ParallelContext context;
    {
        // Worker threads also write the in-flight set, so it is read and changed only under its
        // mutex.
        std::lock_guard lock(in_flight_->mutex);
        in_flight_->ids.erase(r.node_id);
        // Only the first `listed` ids go into the context; the rest are only counted, so
        // `unlisted` is the size minus `listed`.
        auto listed = std::min(in_flight_->ids.size(), reporter::ParallelContext::kListed);
        context.concurrent.assign(in_flight_->ids.begin(),
                                  std::next(in_flight_->ids.begin(), static_cast<long>(listed)));
        context.unlisted = in_flight_->ids.size() - listed;
    }
    context.worker_number = r.worker_index + 1;
    // An id the phase never scheduled is logged and dropped, and the phase goes on.
    auto it = items_.find(r.node_id);
    if (it == items_.end()) {
        support::log::warn("_velmora::parallel::drain", "worker sent unknown node_id \u2014 skipping result",
                           {{"node_id", r.node_id}});
        return true;
    }
    // A test is reported once: a second answer (possible only from a misbehaving worker) would
    // count it twice.
    if (!reported_.insert(it->first).second) {
        support::log::warn("_velmora::parallel::drain", "worker sent a second result for a test \u2014 skipping it",
                           {{"node_id", r.node_id}});
        return true;
    }
    // The reporter learns that the test started only now, directly before its completion.
    reporter_.test_started(*it->second);
    reporter_.test_completed(*it->second, r.outcome, &context, r.duration_ms);
    result_.timings.push_back(TestTiming{it->second->id, r.duration_ms, kind_of(r.outcome)});
    for (auto& path : r.kept_tmp) result_.kept_tmp.emplace_back(r.node_id, std::move(path));
    if (reporter::is_failure_like(r.outcome)) limit_.add_failure();
    // The limit is checked after every result, passes included, because a shared limit can also be
    // reached by failures counted elsewhere.
    if (limit_.reached()) {
        limit_reached_ = true;
        return false;
    }
    return true;
}

void ParallelPhase::poll() {
    while (!ended_ && !limit_reached_) {
        // A zero wait returns at once: Timeout on an empty queue ends the loop, and so does
        // Disconnected.
        auto received = receiver_->recv_for(std::chrono::milliseconds(0));
        if (!std::holds_alternative<WorkerResult>(received)) return;
        // take's false return also sets limit_reached_, which ends the loop.
        take(std::get<WorkerResult>(received));
    }
}

void ParallelPhase::stop(bool interrupted) {
    // An interrupt stays recorded even if a later call passes false.
    interrupted_ = interrupted_ || interrupted;
    limit_reached_ = true;
    // end(false): groups still waiting in the scheduler are not reported as lost.
    end(false);
}

PhaseResult ParallelPhase::finish() {
    bool drain = true;
    while (!ended_ && !limit_reached_) {
        // Asked before every result, so a steady stream of them cannot hold off Ctrl-C.
        if (settings_.interrupted && settings_.interrupted()) {
            interrupted_ = true;
            drain = false;
            break;
        }
        // The 100 ms bound means the interrupt is asked at least every tenth of a second while no
        // result arrives.
        auto received = receiver_->recv_for(std::chrono::milliseconds(100));
        // Disconnected means every worker's sender is gone and the queue is empty; drain stays
        // true, so groups nobody took are reported as lost.
        if (std::holds_alternative<Disconnected>(received)) break;
        if (std::holds_alternative<Timeout>(received)) continue;
        if (!take(std::get<WorkerResult>(received))) drain = false;
    }
    // A limit reached by take, or earlier through poll, leaves the remaining groups unreported.
    if (limit_reached_) drain = false;
    end(drain);
    return std::move(result_);
}

void ParallelPhase::end(bool drain_leftovers) {
    // Only the first call has any effect, so stop, finish and the destructor can all reach here.
    if (ended_) return;
    ended_ = true;
    // The flag is shared with every worker through its WorkerParams.
    stop_->store(true);
    if (interrupted_) {
        pids_->kill_all();  // the tests in progress are abandoned
        take_results_sent_before_the_interrupt();
    }
    // Once the receiver is closed, each send fails and the values still queued are dropped.
    receiver_->close();
    if (drain_leftovers) {
        // Groups nobody took: every worker is gone, so their tests are reported as lost.
        while (auto group = scheduler_->pop()) {
            for (auto& item : group->items) {
                WorkerResult lost{item->id.str(), outcome::Error{kWorkerExited, "", "", {}, 0}, 0.0, 0};
                auto it = items_.find(lost.node_id);
                // A test already reported, or one missing from the index, is skipped, so no test
                // is reported twice.
                if (it == items_.end() || !reported_.insert(it->first).second) continue;
                reporter_.test_started(*item);
                reporter_.test_completed(*item, lost.outcome, nullptr, 0.0);
                result_.timings.push_back(TestTiming{item->id, 0.0, kind_of(lost.outcome)});
            }
        }
    }
    // Joining waits for every worker thread, so no worker still holds the phase's shared state
    // when the result is returned.
    for (auto& worker : workers_) worker.join();
    // The phase counts as stopped early when the limit or an interrupt ended it, even if every
    // result had already arrived.
    result_.stopped_early = limit_reached_ || interrupted_;
    result_.interrupted = interrupted_;
}

// A test that finished before the interrupt reached its worker keeps its result, however late its
// line arrives here. The workers are killed by now, so their lines end soon; the wait is bounded
// for a pipe some process the test started still holds open.
void ParallelPhase::take_results_sent_before_the_interrupt() {
    constexpr auto kLongestWait = std::chrono::seconds(2);
    auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        auto received = receiver_->recv_for(deadline - now);
        // Timeout here means the deadline passed; Disconnected means every worker has already
        // dropped its sender.
        if (!std::holds_alternative<WorkerResult>(received)) return;  // every worker has ended, or the wait is over
        take(std::get<WorkerResult>(received));
    }
}

PhaseResult run_phase_parallel(std::vector<ModuleGroup> groups, const PhaseSettings& settings, PoolGuard& pool,
                               reporter::Reporter& reporter) {
    ParallelPhase phase(std::move(groups), settings, pool, reporter);
    // finish ends the phase, so the destructor that follows has nothing left to do.
    return phase.finish();
}

}  // namespace velmora::parallel
