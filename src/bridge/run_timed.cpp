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
