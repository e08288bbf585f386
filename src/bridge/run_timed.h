// Running one test in this process through the companion package, timed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// What a batch of tests run one after the other came to: an outcome for each test that finished,
// in order, from the first of the batch on. It may end early: after a result that is not a plain
// pass (the runner then decides whether the run goes on), or when its time budget ran out.
struct BatchOutcome {
    std::vector<TimedOutcome> finished;
    bool interrupted = false;  // the user pressed Ctrl-C: the test in progress is abandoned
};

// Runs tests of one module (all of `items` share its path) with no timeout and no debugger in one
// call into the companion package, so that a quick test costs little more than its own body.
// `budget_ms` bounds how long the batch goes on before the runner hears of it.
BatchOutcome run_batch(std::span<const SharedItem> items, PyObject* session, const RunOptions& options,
                       double budget_ms);

}  // namespace velmora::bridge
