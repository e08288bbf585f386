#include "bridge/run_timed.h"

#include <fmt/format.h>

#include "bridge/read.h"
#include "bridge/test_result.h"
#include "types/clock.h"
#include "types/std_streams.h"

namespace velmora::bridge {

namespace {

py::Result<py::Ref> optional_str(const std::optional<std::string>& text) {
    if (!text) return py::Ref::borrow(Py_None);
    return py::str(*text);
}

py::Result<py::Ref> describe(const TestItem& item) {
    VELMORA_TRY(meta_module, py::import("velmora._bridge._test_meta"));
    VELMORA_TRY(test_meta, py::getattr(meta_module.get(), "TestMeta"));
    VELMORA_TRY(path, py::str(item.path.string()));
    VELMORA_TRY(function, py::str(item.fn_name));
    VELMORA_TRY(node_id, py::str(item.id.view()));
    VELMORA_TRY(param_id, optional_str(item.param_id));
    VELMORA_TRY(marker_list, py::str_list(item.markers));
    VELMORA_TRY(markers, py::checked(PyFrozenSet_New(marker_list.get())));
    return py::call(test_meta.get(), {path.get(), function.get(), node_id.get(), param_id.get(), markers.get()});
}

py::Result<TestOutcome> run_in_companion(const TestItem& item, PyObject* session, std::optional<std::uint64_t> timeout,
                                         const RunOptions& options) {
    VELMORA_TRY(executor, py::import("velmora._bridge.executor"));
    VELMORA_TRY(description, describe(item));
    VELMORA_TRY(timeout_obj, timeout ? py::checked(PyLong_FromUnsignedLongLong(*timeout)) : py::Ref::borrow(Py_None));
    VELMORA_TRY(debugger, optional_str(options.debugger));
    VELMORA_TRY(keep_tmp, optional_str(options.keep_tmp));
    VELMORA_TRY(
        result,
        py::call_method(executor.get(), "run_test",
                        {description.get(), session, timeout_obj.get(), debugger.get(), keep_tmp.get(),
                         options.show_locals ? Py_True : Py_False, options.show_internals ? Py_True : Py_False}));
    VELMORA_TRY(read, bridge::read_test_result(result.get()));
    return bridge::convert_test_result(std::move(read));
}

// The result a `DebuggerQuit` carries when the user quit at the post-mortem prompt; none when the
// test was abandoned.
std::optional<TestOutcome> result_of_quit(PyObject* exception) {
    if (!PyObject_HasAttrString(exception, "result")) return std::nullopt;
    auto result = py::getattr(exception, "result");
    if (!result || result->get() == Py_None) return std::nullopt;
    auto read = bridge::read_test_result(result->get());
    if (!read) return std::nullopt;
    return bridge::convert_test_result(std::move(*read));
}

}  // namespace

bool interrupt_requested() {
    if (PyErr_CheckSignals() == 0) return false;
    bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    PyErr_Clear();
    return interrupted;
}

namespace {

// One entry of a batch: the duration of a pass with nothing to tell, `(ms, lines)` for a pass
// with message-less asserts on those lines, `(ms, TestResult)` for anything else.
py::Result<TimedOutcome> read_batch_entry(PyObject* entry) {
    if (PyFloat_Check(entry)) return TimedOutcome{outcome::Passed{}, PyFloat_AS_DOUBLE(entry), false, false};
    VELMORA_TRY(pair, py::read_tuple(entry, 2, "batch entry"));
    VELMORA_TRY(duration, py::read_number(pair[0].get(), "batch entry duration"));
    PyObject* what = pair[1].get();
    if (PyList_Check(what)) {
        outcome::Passed passed;
        VELMORA_TRY(lines, py::read_sequence(what, "no_message_lines"));
        for (const auto& line : lines) {
            VELMORA_TRY(number, py::read_u64(line.get(), "no_message_lines"));
            passed.no_message_lines.push_back(static_cast<LineNo>(number));
        }
        return TimedOutcome{std::move(passed), duration, false, false};
    }
    VELMORA_TRY(read, bridge::read_test_result(what));
    return TimedOutcome{bridge::convert_test_result(std::move(read)), duration, false, false};
}

py::Result<py::Ref> batch_names(std::span<const SharedItem> items, bool param_ids) {
    VELMORA_TRY(list, py::checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    for (std::size_t i = 0; i < items.size(); ++i) {
        const TestItem& item = *items[i];
        py::Ref name;
        if (!param_ids) {
            VELMORA_TRY(fn_name, py::str(item.fn_name));
            name = std::move(fn_name);
        } else {
            VELMORA_TRY(param_id, optional_str(item.param_id));
            name = std::move(param_id);
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name.release());
    }
    return list;
}

// Runs the batch; the entries of the tests that finished are in `out` whatever happens.
py::Result<void> call_batch(std::span<const SharedItem> items, PyObject* session, const RunOptions& options,
                            double budget_ms, PyObject* out) {
    VELMORA_TRY(executor, py::import("velmora._bridge.executor"));
    VELMORA_TRY(path, py::str(items.front()->path.string()));
    VELMORA_TRY(functions, batch_names(items, false));
    VELMORA_TRY(param_ids, batch_names(items, true));
    VELMORA_TRY(keep_tmp, optional_str(options.keep_tmp));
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
    if (items.empty()) return batch;
    auto out = py::checked(PyList_New(0));
    if (!out) {
        batch.finished.push_back({outcome::Error{out.error().display(), "", "", {}, 0}, 0.0, false, false});
        return batch;
    }
    std::uint64_t start = monotonic_ns();
    auto called = call_batch(items, session, options, budget_ms, out->get());
    StandardStreams::restore();  // a test may have closed or redirected them
    const Py_ssize_t entries = PyList_GET_SIZE(out->get());
    double accounted = 0.0;
    for (Py_ssize_t i = 0; i < entries && static_cast<std::size_t>(i) < items.size(); ++i) {
        auto entry = read_batch_entry(PyList_GET_ITEM(out->get(), i));
        if (!entry) {
            const TestItem& item = *items[static_cast<std::size_t>(i)];
            entry = TimedOutcome{
                outcome::Error{fmt::format("{} \u2014 {}", item.id.view(), entry.error().display()), "", "", {}, 0},
                0.0, false, false};
        }
        accounted += entry->duration;
        batch.finished.push_back(std::move(*entry));
    }
    if (called) {
        if (batch.finished.empty()) {  // never so: the companion runs at least the first test
            batch.finished.push_back(
                {outcome::Error{
                     fmt::format("{} \u2014 the batch ran no test", items.front()->id.view()), "", "", {}, 0},
                 elapsed_ms(start), false, false});
        }
        return batch;
    }
    const py::Error& error = called.error();
    if (error.exception && PyErr_GivenExceptionMatches(error.exception.get(), PyExc_KeyboardInterrupt)) {
        batch.interrupted = true;
        return batch;
    }
    // Anything else that escaped is the error of the test that was running.
    if (batch.finished.size() < items.size()) {
        const TestItem& item = *items[batch.finished.size()];
        batch.finished.push_back(
            {outcome::Error{fmt::format("{} \u2014 {}", item.id.view(), error.display()), "", "", {}, 0},
             std::max(0.0, elapsed_ms(start) - accounted), false, false});
    }
    return batch;
}

TimedOutcome run_timed(const TestItem& item, PyObject* session, std::optional<std::uint64_t> timeout_secs,
                       const RunOptions& options) {
    std::uint64_t start = monotonic_ns();
    auto outcome = run_in_companion(item, session, timeout_secs, options);
    StandardStreams::restore();  // the test may have closed or redirected them
    TimedOutcome timed{outcome::Passed{}, 0.0, false};
    if (outcome) {
        timed.outcome = std::move(*outcome);
    } else {
        const py::Error& error = outcome.error();
        timed.interrupted =
            error.exception && PyErr_GivenExceptionMatches(error.exception.get(), PyExc_KeyboardInterrupt);
        timed.outcome = outcome::Error{fmt::format("{} \u2014 {}", item.id.view(), error.display()), "", "", {}, 0};
        if (timed.interrupted) {
            if (auto known = result_of_quit(error.exception.get())) {
                timed.outcome = std::move(*known);
                timed.interrupted = false;
                timed.stop_after = true;
            }
        }
    }
    timed.duration = elapsed_ms(start);
    return timed;
}

}  // namespace velmora::bridge
