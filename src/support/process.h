// A child process with piped standard input and output; standard error is inherited.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace velmora::support {

// A command to start: which of its standard streams are redirected, and where it starts.
struct SpawnSpec {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
    int stdin_fd = -1;  // dup'ed to 0 in the child; -1 inherits
    bool stdin_null = false;  // /dev/null as standard input (when stdin_fd is -1)
    int stdout_fd = -1;  // dup'ed to 1; -1 inherits
    int stderr_fd = -1;  // dup'ed to 2; -1 inherits
    std::string cwd;  // empty: this process's working directory
    // Leads a process group of its own, so a terminal's Ctrl-C (sent to the foreground group)
    // reaches only this process's parent, which decides what to stop.
    bool own_process_group = false;
    // Killed (SIGKILL) when the thread that started it ends, the whole process included: Linux's
    // parent-death signal, so no child outlives a parent that was killed outright.
    bool die_with_parent = false;
};

// Starts the command with an empty signal mask (whatever the calling thread blocks); the error is
// the errno of the failure.
std::expected<pid_t, int> spawn_process(const SpawnSpec& spec);

// A worker-like child: its own process group, killed with its parent, standard input and output
// piped.
class ChildProcess {
public:
    // Starts argv[0] (looked up on PATH when it has no slash). The error is the OS error text. The
    // child dies with the calling thread: start it from a thread that outlives it.
    static std::expected<ChildProcess, std::string> spawn(const std::vector<std::string>& argv);

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Hands the pipe ends over to the caller, who closes them.
    int take_stdin();
    int take_stdout();

    // SIGKILL to its process group (the processes its tests started included); errors ignored.
    void kill();
    // Blocks until it has ended, leaving it unreaped: its pid stays reserved, so a kill meant
    // for it cannot reach another process.
    void wait_ended();
    int wait();  // exit status as waitpid reports it; -1 when already reaped or on error

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
};

// A finished command's exit status and everything it wrote.
struct CommandOutput {
    int exit_status = -1;  // the exit code, or -1 when it died from a signal
    std::string out;
    std::string err;
};

// Runs argv (looked up on PATH) in `cwd` with standard output and error captured, and waits for it.
// The error is the OS error text when the command cannot be started.
std::expected<CommandOutput, std::string> run_command(const std::vector<std::string>& argv, const std::string& cwd);

// Writes everything, retrying short writes; false on error (a closed pipe included: SIGPIPE is
// blocked on the calling thread while writing).
bool write_all_fd(int fd, std::string_view data);

}  // namespace velmora::support
