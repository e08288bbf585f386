/*
 * Checks the readers that turn Python objects into C++ values: read_test_result and
 * convert_test_result for test results, FixtureSession::from_result for the create-session answer,
 * and read_collected_module for collected items. Each test builds its object by running Python
 * source through py_eval and then reads it. A failed read carries an error whose display names the
 * offending field. Conversion maps the status string onto an outcome variant that holds the
 * payload of that kind.
 */
#include <gtest/gtest.h>

#include "bridge/fixture_session.h"
#include "bridge/test_result.h"
#include "py_eval.h"

namespace velmora::bridge {
namespace {

// A result object with every attribute; `overrides` is Python code run against it.
bridge::py::Ref result_object(const std::string& overrides) {
    std::string code = R"(
class Frame:
    def __init__(self, lineno=3, locals=()):
        self.file, self.lineno, self.name, self.line, self.locals = "t.py", lineno, "test_x", "assert x", locals

class R: pass
result = R()
result.status, result.message, result.file, result.lineno = "failed", "boom", "t.py", 3
result.source_line, result.no_message_lines = "assert x == 1", [3, 7]
result.left, result.right, result.op, result.strict, result.exc_type = "2", "1", "==", False, "AssertionError"
result.frames = [Frame(locals=[("x", "2")]), Frame(lineno=9)]
result.field_diffs = [("name", "'a'", "'b'")]
)" + overrides;
    return py_eval(code.c_str());
}

TEST(TestResult, ConvertsEveryStatus) {
    struct Case {
        const char* status;
        OutcomeKind kind;
    };
    // Statuses match exactly. 'Passed' differs in case and 'flaky' is not a status here, so both
    // read without error but convert to error.
    for (auto [status, kind] :
         {Case{"passed", OutcomeKind::passed}, Case{"warned", OutcomeKind::warned}, Case{"failed", OutcomeKind::failed},
          Case{"skipped", OutcomeKind::skipped}, Case{"xfailed", OutcomeKind::xfailed},
          Case{"xpassed", OutcomeKind::xpassed}, Case{"timeout", OutcomeKind::timeout},
          Case{"error", OutcomeKind::error}, Case{"Passed", OutcomeKind::error}, Case{"flaky", OutcomeKind::error}}) {
        bridge::py::Ref obj = result_object(std::string("result.status = '") + status + "'\n");
        auto read = read_test_result(obj.get());
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(kind_of(convert_test_result(*read)), kind) << status;
    }
}

TEST(TestResult, KeepsThePayloadOfEachKind) {
    // The default object is a failed result with a comparison, a field diff and two frames, and
    // all of them are carried into outcome::Failed.
    auto failed = read_test_result(result_object("").get());
    ASSERT_TRUE(failed);
    auto outcome = std::get<outcome::Failed>(convert_test_result(*failed));
    EXPECT_EQ(outcome.message, "boom");
    EXPECT_EQ(outcome.left, "2");
    EXPECT_EQ(outcome.op, "==");
    EXPECT_EQ(outcome.field_diffs, (std::vector<FieldDiff>{{"name", "'a'", "'b'"}}));
    ASSERT_EQ(outcome.frames.size(), 2u);
    EXPECT_EQ(outcome.frames[0].locals, (std::vector<std::pair<std::string, std::string>>{{"x", "2"}}));
    EXPECT_TRUE(outcome.frames[1].locals.empty());
    EXPECT_EQ(outcome.frames[1].lineno, 9u);

    // Empty comparison strings and an empty field-diff list read as empty values, not as a failed
    // read.
    auto empty_comparison =
        read_test_result(result_object("result.left = result.right = result.op = ''\nresult.field_diffs = []").get());
    ASSERT_TRUE(empty_comparison);
    auto plain = std::get<outcome::Failed>(convert_test_result(*empty_comparison));
    EXPECT_TRUE(plain.left.empty() && plain.op.empty() && plain.field_diffs.empty());

    // The strict flag set in Python becomes the payload of outcome::XPassed.
    auto xpassed = read_test_result(result_object("result.status, result.strict = 'xpassed', True").get());
    ASSERT_TRUE(xpassed);
    EXPECT_EQ(std::get<outcome::XPassed>(convert_test_result(*xpassed)), outcome::XPassed{true});

    // An unknown status still reads, and its conversion to Error keeps the message, source line,
    // line number and frames.
    auto unknown = read_test_result(result_object("result.status = 'weird'").get());
    ASSERT_TRUE(unknown);
    auto error = std::get<outcome::Error>(convert_test_result(*unknown));
    EXPECT_EQ(error.message, "boom");
    EXPECT_EQ(error.source_line, "assert x == 1");
    EXPECT_EQ(error.lineno, 3u);
    EXPECT_EQ(error.frames.size(), 2u);

    // Passed keeps the no-message line numbers, here 3 and 7.
    auto passed = read_test_result(result_object("result.status = 'passed'").get());
    EXPECT_EQ(std::get<outcome::Passed>(convert_test_result(*passed)).no_message_lines, (std::vector<LineNo>{3, 7}));
}

TEST(TestResult, UnreadableResultsNameTheField) {
    struct Case {
        const char* overrides;
        const char* message_part;
    };
    // Each override breaks one field: an attribute is missing, a value has the wrong type, a line
    // number is negative, a bool stands where an integer is wanted, or a list element or pair is
    // bad. The error names the type and field, with an index for list elements, as in
    // TestResult.no_message_lines[1].
    const Case cases[] = {
        {"del result.exc_type", "TestResult.exc_type: missing attribute"},
        {"result.frames = 'abc'", "TestResult.frames: expected a sequence, got str"},
        {"result.frames = [Frame(lineno=-1)]", "RawFrame.lineno"},
        {"result.message = None", "TestResult.message: expected str, got NoneType"},
        {"result.lineno = True", "TestResult.lineno"},
        {"result.no_message_lines = [1, 'x']", "TestResult.no_message_lines[1]"},
        {"result.field_diffs = [('a', 'b')]", "TestResult.field_diffs[0]"},
        {"result.strict = 1", "TestResult.strict: expected bool"},
        {"result.frames = [Frame(locals=[('x',)])]", "RawFrame.locals[0]"},
    };
    for (const auto& c : cases) {
        auto read = read_test_result(result_object(std::string(c.overrides) + "\n").get());
        // A read that succeeds ends the whole test here, because ASSERT returns from the test
        // function, not just from this loop pass.
        ASSERT_FALSE(read) << c.overrides;
        EXPECT_NE(read.error().display().find(c.message_part), std::string::npos)
            << c.overrides << " -> " << read.error().display();
    }
}

TEST(FixtureSession, ReadsTheCreateSessionAnswerStrictly) {
    // V sets detail only when asked, so V(kind, detail=False) lacks the attribute.
    const char* violation_class = R"(
class V:
    def __init__(self, kind, detail=True):
        self.node_id, self.kind = "t.py::test_x", kind
        if detail: self.detail = "d"
)";
    struct Case {
        const char* value;
        bool ok;
    };
    // Only a two-element tuple reads, with a list or tuple of violations as its second element. A
    // list as the outer value, a third element, a string in place of the sequence, or a violation
    // without detail are all rejected. An unrecognized kind is not: 'something_new' reads as
    // ViolationKind::unknown.
    const Case cases[] = {
        {"result = (object(), [])", true},   {"result = (object(), (V('bare_assert'), V('something_new')))", true},
        {"result = [object(), []]", false},  {"result = (object(), [], 3)", false},
        {"result = (object(), 'x')", false}, {"result = (object(), [V('bare_assert', detail=False)])", false},
    };
    for (const auto& c : cases) {
        bridge::py::Ref value = py_eval((std::string(violation_class) + c.value).c_str());
        auto session = FixtureSession::from_result(value.get());
        EXPECT_EQ(session.has_value(), c.ok) << c.value;
    }
    // The second case again, now checking the violations it read, in order.
    bridge::py::Ref value = py_eval((std::string(violation_class) + cases[1].value).c_str());
    auto session = FixtureSession::from_result(value.get());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->violations(),
              (std::vector<RawViolation>{{"t.py::test_x", ViolationKind::bare_assert, "d"},
                                         {"t.py::test_x", ViolationKind::unknown, "d"}}));
}

TEST(CollectedItems, BuildNodeIdsWithAndWithoutCaseIds) {
    // Both items share every field but param_id. None gives a node id without brackets, and '1-a'
    // appends [1-a]; to_test_item puts the module path it is given in front.
    bridge::py::Ref value = py_eval(R"(
class I:
    def __init__(self, param_id):
        self.fn_name, self.lineno, self.markers, self.param_id = "TestA::test_x", 4, ["slow"], param_id
        self.param_values, self.is_async = [("x", "1")], False
        self.fixture_names, self.fixref_names = ["db"], []
result = ([I(None), I("1-a")], [])
)");
    auto module = read_collected_module(value.get());
    ASSERT_TRUE(module) << module.error().display();
    ASSERT_EQ(module->items.size(), 2u);
    EXPECT_EQ(module->items[0].to_test_item("t.py").id.str(), "t.py::TestA::test_x");
    EXPECT_EQ(module->items[1].to_test_item("t.py").id.str(), "t.py::TestA::test_x[1-a]");
    EXPECT_EQ(module->items[1].param_values, (std::vector<std::pair<std::string, std::string>>{{"x", "1"}}));

    // A string where the item list belongs fails the whole read.
    bridge::py::Ref bad = py_eval("result = ('not a list', [])");
    EXPECT_FALSE(read_collected_module(bad.get()));
}

}  // namespace
}  // namespace velmora::bridge
