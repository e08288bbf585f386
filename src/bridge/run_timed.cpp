/*
 * Runs tests in this process through the companion package's executor, either one at a time
 * (run_timed, with a timeout and debugger options) or as a batch of one module's tests in a single
 * call (run_batch). Both time the call on the monotonic clock, restore the standard streams
 * afterwards, and turn any Python failure into an Error outcome naming the test, so no failure
 * escapes. A KeyboardInterrupt marks the result interrupted, unless a debugger quit carries a
 * readable result, which is then reported with stop_after set. A batch hands the executor a list
 * to fill, so the entries of tests that finished can be read even when the call fails part way.
 */
#include "bridge/run_timed.h"

#include <fmt/format.h>

#include "bridge/read.h"
#include "bridge/test_result.h"
#include "types/clock.h"
#include "types/std_streams.h"

namespace velmora::bridge {

namespace {

// An absent text is passed as None, not as an empty str.
py::Result<py::Ref> optional_str(const std::optional<std::string>& text) {
    if (!text) return py::Ref::borrow(Py_None);
    return py::str(*text);
}

// Builds TestMeta(path, function, node id, param id or None, markers) from the item.
py::Result<py::Ref> describe(const TestItem& item) {
    VELMORA_TRY(meta_module, py::import("velmora._bridge._test_meta"));
    VELMORA_TRY(test_meta, py::getattr(meta_module.get(), "TestMeta"));
    VELMORA_TRY(path, py::str(item.path.string()));
    VELMORA_TRY(function, py::str(item.fn_name));
    VELMORA_TRY(node_id, py::str(item.id.view()));
    VELMORA_TRY(param_id, optional_str(item.param_id));
    VELMORA_TRY(marker_list, py::str_list(item.markers));
    // The markers go in as a frozenset built from a new list of str, so duplicate markers
    // collapse.
    VELMORA_TRY(markers, py::checked(PyFrozenSet_New(marker_list.get())));
    return py::call(test_meta.get(), {path.get(), function.get(), node_id.get(), param_id.get(), markers.get()});
}

py::Result<TestOutcome> run_in_companion(const TestItem& item, PyObject* session, std::optional<std::uint64_t> timeout,
                                         const RunOptions& options) {
    VELMORA_TRY(executor, py::import("velmora._bridge.executor"));
    VELMORA_TRY(description, describe(item));
    // No timeout is passed as None; otherwise as a Python int of seconds.
    VELMORA_TRY(timeout_obj, timeout ? py::checked(PyLong_FromUnsignedLongLong(*timeout)) : py::Ref::borrow(Py_None));
    VELMORA_TRY(debugger, optional_str(options.debugger));
    VELMORA_TRY(keep_tmp, optional_str(options.keep_tmp));
    // The arguments are positional, so their order is the order run_test takes them in.
    VELMORA_TRY(
        result,
        py::call_method(executor.get(), "run_test",
                        {description.get(), session, timeout_obj.get(), debugger.get(), keep_tmp.get(),
                         options.show_locals ? Py_True : Py_False, options.show_internals ? Py_True : Py_False}));
    // A result that cannot be read comes back as an error and becomes an Error outcome in
    // run_timed.
    VELMORA_TRY(read, bridge::read_test_result(result.get()));
    return bridge::convert_test_result(std::move(read));
}

// The result a `DebuggerQuit` carries when the user quit at the post-mortem prompt; none when the
// test was abandoned.
std::optional<TestOutcome> result_of_quit(PyObject* exception) {
    // No `result` attribute, a None result, or one that cannot be read all give nullopt; a read
    // failure is dropped, not reported.
    if (!PyObject_HasAttrString(exception, "result")) return std::nullopt;
    auto result = py::getattr(exception, "result");
    if (!result || result->get() == Py_None) return std::nullopt;
    auto read = bridge::read_test_result(result->get());
    if (!read) return std::nullopt;
    return bridge::convert_test_result(std::move(*read));
}

// What a test comes to when calling into the companion failed: "{node id} — {what}".
outcome::Error call_error(const TestItem& item, std::string_view what) {
    return outcome::Error{fmt::format("{} \u2014 {}", item.id.view(), what), "", "", {}, 0};
}

}  // namespace

bool interrupt_requested() {
    // PyErr_CheckSignals runs pending interpreter-level handlers and returns nonzero when one
    // raised; any raised exception is then cleared, so an exception other than KeyboardInterrupt
    // is dropped and reported as false.
    if (PyErr_CheckSignals() == 0) return false;
    bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    PyErr_Clear();
    return interrupted;
}

namespace {

// One entry of a batch: the duration of a pass with nothing to tell, else `(ms, TestResult)`.
py::Result<TimedOutcome> read_batch_entry(PyObject* entry) {
    // A bare float is taken as the pass's duration in milliseconds; anything else must be a
    // 2-tuple of a number and a TestResult.
    if (PyFloat_Check(entry)) return TimedOutcome{outcome::Passed{}, PyFloat_AS_DOUBLE(entry), false, false};
    VELMORA_TRY(pair, py::read_tuple(entry, 2, "batch entry"));
    VELMORA_TRY(duration, py::read_number(pair[0].get(), "batch entry duration"));
    VELMORA_TRY(read, bridge::read_test_result(pair[1].get()));
    return TimedOutcome{bridge::convert_test_result(std::move(read)), duration, false, false};
}

// The names of the batch's tests and their parameter ids (None when not parametrized), as lists.
py::Result<std::pair<py::Ref, py::Ref>> batch_names(std::span<const SharedItem> items) {
    // PyList_SET_ITEM steals the reference, so release() hands ownership of each str or None to
    // its list.
    const auto size = static_cast<Py_ssize_t>(items.size());
    VELMORA_TRY(functions, py::checked(PyList_New(size)));
    VELMORA_TRY(param_ids, py::checked(PyList_New(size)));
    for (Py_ssize_t i = 0; i < size; ++i) {
        const TestItem& item = *items[static_cast<std::size_t>(i)];
        VELMORA_TRY(function, py::str(item.fn_name));
        VELMORA_TRY(param_id, optional_str(item.param_id));
        PyList_SET_ITEM(functions.get(), i, function.release());
        PyList_SET_ITEM(param_ids.get(), i, param_id.release());
    }
    return std::pair{std::move(functions), std::move(param_ids)};
}

// Runs the batch; the entries of the tests that finished are in `out` whatever happens.
py::Result<void> call_batch(std::span<const SharedItem> items, PyObject* session, const RunOptions& options,
                            double budget_ms, PyObject* out) {
    VELMORA_TRY(executor, py::import("velmora._bridge.executor"));
    VELMORA_TRY(path, py::str(items.front()->path.string()));
    VELMORA_TRY(names, batch_names(items));
    auto& [functions, param_ids] = names;
    VELMORA_TRY(keep_tmp, optional_str(options.keep_tmp));
    // The budget goes over in seconds: 1500 ms becomes 1.5.
    VELMORA_TRY(budget, py::checked(PyFloat_FromDouble(budget_ms / 1000.0)));
    VELMORA_TRY_VOID(py::call_method(
        executor.get(), "run_batch",
        {session, path.get(), functions.get(), param_ids.get(), out, keep_tmp.get(),
         options.show_locals ? Py_True : Py_False, options.show_internals ? Py_True : Py_False, budget.get()}));
    return {};
}

}  // namespace

BatchOutcome run_batch(std::span<const SharedItem> items, PyObject* session, const RunOptions& options,
                       double budget_ms) {
    BatchOutcome batch;
    // An empty batch returns before any import or call; everything below relies on items.front().
    if (items.empty()) return batch;
    auto out = py::checked(PyList_New(0));
    if (!out) {
        // When the result list cannot be made, nothing runs and the first test gets an Error of
        // duration 0.
        batch.finished.push_back({call_error(*items.front(), out.error().display()), 0.0, false, false});
        return batch;
    }
    std::uint64_t start = monotonic_ns();
    auto called = call_batch(items, session, options, budget_ms, out->get());
    StandardStreams::restore();  // a test may have closed or redirected them
    const Py_ssize_t entries = PyList_GET_SIZE(out->get());
    double accounted = 0.0;
    // Entries beyond the number of items are ignored. An entry that cannot be read becomes an
    // Error for the test at that position, with duration 0.
    for (Py_ssize_t i = 0; i < entries && static_cast<std::size_t>(i) < items.size(); ++i) {
        auto entry = read_batch_entry(PyList_GET_ITEM(out->get(), i));
        if (!entry) entry = TimedOutcome{call_error(*items[static_cast<std::size_t>(i)], entry.error().display())};
        // The sum of reported durations, subtracted below to estimate how long the failing test
        // ran.
        accounted += entry->duration;
        batch.finished.push_back(std::move(*entry));
    }
    if (called) {
        if (batch.finished.empty()) {  // never so: the companion runs at least the first test
            // The Error covers the whole call's elapsed time.
            batch.finished.push_back({call_error(*items.front(), "the batch ran no test"), elapsed_ms(start)});
        }
        return batch;
    }
    const py::Error& error = called.error();
    // Entries already read are kept, and the test in progress gets no outcome.
    if (error.exception && PyErr_GivenExceptionMatches(error.exception.get(), PyExc_KeyboardInterrupt)) {
        batch.interrupted = true;
        return batch;
    }
    // Anything else that escaped is the error of the test that was running.
    if (batch.finished.size() < items.size()) {
        // The running test is the one after the last entry. Example: 120 ms elapsed and 100 ms
        // accounted give 20 ms; a negative result is floored at 0. When every item already has an
        // entry, the error is dropped.
        batch.finished.push_back(
            {call_error(*items[batch.finished.size()], error.display()), std::max(0.0, elapsed_ms(start) - accounted)});
    }
    return batch;
}

TimedOutcome run_timed(const TestItem& item, PyObject* session, std::optional<std::uint64_t> timeout_secs,
                       const RunOptions& options) {
    std::uint64_t start = monotonic_ns();
    auto outcome = run_in_companion(item, session, timeout_secs, options);
    StandardStreams::restore();  // the test may have closed or redirected them
    // Defaults to a pass with zero duration, not interrupted and no stop_after; the fields are
    // filled in below.
    TimedOutcome timed{outcome::Passed{}, 0.0, false};
    if (outcome) {
        timed.outcome = std::move(*outcome);
    } else {
        const py::Error& error = outcome.error();
        // KeyboardInterrupt or any subclass of it counts as an interrupt.
        timed.interrupted =
            error.exception && PyErr_GivenExceptionMatches(error.exception.get(), PyExc_KeyboardInterrupt);
        timed.outcome = call_error(item, error.display());
        if (timed.interrupted) {
            // A readable carried result replaces the Error: it is reported as real, the run stops
            // after it, and the interrupt flag is cleared.
            if (auto known = result_of_quit(error.exception.get())) {
                timed.outcome = std::move(*known);
                timed.interrupted = false;
                timed.stop_after = true;
            }
        }
    }
    // The duration spans the whole companion call, including the import, building the description
    // and any debugger session.
    timed.duration = elapsed_ms(start);
    return timed;
}

}  // namespace velmora::bridge
