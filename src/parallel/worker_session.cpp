#include "parallel/worker_session.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "module/log.h"
#include "types/utf8.h"

namespace velmora::parallel {

namespace {

constexpr std::size_t kBufferSize = 8192;
constexpr const char* kExited = "Worker subprocess exited unexpectedly";

// Reads the worker's output line by line into the channel until end of input, a read error or a
// line that is not UTF-8; then closes the pipe and drops the sender.
void read_lines(int fd, Sender<std::string> sender) {
    std::string pending;
    char buffer[kBufferSize];
    bool open = true;
    while (open) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = pending.substr(start, nl + 1 - start);
            if (!is_valid_utf8(line) || !sender.send(std::move(line))) {
                open = false;
                break;
            }
        }
        pending.erase(0, start);
    }
    if (open && !pending.empty() && is_valid_utf8(pending)) sender.send(std::move(pending));
    ::close(fd);
}

std::string_view trim(std::string_view s) {
    // Unicode white space at both ends; ASCII covers what a JSON writer produces, the general
    // helper covers the rest.
    return trim_unicode_whitespace(s);
}

outcome::Error lost(std::string message) { return outcome::Error{std::move(message), "", "", {}, 0}; }

} // namespace

std::optional<ModuleGroup> Scheduler::pop() {
    std::lock_guard lock(mutex_);
    if (groups_.empty()) return std::nullopt;
    ModuleGroup group = std::move(groups_.front());
    groups_.pop_front();
    return group;
}

std::chrono::seconds watchdog_for(std::optional<std::uint64_t> timeout) {
    if (!timeout) return std::chrono::seconds(600);
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    std::uint64_t secs = *timeout > max - 30 ? max : *timeout + 30;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

WorkerSession::WorkerSession(WorkerSession&& other) noexcept
    : child_(std::move(other.child_)), input_fd_(std::exchange(other.input_fd_, -1)), lines_(std::move(other.lines_)) {}

WorkerSession::~WorkerSession() {
    if (input_fd_ >= 0) ::close(input_fd_);
}

bool WorkerSession::send_line(const std::string& line) {
    if (input_fd_ < 0) return false;
    std::string framed = line + "\n";
    return write_all_fd(input_fd_, framed);
}

void WorkerSession::shut_down() {
    if (input_fd_ >= 0) ::close(input_fd_);
    input_fd_ = -1;
    lines_.close();
    child_.wait();
}

std::optional<WorkerSession> start_worker_session(const std::vector<std::string>& argv) {
    auto child = ChildProcess::spawn(argv);
    if (!child) {
        log::error("_velmora::worker_session", fmt::format("failed to spawn worker: {}", child.error()));
        return std::nullopt;
    }
    int input = child->take_stdin();
    int output = child->take_stdout();
    if (input < 0 || output < 0) {
        log::error("_velmora::worker_session", "worker stdin/stdout unexpectedly None \u2014 OS failed to pipe stdio");
        if (input >= 0) ::close(input);
        if (output >= 0) ::close(output);
        child->kill();
        child->wait();
        return std::nullopt;
    }
    auto [sender, receiver] = make_channel<std::string>();
    std::thread(read_lines, output, std::move(sender)).detach();
    return WorkerSession(std::move(*child), input, std::move(receiver));
}

std::optional<WorkerSession> setup_worker_process(const std::string& python) {
    return start_worker_session({python, "-m", "velmora._bridge.worker"});
}

namespace {

// What one task still owes: its items in group order, and which of them have a result.
class OwedResults {
public:
    explicit OwedResults(const ModuleGroup& group) : group_(group), answered_(group.items.size(), false) {}

    // Marks the result's test answered; false when the id is not owed by this task (a late
    // answer to an earlier task, or an id the worker made up).
    bool answer(std::string_view node_id) {
        for (std::size_t i = 0; i < group_.items.size(); ++i) {
            if (!answered_[i] && group_.items[i]->id.view() == node_id) {
                answered_[i] = true;
                ++answered_count_;
                return true;
            }
        }
        return false;
    }
    bool complete() const { return answered_count_ + unreadable_ >= group_.items.size(); }
    void count_unreadable() { ++unreadable_; }
    std::size_t unreadable() const { return unreadable_; }

    // Every test without a result, in group order.
    template <class F>
    void for_each_unanswered(F f) const {
        for (std::size_t i = 0; i < group_.items.size(); ++i) {
            if (!answered_[i]) f(*group_.items[i]);
        }
    }

private:
    const ModuleGroup& group_;
    std::vector<bool> answered_;
    std::size_t answered_count_ = 0;
    std::size_t unreadable_ = 0;
};

enum class TaskEnd { Complete, Unresponsive, Exited };

TaskEnd receive_results(WorkerSession& session, const ModuleGroup& group, WorkerParams& params, OwedResults& owed) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + params.watchdog;
    bool version_warned = false;
    while (!owed.complete()) {
        auto now = Clock::now();
        if (now >= deadline) return TaskEnd::Unresponsive;
        auto received = session.lines().recv_for(deadline - now);
        if (std::holds_alternative<Timeout>(received)) return TaskEnd::Unresponsive;
        if (std::holds_alternative<Disconnected>(received)) return TaskEnd::Exited;
        std::string_view line = trim(std::get<std::string>(received));
        if (line.empty()) continue;
        deadline = Clock::now() + params.watchdog;

        auto parsed = parse_wire_result(line);
        if (!parsed) {
            log::warn("_velmora::parallel::drain", "bad worker output",
                      {{"error", parsed.error()}, {"output", std::string(line)}});
            owed.count_unreadable();
            continue;
        }
        if (parsed->protocol_version != kProtocolVersion && !version_warned) {
            log::warn("_velmora::parallel::drain", "Worker protocol version mismatch \u2014 results may be unreliable",
                      {{"expected", std::to_string(kProtocolVersion)}, {"got", std::to_string(parsed->protocol_version)}});
            version_warned = true;
        }
        owed.answer(parsed->node_id);  // a late answer still goes to the phase, which knows every test
        WorkerOutcome outcome = into_worker_outcome(std::move(*parsed));
        params.results.send(WorkerResult{std::move(outcome.node_id), std::move(outcome.outcome), outcome.duration,
                                         params.worker_index});
    }
    (void)group;
    return TaskEnd::Complete;
}

void report_unanswered(const OwedResults& owed, WorkerParams& params, const std::string& message, DurationMs duration) {
    owed.for_each_unanswered([&](const TestItem& item) {
        params.results.send(WorkerResult{item.id.str(), lost(message), duration, params.worker_index});
    });
}

} // namespace

void run_worker_loop(WorkerSession session, WorkerParams params) {
    while (!params.stop->load(std::memory_order_relaxed)) {
        std::optional<ModuleGroup> group = params.scheduler->pop();
        if (!group) break;

        TaskSettings settings{*params.conftest_paths, params.timeout, params.keep_tmp, params.show_locals,
                              params.show_internals};
        if (!session.send_line(serialize_task(*group, settings))) {
            log::warn("_velmora::worker_session",
                      "failed to send task to worker \u2014 emitting error for all group items",
                      {{"module", group->path}, {"error", "the worker's input pipe is closed"}});
            for (const auto& item : group->items) {
                params.results.send(WorkerResult{item->id.str(), lost(kExited), 0.0, params.worker_index});
            }
            break;
        }
        {
            std::lock_guard lock(params.in_flight->mutex);
            for (const auto& item : group->items) params.in_flight->ids.insert(item->id.str());
        }

        OwedResults owed(*group);
        TaskEnd end = receive_results(session, *group, params, owed);
        if (end == TaskEnd::Complete) {
            // Lines that could not be read stood for some of the tests: those tests get an error
            // instead of silently missing from the report.
            if (owed.unreadable() > 0) {
                report_unanswered(owed, params, "Worker sent an unreadable result for this test", 0.0);
            }
            continue;
        }
        if (end == TaskEnd::Unresponsive) {
            auto secs = params.watchdog.count();
            log::error("_velmora::parallel::drain", "worker subprocess unresponsive; killing",
                       {{"module", group->path}, {"watchdog_secs", std::to_string(secs)}});
            session.kill();
            report_unanswered(owed, params, fmt::format("Worker subprocess unresponsive after {}s", secs),
                              static_cast<double>(secs) * 1000.0);
        } else {
            report_unanswered(owed, params, kExited, 0.0);
        }
        break;
    }
    session.shut_down();
}

std::thread spawn_worker(WorkerParams params, std::string python) {
    return std::thread([params = std::move(params), python = std::move(python)]() mutable {
        auto session = setup_worker_process(python);
        if (session) run_worker_loop(std::move(*session), std::move(params));
    });
}

std::thread spawn_worker_with_process(WorkerParams params, WorkerSession session) {
    return std::thread([params = std::move(params), session = std::move(session)]() mutable {
        run_worker_loop(std::move(session), std::move(params));
    });
}

} // namespace velmora::parallel
