/*
 * Starts child processes in one of two ways: spawn_process uses posix_spawn, or fork_exec when the
 * child needs its own process group or the parent-death signal. Both paths clear the signal mask,
 * redirect the standard streams and change directory as the SpawnSpec asks. ChildProcess::spawn
 * builds a worker on two close-on-exec pipes, keeps the parent's ends, and offers a kill of its
 * group and waiting. run_command reads a command's output and error to the end and returns them
 * with the exit code; write_all_fd writes fully with SIGPIPE held back.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace velmora::support {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

namespace {

// fork and exec, for what posix_spawn cannot do in the child (the parent-death signal). Between the
// two the child makes system calls only. An exec failure reaches the parent through a pipe that
// the exec closes.
std::expected<pid_t, int> fork_exec(const SpawnSpec& spec) {
    // The argument array is built before fork, so the child uses it without allocating.
    std::vector<char*> args;
    for (const auto& arg : spec.argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // A program name without a slash is searched in PATH (execvp); any other is used as a path.
    const bool search_path = spec.argv[0].find('/') == std::string::npos;
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    // Recorded before fork so the child can tell whether it has already been reparented.
    const pid_t parent = ::getpid();
    sigset_t none;
    sigemptyset(&none);

    const pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return std::unexpected(err);
    }
    if (pid == 0) {
        // Sends the errno to the parent through the status pipe and leaves with _exit, which runs
        // no exit handlers in the copied process.
        auto fail = [&](int err) {
            ssize_t ignored = ::write(status_pipe[1], &err, sizeof err);
            (void)ignored;
            ::_exit(127);
        };
        // The death signal is armed only from this point, so a parent that died before prctl is
        // caught by the getppid check instead.
        if (spec.die_with_parent) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
            if (::getppid() != parent) ::_exit(127);  // the parent is already gone
        }
        if (spec.own_process_group && ::setpgid(0, 0) != 0) fail(errno);
        // Ctrl-C and the like are the parent's to handle; a handler set here would not survive
        // exec anyway, but an ignored signal would.
        struct sigaction default_action {};
        // Besides resetting both signals, the inherited mask is emptied, so the new program starts
        // with nothing blocked.
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &default_action, nullptr);
        ::sigaction(SIGPIPE, &default_action, nullptr);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (spec.stdin_fd >= 0) {
            if (::dup2(spec.stdin_fd, 0) < 0) fail(errno);
        } else if (spec.stdin_null) {
            int null_fd = ::open("/dev/null", O_RDONLY);
            if (null_fd < 0 || ::dup2(null_fd, 0) < 0) fail(errno);
        }
        if (spec.stdout_fd >= 0 && ::dup2(spec.stdout_fd, 1) < 0) fail(errno);
        if (spec.stderr_fd >= 0 && ::dup2(spec.stderr_fd, 2) < 0) fail(errno);
        if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) fail(errno);
        if (search_path) {
            ::execvp(args[0], args.data());
        } else {
            ::execv(args[0], args.data());
        }
        fail(errno);
    }

    ::close(status_pipe[1]);
    // Also from here, so a kill of the group right after the start cannot miss the child.
    if (spec.own_process_group) ::setpgid(pid, pid);
    // A read of zero bytes means the exec closed the pipe and succeeded; a full int is the errno
    // the child failed with.
    int err = 0;
    ssize_t n;
    do {
        n = ::read(status_pipe[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        // The failed child is reaped before the error is returned, so it does not linger.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return std::unexpected(err);
    }
    return pid;
}

}  // namespace

std::expected<pid_t, int> spawn_process(const SpawnSpec& spec) {
    if (spec.argv.empty()) return std::unexpected(EINVAL);
    // Either flag needs fork_exec; everything else goes through posix_spawn with the same
    // redirections.
    if (spec.own_process_group || spec.die_with_parent) return fork_exec(spec);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (spec.stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, spec.stdin_fd, 0);
    } else if (spec.stdin_null) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (spec.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, 1);
    if (spec.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, 2);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // The empty mask applies only with POSIX_SPAWN_SETSIGMASK set, matching the cleared mask of
    // the fork path.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const auto& arg : spec.argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = spec.argv[0].find('/') == std::string::npos
        ? ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ)
        : ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn reports failure as its return value, not through errno.
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::vector<std::string>& argv) {
    // Close-on-exec everywhere, so no other child keeps this worker's pipes open.
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return std::unexpected(std::string(std::strerror(err)));
    }
    // Positionally: stdin from in_pipe[0], no /dev/null, stdout to out_pipe[1], stderr inherited
    // (-1), no directory change.
    SpawnSpec spec{argv, in_pipe[0], false, out_pipe[1], -1, ""};
    spec.own_process_group = true;
    spec.die_with_parent = true;
    auto pid = spawn_process(spec);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The child's ends were closed above in both cases, so the parent's reads see end of file once
    // the child exits.
    if (!pid) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return std::unexpected(std::string(std::strerror(pid.error())));
    }
    ChildProcess child;
    child.pid_ = *pid;
    child.stdin_fd_ = in_pipe[1];
    child.stdout_fd_ = out_pipe[0];
    return child;
}

// The moved-from object is left with -1 everywhere, so its destructor and kill do nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        close_fd(stdin_fd_);
        close_fd(stdout_fd_);
        pid_ = std::exchange(other.pid_, -1);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    }
    return *this;
}

// Closes only the pipes; the child is neither killed nor reaped here.
ChildProcess::~ChildProcess() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
}

int ChildProcess::take_stdin() { return std::exchange(stdin_fd_, -1); }
int ChildProcess::take_stdout() { return std::exchange(stdout_fd_, -1); }

// The negative pid signals the whole group, which spawn set up with the child's pid as its id.
void ChildProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it left its group
}

// WNOWAIT waits for the exit but leaves the child unreaped, so its pid stays taken and wait() can
// still collect the status.
void ChildProcess::wait_ended() {
    if (pid_ <= 0) return;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
}

// pid_ becomes -1 afterwards, so later kill, wait_ended and wait calls do nothing; the raw status
// is returned, or -1 on error.
int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    pid_ = -1;
    return rc < 0 ? -1 : status;
}

std::expected<CommandOutput, std::string> run_command(const std::vector<std::string>& argv, const std::string& cwd) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::unexpected(std::string(std::strerror(err)));
    }
    // Standard input is /dev/null, so the command never waits for input.
    auto pid = spawn_process(SpawnSpec{argv, -1, true, out_pipe[1], err_pipe[1], cwd});
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (!pid) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return std::unexpected(std::string(std::strerror(pid.error())));
    }
    // Both pipes are drained together, so a command filling one of them never blocks.
    CommandOutput output;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&output.out, &output.err};
    int open_pipes = 2;
    char buffer[8192];
    while (open_pipes > 0) {
        // Blocks until a pipe has data or closes. An interrupted poll is retried; any other error
        // ends the loop, and the pipes still open are closed below.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or an error and closes
            // that pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
    // The exit code for a normal exit, -1 when the command was ended by a signal.
    output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

bool write_all_fd(int fd, std::string_view data) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    // SIGPIPE is blocked on this thread, so a write to a closed pipe fails with EPIPE instead of
    // killing the process; short writes are continued.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    bool ok = true;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!ok) {
        // Consume the SIGPIPE raised by the failed write so it is not delivered once unblocked.
        timespec zero{0, 0};
        sigtimedwait(&block, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

}  // namespace velmora::support
