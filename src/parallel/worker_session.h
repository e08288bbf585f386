// One worker process, its pipes and reader thread, and the worker thread that feeds it groups.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "config/enums.h"
#include "parallel/channel.h"
#include "parallel/worker_result.h"
#include "support/process.h"
#include "types/module_group.h"

namespace velmora::parallel {

// The error message of a test whose worker went away before answering.
inline constexpr const char* kWorkerExited = "Worker subprocess exited unexpectedly";

struct WorkerResult {
    std::string node_id;
    TestOutcome outcome;
    DurationMs duration_ms = 0.0;
    std::size_t worker_index = 0;
    std::vector<std::string> kept_tmp;  // directories --keep-tmp kept for the test
};

// The groups not yet taken, shared by the workers of a phase.
class Scheduler {
public:
    explicit Scheduler(std::vector<ModuleGroup> groups) : groups_(groups.begin(), groups.end()) {}
    std::optional<ModuleGroup> pop();

private:
    std::mutex mutex_;
    std::deque<ModuleGroup> groups_;
};

// Tests handed to a worker whose results have not arrived.
struct InFlight {
    std::mutex mutex;
    std::unordered_set<std::string> ids;
};

// The worker processes of a phase, so the phase can end them all at once (Ctrl-C). A process is
// listed from its start until it has ended, before it is reaped, so its pid is never another's.
class WorkerPids {
public:
    void add(pid_t pid);
    void remove(pid_t pid);
    void kill_all();

private:
    std::mutex mutex_;
    std::vector<pid_t> pids_;
};

struct WorkerParams {
    std::optional<std::uint64_t> timeout;
    std::chrono::seconds watchdog{600};  // longest silence allowed between two result lines
    Sender<WorkerResult> results;
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<InFlight> in_flight;
    std::shared_ptr<const std::string> conftest_paths;  // the serialized JSON array
    std::shared_ptr<std::atomic<bool>> stop;
    std::size_t worker_index = 0;
    std::optional<config::KeepTmpMode> keep_tmp;
    bool show_locals = false;
    bool show_internals = false;
    std::shared_ptr<WorkerPids> pids = std::make_shared<WorkerPids>();
    std::shared_ptr<const std::string> session_settings = std::make_shared<const std::string>();  // JSON object
};

// `timeout` + 30 s when a timeout is configured (saturating), 600 s otherwise.
std::chrono::seconds watchdog_for(std::optional<std::uint64_t> timeout);

class WorkerSession {
public:
    WorkerSession(support::ChildProcess child, int input_fd, Receiver<std::string> lines)
        : child_(std::move(child)), input_fd_(input_fd), lines_(std::move(lines)) {}
    WorkerSession(WorkerSession&& other) noexcept;
    WorkerSession& operator=(WorkerSession&&) = delete;
    WorkerSession(const WorkerSession&) = delete;
    ~WorkerSession();

    bool send_line(const std::string& line);  // appends "\n"; false when the pipe is closed
    Receiver<std::string>& lines() { return lines_; }
    void kill() { child_.kill(); }
    pid_t pid() const { return child_.pid(); }
    // Stops reading its output, closes its input and waits until it has ended, without reaping it.
    void wait_ended();
    // Closing standard input tells a healthy worker to finish and exit.
    void close_input();
    // Closes standard input and waits for the process.
    void shut_down();

private:
    support::ChildProcess child_;
    int input_fd_ = -1;
    Receiver<std::string> lines_;
};

// `python -m velmora._bridge.worker`; nothing (after an error log) when it cannot start.
std::optional<WorkerSession> setup_worker_process(const std::string& python);
// Any command speaking the worker protocol.
std::optional<WorkerSession> start_worker_session(const std::vector<std::string>& argv);

void run_worker_loop(WorkerSession session, WorkerParams params);
std::thread spawn_worker(WorkerParams params, std::string python);
std::thread spawn_worker_with_process(WorkerParams params, WorkerSession session);

}  // namespace velmora::parallel
