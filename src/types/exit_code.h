// The exit codes a run ends with. Their numbers are the command's interface: scripts and CI
// systems read them, so they never change.
#pragma once

namespace velmora {

enum class ExitCode : int {
    // The run finished with no failing outcome, or there was nothing to do; help, version, the
    // environment report, a completion script or a query's answer was printed.
    Success = 0,
    // Failing outcomes; the query's fuzzy finder or fixture tree failed.
    TestsFailed = 1,
    // The failure limit (--maxfail) stopped the run, and there were no collection errors.
    StoppedEarly = 2,
    // Collection errors, an unknown fixture name, or a strict-mode abort.
    CollectionErrors = 3,
    // The command line or the run's configuration cannot be used, or a report file cannot be
    // written.
    UsageError = 4,
};

// A run stopped by SIGTERM or SIGHUP ends as a shell reports a process the signal ended.
constexpr ExitCode ended_by_signal(int signal) { return static_cast<ExitCode>(128 + signal); }

// The number the process exits with.
constexpr int exit_status(ExitCode code) { return static_cast<int>(code); }

}  // namespace velmora
