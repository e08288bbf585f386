/*
 * Forwards reporter events to a Python plugin object. Each event takes the interpreter lock,
 * converts its arguments into new Python objects, calls the named method, and turns any failure
 * into a warning under the plugin-reporter log target.
 */
#include "bridge/plugin_reporter.h"

#include <fmt/format.h>

#include "bridge/read.h"
#include "support/log.h"

namespace velmora::bridge {

namespace {

constexpr std::string_view kLogTarget = "_velmora::reporter::plugin";

// Holds the interpreter lock for one call (the driver's thread normally holds it already).
class GilGuard {
public:
    GilGuard() : state_(PyGILState_Ensure()) {}
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;
    ~GilGuard() { PyGILState_Release(state_); }

private:
    PyGILState_STATE state_;
};

// A successful call's return value is dropped with its handle; only failures are logged, with the
// operation name and the "Type: message" text.
void warn_on_error(const py::Result<py::Ref>& result, std::string_view operation) {
    if (result) return;
    support::log::warn(kLogTarget, fmt::format("Plugin reporter {} error: {}", operation, result.error().display()));
}

// Builds the arguments (any of which may fail) and calls the method, as one result.
py::Result<py::Ref> call_test_started(PyObject* reporter, const TestItem& item) {
    VELMORA_TRY(node_id, py::str(item.id.view()));
    return py::call_method(reporter, "test_started", {node_id.get()});
}

py::Result<py::Ref> call_test_completed(PyObject* reporter, const TestItem& item, const TestOutcome& outcome,
                                        DurationMs duration) {
    VELMORA_TRY(node_id, py::str(item.id.view()));
    // The outcome is sent as its kind name, and the duration as a Python float.
    VELMORA_TRY(kind, py::str(outcome_kind_name(kind_of(outcome))));
    VELMORA_TRY(duration_ms, py::checked(PyFloat_FromDouble(duration)));
    return py::call_method(reporter, "test_completed", {node_id.get(), kind.get(), duration_ms.get()});
}

py::Result<py::Ref> call_finish(PyObject* reporter, std::size_t error_count, bool stopped_early) {
    VELMORA_TRY(count, py::checked(PyLong_FromSize_t(error_count)));
    // Py_True and Py_False are passed without a new reference; py::call adds one for the argument
    // tuple.
    return py::call_method(reporter, "finish", {count.get(), stopped_early ? Py_True : Py_False});
}

}  // namespace

PyPluginReporter::~PyPluginReporter() {
    // An empty handle holds nothing to release, so no lock is taken.
    if (!reporter_ || !Py_IsInitialized()) return;
    // Releasing the reference can run the object's finalizer, which is Python code, so it is done
    // here under the lock instead of in the member's destructor.
    GilGuard gil;
    reporter_ = py::Ref();
}

void PyPluginReporter::test_started(const TestItem& item) {
    GilGuard gil;
    warn_on_error(call_test_started(reporter_.get(), item), "test_started");
}

void PyPluginReporter::test_completed(const TestItem& item, const TestOutcome& outcome,
                                      const reporter::ParallelContext*, DurationMs duration) {
    GilGuard gil;
    warn_on_error(call_test_completed(reporter_.get(), item, outcome, duration), "test_completed");
}

std::optional<ExitCode> PyPluginReporter::finish(std::span<const CollectError> errors, bool stopped_early,
                                                 const reporter::ReporterSession&) {
    GilGuard gil;
    warn_on_error(call_finish(reporter_.get(), errors.size(), stopped_early), "finish");
    return std::nullopt;
}

}  // namespace velmora::bridge
