// SIGTERM and SIGHUP stop a run the way Ctrl-C does.
//
// Process supervisors and CI cancellation send SIGTERM; a closed terminal sends SIGHUP. Left at
// their default, either kills the runner on the spot: no summary, and worker processes left
// running. While a `StopSignals` is alive both raise KeyboardInterrupt on the main thread, as the
// interpreter's own SIGINT handler does, so the run ends through the one path Ctrl-C takes. The
// handler is an interpreter-level one (not a C handler forwarding to SIGINT), so it works even
// where SIGINT is ignored, as it is for a program started in the background by a script.
#pragma once

#include <string>

#include "bridge/py.h"

#include "types/exit_code.h"

namespace velmora::bridge {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    py::Ref previous_term_;  // the handlers to put back; empty when installing failed
    py::Ref previous_hup_;
};

// SIGTERM or SIGHUP when one of them stopped the run, 0 otherwise (Ctrl-C, or no stop).
int received_stop_signal();

// How an interrupted run was stopped, for its closing line: "with Ctrl-C", "by SIGTERM".
std::string stop_cause();

// The exit code of an interrupted run: 128 + the signal for SIGTERM and SIGHUP, as a shell
// reports a process ended by it; `interrupted_code` for Ctrl-C.
ExitCode interrupted_exit_code(ExitCode interrupted_code);

}  // namespace velmora::bridge
