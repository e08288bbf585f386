/*
 * Tests the reporter that forwards test events to a Python plugin object's test_started,
 * test_completed and finish methods. Each plugin is built by py_eval from source that binds
 * `result`. It is wrapped in PyPluginReporter, either alone or behind make_reporter's plain
 * reporter, and then driven with events. The test then reads what the plugin stored and compares
 * its repr with the exact expected text. The cases check argument values and Python types, the
 * name given to each outcome, and that exceptions or missing methods become logged warnings
 * without changing the run's status.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/plugin_reporter.h"
#include "captured_output.h"
#include "log_capture.h"
#include "py_eval.h"
#include "reporter/composite.h"
#include "support/log.h"

namespace velmora::reporter {
namespace {

using bridge::PyPluginReporter;

// Builds an item in the fixed file tests/test_m.py. With a param_id, the node id gains a bracketed
// suffix: test_p with "é-1" becomes tests/test_m.py::test_p[é-1], as the expected repr below
// shows.
TestItem item(std::string fn_name, std::optional<std::string> param_id = std::nullopt) {
    return TestItem::make("tests/test_m.py", std::move(fn_name), std::move(param_id));
}

// repr() of a Python object, to compare what the plugin received.
std::string repr(PyObject* obj) {
    // PyObject_Repr returns a new reference, so steal takes ownership of it. On failure it returns
    // null, which makes the Ref false, so the fallback text is returned instead of reading through
    // null.
    bridge::py::Ref text = bridge::py::Ref::steal(PyObject_Repr(obj));
    return text ? bridge::py::display_str(text.get()) : "<repr failed>";
}

// The recorder takes *args and stores each argument's type name, so both the count and the Python
// types of the arguments are checked. test_started returns a value, and that value has no effect
// on the run.
TEST(PyPluginReporter, CallsTheThreeMethodsWithPlainValues) {
    bridge::py::Ref plugin = py_eval(R"(
class Recorder:
    def __init__(self):
        self.calls = []
    def test_started(self, *args):
        self.calls.append(("test_started", args, [type(a).__name__ for a in args]))
        return "ignored"
    def test_completed(self, *args):
        self.calls.append(("test_completed", args, [type(a).__name__ for a in args]))
    def finish(self, *args):
        self.calls.append(("finish", args, [type(a).__name__ for a in args]))
result = Recorder()
)");
    ASSERT_TRUE(plugin);
    std::vector<std::unique_ptr<Reporter>> extra;
    // The reporter gets a clone, so the test keeps its own reference for reading `calls` after the
    // reporter has taken one.
    extra.push_back(std::make_unique<PyPluginReporter>(plugin.clone()));
    CapturedOutput out;
    auto composite = make_reporter(ReporterOpts{}, false, std::move(extra), out.file());

    // One concurrent id and worker number 2. The expected calls show the plugin never receives
    // this context.
    reporter::ParallelContext context{{"x"}, 2};
    composite->test_started(item("test_a"));
    composite->test_completed(item("test_a"), outcome::Failed{}, nullptr, 1.5);
    composite->test_started(item("test_p", "é-1"));
    // A strict XPassed still reaches the plugin as plain 'xpassed'.
    composite->test_completed(item("test_p", "é-1"), outcome::XPassed{true}, &context, 2.0);
    // Two collection errors reach the plugin's finish only as their count, 2 (an int), followed by
    // the stopped flag (a bool).
    std::vector<CollectError> errors{{collect_error::Message{"one"}}, {collect_error::Message{"two"}}};
    EXPECT_EQ(composite->finish(errors, true, ReporterSession{}),
              std::optional<ExitCode>{ExitCode::CollectionErrors});  // the plain reporter's

    // PyObject_GetAttrString returns a new reference, hence steal.
    bridge::py::Ref calls = bridge::py::Ref::steal(PyObject_GetAttrString(plugin.get(), "calls"));
    // Node ids arrive as str, outcome names as lowercase str and durations as float; finish gets
    // (error count, stopped).
    EXPECT_EQ(repr(calls.get()),
              "[('test_started', ('tests/test_m.py::test_a',), ['str']), "
              "('test_completed', ('tests/test_m.py::test_a', 'failed', 1.5), ['str', 'str', 'float']), "
              "('test_started', ('tests/test_m.py::test_p[é-1]',), ['str']), "
              "('test_completed', ('tests/test_m.py::test_p[é-1]', 'xpassed', 2.0), ['str', 'str', 'float']), "
              "('finish', (2, True), ['int', 'bool'])]");
}

// Each of the nine outcome kinds must reach test_completed as its lowercase name, in the order it
// was sent.
TEST(PyPluginReporter, EveryOutcomeByItsName) {
    bridge::py::Ref plugin = py_eval(R"(
class Names:
    def __init__(self):
        self.names = []
    def test_completed(self, node_id, outcome, duration):
        self.names.append(outcome)
result = Names()
)");
    LogCapture logs;  // the missing test_started and finish only warn
    // Used directly rather than through make_reporter, so no plain reporter writes output and only
    // the plugin sees the events.
    PyPluginReporter reporter(plugin.clone());
    const TestOutcome outcomes[] = {outcome::Passed{},  outcome::Failed{},  outcome::Error{},
                                    outcome::Skipped{}, outcome::Warned{},  outcome::XFailed{},
                                    outcome::XPassed{}, outcome::Timeout{}, outcome::Flaky{}};
    // One item is reused for every outcome, because the plugin records only the outcome name.
    for (const TestOutcome& o : outcomes) reporter.test_completed(item("t"), o, nullptr, 0.0);
    bridge::py::Ref names = bridge::py::Ref::steal(PyObject_GetAttrString(plugin.get(), "names"));
    EXPECT_EQ(repr(names.get()),
              "['passed', 'failed', 'error', 'skipped', 'warned', 'xfailed', 'xpassed', 'timeout', 'flaky']");
}

// A plugin that raises on every call, and one with no methods at all: each call gives one
// warning, later calls still reach the plugin, and the run's status is untouched.
TEST(PyPluginReporter, ErrorsAreWarningsAndNeverStopTheRun) {
    // Every method bumps count before raising, so count shows how many calls reached the plugin
    // despite the earlier errors.
    bridge::py::Ref raising = py_eval(R"(
class Raising:
    def __init__(self):
        self.count = 0
    def test_started(self, node_id):
        self.count += 1
        raise ValueError("bad start")
    def test_completed(self, node_id, outcome, duration):
        self.count += 1
        raise RuntimeError(f"bad completion of {node_id}")
    def finish(self, errors, stopped):
        self.count += 1
        raise KeyError("k")
result = Raising()
)");
    // A bare object has none of the three methods, so each call on it fails with AttributeError.
    bridge::py::Ref bare = py_eval("result = object()");
    ASSERT_TRUE(raising && bare);

    LogCapture logs;
    std::vector<std::unique_ptr<Reporter>> extra;
    extra.push_back(std::make_unique<PyPluginReporter>(raising.clone()));
    // The raising plugin is added before the bare one, which sets the order of the two warnings
    // for each event.
    extra.push_back(std::make_unique<PyPluginReporter>(bare.clone()));
    CapturedOutput out;
    auto composite = make_reporter(ReporterOpts{}, false, std::move(extra), out.file());
    for (const char* name : {"test_a", "test_b"}) {
        composite->test_started(item(name));
        composite->test_completed(item(name), outcome::Passed{}, nullptr, 1.0);
    }
    // The plain reporter's Success survives ten failed plugin calls, so plugin errors do not alter
    // the exit status.
    EXPECT_EQ(composite->finish({}, false, ReporterSession{}), std::optional<ExitCode>{ExitCode::Success});
    // No Python exception may stay set once the plugin calls have failed.
    EXPECT_EQ(PyErr_Occurred(), nullptr);

    bridge::py::Ref count = bridge::py::Ref::steal(PyObject_GetAttrString(raising.get(), "count"));
    // 5 = two test_started + two test_completed + one finish, all reaching the raising plugin.
    EXPECT_EQ(repr(count.get()), "5");

    // Each warning reads "Plugin reporter <method> error: <exception type>: <message>" after this
    // level and target.
    const std::string prefix = " WARN _velmora::reporter::plugin: Plugin reporter ";
    const std::vector<std::string> expected = {
        prefix + "test_started error: ValueError: bad start",
        prefix + "test_started error: AttributeError: 'object' object has no attribute 'test_started'",
        prefix + "test_completed error: RuntimeError: bad completion of tests/test_m.py::test_a",
        prefix + "test_completed error: AttributeError: 'object' object has no attribute 'test_completed'",
        prefix + "test_started error: ValueError: bad start",
        prefix + "test_started error: AttributeError: 'object' object has no attribute 'test_started'",
        prefix + "test_completed error: RuntimeError: bad completion of tests/test_m.py::test_b",
        prefix + "test_completed error: AttributeError: 'object' object has no attribute 'test_completed'",
        prefix + "finish error: KeyError: 'k'",
        prefix + "finish error: AttributeError: 'object' object has no attribute 'finish'",
    };
    std::vector<std::string> lines = logs.lines();
    // Ten lines: five events times two plugins, each failing once per event.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // A time stamp comes first once the global subscriber is installed.
        EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
    }
}

}  // namespace
}  // namespace velmora::reporter
