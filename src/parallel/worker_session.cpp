#include "parallel/worker_session.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "support/log.h"
#include "types/signal_guard.h"
#include "types/utf8.h"

namespace velmora::parallel {

namespace {

constexpr std::size_t kBufferSize = 8192;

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

outcome::Error lost(std::string message) { return outcome::Error{std::move(message), "", "", {}, 0}; }

}  // namespace

std::optional<ModuleGroup> Scheduler::pop() {
    std::lock_guard lock(mutex_);
    if (groups_.empty()) return std::nullopt;
    ModuleGroup group = std::move(groups_.front());
    groups_.pop_front();
    return group;
}

void WorkerPids::add(pid_t pid) {
    std::lock_guard lock(mutex_);
    pids_.push_back(pid);
}

void WorkerPids::remove(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::erase(pids_, pid);
}

// Each worker leads its own process group: the group goes, with whatever its tests started.
void WorkerPids::kill_all() {
    std::lock_guard lock(mutex_);
    for (pid_t pid : pids_) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}

std::chrono::seconds watchdog_for(std::optional<std::uint64_t> timeout) {
    if (!timeout) return std::chrono::seconds(600);
    // Bounded well below what a clock can add to now without overflowing (about 292 years in
    // nanoseconds): an overflowed deadline would lie in the past and kill every worker at once.
    constexpr std::uint64_t kLongest = 10'000'000'000;  // seconds
    std::uint64_t secs = *timeout > kLongest - 30 ? kLongest : *timeout + 30;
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
    return support::write_all_fd(input_fd_, framed);
}

void WorkerSession::close_input() {
    if (input_fd_ >= 0) ::close(input_fd_);
    input_fd_ = -1;
}

void WorkerSession::wait_ended() {
    close_input();
    lines_.close();  // a worker blocked on writing output gets a broken pipe instead
    child_.wait_ended();
}

void WorkerSession::shut_down() {
    close_input();
    lines_.close();
    child_.wait();
}

std::optional<WorkerSession> start_worker_session(const std::vector<std::string>& argv) {
    auto child = support::ChildProcess::spawn(argv);
    if (!child) {
        support::log::error("_velmora::worker_session", fmt::format("failed to spawn worker: {}", child.error()));
        return std::nullopt;
    }
    int input = child->take_stdin();
    int output = child->take_stdout();
    if (input < 0 || output < 0) {
        support::log::error("_velmora::worker_session",
                            "worker stdin/stdout unexpectedly None \u2014 OS failed to pipe stdio");
        if (input >= 0) ::close(input);
        if (output >= 0) ::close(output);
        child->kill();
        child->wait();
        return std::nullopt;
    }
    auto [sender, receiver] = make_channel<std::string>();
    {
        SignalsBlocked blocked;
        std::thread(read_lines, output, std::move(sender)).detach();
    }
    return WorkerSession(std::move(*child), input, std::move(receiver));
}

std::optional<WorkerSession> setup_worker_process(const std::string& python) {
    return start_worker_session({python, "-m", "velmora._bridge.worker"});
}

namespace {

// The tests of the current task and which of them still owe a result. A worker answers in group
// order, so a result for a later test means the earlier ones' lines went wrong. Lookups are by
// node id and constant time: a group of 100,000 tests costs no more per result than one of ten.
class OwedResults {
public:
    void start_task(const ModuleGroup& group) {
        items_.assign(group.items.begin(), group.items.end());
        answered_.assign(items_.size(), false);
        position_.clear();
        position_.reserve(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i) position_.emplace(items_[i]->id.view(), i);
        first_owed_ = 0;
        owed_count_ = items_.size();
    }

    // The position of the test `node_id` answers, which owes no result any more; nothing when no
    // test of the task owes one under that id (an id the worker made up, or answered twice).
    std::optional<std::size_t> answer(std::string_view node_id) {
        auto it = position_.find(node_id);
        if (it == position_.end() || answered_[it->second]) return std::nullopt;
        mark(it->second);
        return it->second;
    }

    // The tests before `position` still owing a result, in group order, which owe none afterwards.
    std::vector<SharedItem> take_before(std::size_t position) {
        std::vector<SharedItem> out;
        for (std::size_t i = first_owed_; i < position && i < items_.size(); ++i) {
            if (answered_[i]) continue;
            out.push_back(items_[i]);
            mark(i);
        }
        return out;
    }

    bool task_complete() const { return owed_count_ == 0; }

    // Everything still owed, in group order.
    std::vector<SharedItem> take_all() { return take_before(items_.size()); }

private:
    void mark(std::size_t i) {
        answered_[i] = true;
        --owed_count_;
        while (first_owed_ < items_.size() && answered_[first_owed_]) ++first_owed_;
    }

    std::vector<SharedItem> items_;
    std::vector<bool> answered_;
    std::unordered_map<std::string_view, std::size_t> position_;  // views into items_' node ids
    std::size_t first_owed_ = 0;
    std::size_t owed_count_ = 0;
};

enum class LinesEnd { Done, Unresponsive, Exited };

// At most this many characters of a bad line go into a log event or a message.
constexpr std::size_t kLineExcerpt = 200;

struct Receiving {
    WorkerSession& session;
    WorkerParams& params;
    OwedResults& owed;
    bool version_warned = false;
    // Lines since the last result that were no result: each either garbled the result of a test
    // still owed before the next one (results come in order) or was stray output.
    std::vector<std::string> bad_lines;

    std::string module;  // of the task at hand

    void start_task(const ModuleGroup& group) {
        module = group.path;
        version_warned = false;
        bad_lines.clear();
    }

    // Handles one non-empty line.
    void handle(std::string_view line) {
        if (auto done = task_done_module(line)) {
            if (*done == module) finish_task();  // else the late marker of the previous task
            return;
        }
        auto parsed = parse_wire_result(line);
        if (!parsed) {
            std::string excerpt = utf8_prefix(line, kLineExcerpt);
            support::log::warn("_velmora::parallel::drain", "bad worker output",
                               {{"error", utf8_prefix(parsed.error(), kLineExcerpt)}, {"output", excerpt}});
            bad_lines.push_back(std::move(excerpt));
            return;
        }
        if (parsed->protocol_version != kProtocolVersion && !version_warned) {
            support::log::warn(
                "_velmora::parallel::drain", "Worker protocol version mismatch \u2014 results may be unreliable",
                {{"expected", std::to_string(kProtocolVersion)}, {"got", std::to_string(parsed->protocol_version)}});
            version_warned = true;
        }
        if (auto position = owed.answer(parsed->node_id)) {
            garbled(owed.take_before(*position));
        }
        // An id owed by no test of the task still goes to the phase, which knows every test.
        WorkerOutcome outcome = into_worker_outcome(std::move(*parsed));
        params.results.send(WorkerResult{std::move(outcome.node_id), std::move(outcome.outcome), outcome.duration,
                                         params.worker_index, std::move(outcome.kept_tmp)});
    }

    // The worker is done with the task: whatever is still owed never comes.
    void finish_task() { garbled(owed.take_all()); }

    // Tests whose result line went wrong: the nearest bad lines are theirs (their results came
    // just before the next good one); bad lines left over were stray output.
    void garbled(const std::vector<SharedItem>& items) {
        std::vector<std::string> messages(items.size(), "malformed result from worker: no result line for this test");
        for (std::size_t i = items.size(); i-- > 0 && !bad_lines.empty();) {
            messages[i] = "malformed result from worker: " + bad_lines.back();
            bad_lines.pop_back();
        }
        bad_lines.clear();
        for (std::size_t i = 0; i < items.size(); ++i) {
            params.results.send(
                WorkerResult{items[i]->id.str(), lost(std::move(messages[i])), 0.0, params.worker_index});
        }
    }

    // Reads lines until `done()` holds, the worker falls silent for the watchdog, or its output ends.
    template <class Done>
    LinesEnd read_until(Done done) {
        using Clock = std::chrono::steady_clock;
        auto deadline = Clock::now() + params.watchdog;
        while (!done()) {
            auto now = Clock::now();
            if (now >= deadline) return LinesEnd::Unresponsive;
            auto received = session.lines().recv_for(deadline - now);
            if (std::holds_alternative<Timeout>(received)) return LinesEnd::Unresponsive;
            if (std::holds_alternative<Disconnected>(received)) return LinesEnd::Exited;
            std::string_view line = trim_unicode_whitespace(std::get<std::string>(received));
            if (line.empty()) continue;
            deadline = Clock::now() + params.watchdog;
            handle(line);
        }
        return LinesEnd::Done;
    }
};

void report_lost(std::vector<SharedItem> items, WorkerParams& params, const std::string& message, DurationMs duration) {
    for (const auto& item : items) {
        params.results.send(WorkerResult{item->id.str(), lost(message), duration, params.worker_index});
    }
}

}  // namespace

void run_worker_loop(WorkerSession session, WorkerParams params) {
    params.pids->add(session.pid());
    OwedResults owed;
    Receiving receiving{session, params, owed};
    LinesEnd end = LinesEnd::Done;
    std::string current_module;
    while (!params.stop->load(std::memory_order_relaxed)) {
        std::optional<ModuleGroup> group = params.scheduler->pop();
        if (!group) break;
        current_module = group->path;

        TaskSettings settings{*params.conftest_paths, params.timeout,        params.keep_tmp,
                              params.show_locals,     params.show_internals, *params.session_settings};
        if (!session.send_line(serialize_task(*group, settings))) {
            support::log::warn("_velmora::worker_session",
                               "failed to send task to worker \u2014 emitting error for all group items",
                               {{"module", group->path}, {"error", "the worker's input pipe is closed"}});
            report_lost(std::vector<SharedItem>(group->items.begin(), group->items.end()), params, kWorkerExited, 0.0);
            end = LinesEnd::Exited;
            break;
        }
        {
            std::lock_guard lock(params.in_flight->mutex);
            for (const auto& item : group->items) params.in_flight->ids.insert(item->id.str());
        }
        owed.start_task(*group);
        receiving.start_task(*group);
        end = receiving.read_until([&] { return owed.task_complete(); });
        if (end != LinesEnd::Done) break;
    }

    if (end == LinesEnd::Unresponsive) {
        auto secs = params.watchdog.count();
        support::log::error("_velmora::parallel::drain", "worker subprocess unresponsive; killing",
                            {{"module", current_module}, {"watchdog_secs", std::to_string(secs)}});
        session.kill();
        report_lost(owed.take_all(), params, fmt::format("Worker subprocess unresponsive after {}s", secs),
                    static_cast<double>(secs) * 1000.0);
    } else if (end == LinesEnd::Exited && !params.stop->load()) {
        // Stopped on purpose (an interrupt, the failure limit), the tests in progress are abandoned,
        // not lost.
        report_lost(owed.take_all(), params, kWorkerExited, 0.0);
    }
    session.wait_ended();
    params.pids->remove(session.pid());
    session.shut_down();
}

std::thread spawn_worker(WorkerParams params, std::string python) {
    SignalsBlocked blocked;
    return std::thread([params = std::move(params), python = std::move(python)]() mutable {
        auto session = setup_worker_process(python);
        if (session) run_worker_loop(std::move(*session), std::move(params));
    });
}

std::thread spawn_worker_with_process(WorkerParams params, WorkerSession session) {
    SignalsBlocked blocked;
    return std::thread([params = std::move(params), session = std::move(session)]() mutable {
        run_worker_loop(std::move(session), std::move(params));
    });
}

}  // namespace velmora::parallel
