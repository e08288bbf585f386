// A reporter supplied by a Python plugin: every event becomes a method call on its object. It lives
// with the other calls into Python; the reporters below it never touch a Python object.
#pragma once

#include "bridge/py.h"
#include "reporter/reporter.h"

namespace velmora::bridge {

// Calls `test_started(node_id)`, `test_completed(node_id, outcome_name, duration_ms)` and
// `finish(error_count, stopped_early)` on the object, positionally, ignoring the results. A call
// that fails (a missing method, an exception) is logged as a warning and the run goes on; the
// object keeps receiving every later call. It never decides the exit status.
class PyPluginReporter final : public reporter::Reporter {
public:
    explicit PyPluginReporter(py::Ref reporter) : reporter_(std::move(reporter)) {}
    PyPluginReporter(const PyPluginReporter&) = delete;
    PyPluginReporter& operator=(const PyPluginReporter&) = delete;
    ~PyPluginReporter() override;

    void test_started(const TestItem& item) override;
    void test_completed(const TestItem& item, const TestOutcome& outcome, const reporter::ParallelContext* context,
                        DurationMs duration) override;
    std::optional<ExitCode> finish(std::span<const CollectError> errors, bool stopped_early,
                                   const reporter::ReporterSession& session) override;

private:
    py::Ref reporter_;
};

}  // namespace velmora::bridge
