// Running one test in this process through the companion package, timed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/py.h"
#include "types/outcome.h"
#include "types/test_item.h"

namespace velmora::bridge {

// Handed to the companion package with every test.
struct RunOptions {
    std::optional<std::string> debugger;  // "post-mortem" or "always"; absent outside debug
    std::optional<std::string> keep_tmp;  // "failed" or "always"
    bool show_locals = false;
    bool show_internals = false;
};

struct TimedOutcome {
    TestOutcome outcome;
    DurationMs duration = 0.0;
    // The user pressed Ctrl-C (the test raised KeyboardInterrupt) or quit the debugger while
    // stepping through the test: the run must stop and the outcome above is not a real result.
    bool interrupted = false;
    // The user quit the debugger once the outcome above was known (at the post-mortem prompt):
    // it is a real result, to be reported before the run stops.
    bool stop_after = false;
};

// Python failures become an Error outcome "{node id} — {error}"; they never escape.
// Whether the user pressed Ctrl-C while native code was running: the interpreter's handler only
// runs when asked. Consumes the pending KeyboardInterrupt.
bool interrupt_requested();

TimedOutcome run_timed(const TestItem& item, PyObject* session, std::optional<std::uint64_t> timeout_secs,
                       const RunOptions& options);

}  // namespace velmora::bridge
