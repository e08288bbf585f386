/*
 * Checks the line-based wire format between the parent and worker processes. serialize_task must
 * write task JSON with a fixed key order. parse_wire_result reads a result line into a record or
 * error text, and into_worker_outcome turns that record into a WorkerOutcome holding a
 * TestOutcome. A quick reader and a full reader sit behind parse_wire_result; the quick one must
 * never disagree with the full one, and the full one's error text must pass through unchanged.
 * Duplicate keys are refused at every depth.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "log_capture.h"
#include "parallel/strict_json.h"
#include "parallel/worker_result.h"
#include "py_eval.h"
#include "support/log.h"

namespace velmora::parallel {
namespace {

// Builds a shared, immutable item under /p/test_a.py. The optional param gives the bracketed part
// of the node id.
SharedItem item(std::string name, std::optional<std::string> param, std::vector<std::string> markers = {}) {
    TestItem t = TestItem::make("/p/test_a.py", std::move(name), std::move(param));
    t.markers = std::move(markers);
    return std::make_shared<const TestItem>(std::move(t));
}

TEST(WorkerTask, SerializesKeysInOrderAndLeavesOutUnsetOptions) {
    // test_y's param contains a quote, which shows up escaped both in param_id and inside the
    // bracket of node_id.
    ModuleGroup group{"/p/test_a.py", {item("test_x", std::nullopt), item("test_y", "1-\"q\"", {"slow"})}};
    // With no timeout, keep-tmp mode or flags set, timeout_secs is still written as null.
    // keep_tmp, show_locals and show_internals are left out entirely.
    TaskSettings plain{conftest_paths_json({"/p/conftest.py"}), std::nullopt, std::nullopt, false, false};
    EXPECT_EQ(
        serialize_task(group, plain),
        R"({"module_path":"/p/test_a.py","items":[{"fn_name":"test_x","param_id":null,"node_id":"/p/test_a.py::test_x","markers":[]},)"
        R"({"fn_name":"test_y","param_id":"1-\"q\"","node_id":"/p/test_a.py::test_y[1-\"q\"]","markers":["slow"]}],)"
        R"("conftest_paths":["/p/conftest.py"],"timeout_secs":null})");
    // Setting every option adds keep_tmp and the two booleans after timeout_secs, in that order.
    TaskSettings full{conftest_paths_json({}), 30, config::KeepTmpMode::Always, true, true};
    std::string task = serialize_task(ModuleGroup{"m.py", {}}, full);
    EXPECT_EQ(
        task,
        R"({"module_path":"m.py","items":[],"conftest_paths":[],"timeout_secs":30,"keep_tmp":"always","show_locals":true,"show_internals":true})");

    config::TomlTable plugin_settings;
    plugin_settings["greeting"] = config::TomlValue{std::string("hi")};
    plugin_settings["retries"] = config::TomlValue{std::int64_t{3}};
    // The sixth field, session settings, is written last as an object. Its plugin-settings table
    // keeps the string as a string and the integer as a number.
    TaskSettings configured{conftest_paths_json({}),
                            std::nullopt,
                            std::nullopt,
                            false,
                            false,
                            session_settings_json({"myplugin"}, plugin_settings, "trio")};
    EXPECT_EQ(
        serialize_task(ModuleGroup{"m.py", {}}, configured),
        R"({"module_path":"m.py","items":[],"conftest_paths":[],"timeout_secs":null,)"
        R"("session_settings":{"plugins":["myplugin"],"plugin_settings":{"greeting":"hi","retries":3},"async_backend":"trio"}})");
}

TEST(WireResult, ConvertsResultLines) {
    // Collects log lines so each case's warning count can be checked; it is cleared before every
    // case.
    LogCapture capture;
    struct Case {
        const char* line;
        OutcomeKind kind;
        std::size_t warnings;
    };
    // Uppercase "FAILED" is an unknown status: it becomes an error with one warning. "flaky" read
    // from the wire also becomes an error, but with no warning. Unknown extra keys such as "extra"
    // are accepted silently.
    const Case cases[] = {
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1.5,"protocol_version":1})", OutcomeKind::passed, 0},
        {R"({"node_id":"a::t","outcome":"FAILED","duration_ms":1})", OutcomeKind::error, 1},
        {R"({"node_id":"a::t","outcome":"flaky","duration_ms":1})", OutcomeKind::error, 0},
        {R"({"node_id":"a::t","outcome":"xpassed","duration_ms":1,"strict":true,"extra":[1,2]})", OutcomeKind::xpassed,
         0},
    };
    for (const auto& c : cases) {
        capture.clear();
        auto parsed = parse_wire_result(c.line);
        ASSERT_TRUE(parsed) << c.line << ": " << parsed.error();
        WorkerOutcome out = into_worker_outcome(std::move(*parsed));
        EXPECT_EQ(kind_of(out.outcome), c.kind) << c.line;
        EXPECT_EQ(out.node_id, "a::t");
        EXPECT_EQ(capture.lines().size(), c.warnings) << c.line;
    }
    // Re-parses the first case. duration_ms 1.5 becomes the duration, and an absent
    // no_message_lines gives an empty list.
    auto passed = into_worker_outcome(*parse_wire_result(cases[0].line));
    EXPECT_EQ(passed.duration, 1.5);
    EXPECT_EQ(std::get<outcome::Passed>(passed.outcome).no_message_lines.size(), 0u);
}

// One record and one conversion: a result of the companion gives the same outcome, and the same
// warning for a status nobody knows, read in process or from the worker's line for it.
TEST(WireResult, GivesWhatTheSameResultGivesInProcess) {
    // "weird" is the one status no one knows; it must warn exactly once on both paths.
    for (const char* status :
         {"passed", "warned", "failed", "error", "skipped", "xfailed", "xpassed", "timeout", "flaky", "weird"}) {
        // The Python snippet builds one TestResult with every field set, then pairs it with the
        // JSON line its to_wire gives for node t.py::test_x at 1.5 ms.
        std::string code = std::string(R"(
import json
from velmora._bridge._result import RawFrame, TestResult
r = TestResult(")") +
            status + R"(", "some text", file="t.py", lineno=3, source_line="assert x == 1",
               no_message_lines=[3, 7], left="2", right="1", op="==", strict=True,
               frames=[RawFrame("t.py", 3, "test_x", "assert x == 1", [("x", "2")])],
               field_diffs=[("name", "'a'", "'b'")])
result = (r, json.dumps(r.to_wire("t.py::test_x", 1.5)))
)";
        bridge::py::Ref pair = py_eval(code.c_str());
        ASSERT_TRUE(pair) << status;
        // Created after py_eval, so only warnings from the conversions are counted.
        LogCapture capture;
        // PyTuple_GetItem returns a borrowed reference; item 0 is the in-process result and item 1
        // the wire line.
        auto in_process = bridge::read_test_result(PyTuple_GetItem(pair.get(), 0));
        ASSERT_TRUE(in_process) << in_process.error().display();
        TestOutcome served = bridge::convert_test_result(std::move(*in_process));
        std::size_t warnings_in_process = capture.lines().size();
        capture.clear();
        auto line = bridge::py::to_utf8(PyTuple_GetItem(pair.get(), 1));
        ASSERT_TRUE(line);
        auto wire = parse_wire_result(*line);
        ASSERT_TRUE(wire) << wire.error();
        WorkerOutcome from_worker = into_worker_outcome(std::move(*wire));
        // The two paths must give the same TestOutcome, so no field is lost or renamed in transit.
        EXPECT_EQ(from_worker.outcome, served) << status;
        EXPECT_EQ(capture.lines().size(), warnings_in_process) << status;
        EXPECT_EQ(warnings_in_process, std::string_view(status) == "weird" ? 1u : 0u) << status;
    }
}

TEST(WireResult, TextsTravelInTheRightKeys) {
    auto skipped = into_worker_outcome(
        *parse_wire_result(R"({"node_id":"a::t","outcome":"skipped","duration_ms":0,"message":"in message"})"));
    // Skipped takes its text from failure_repr, not message, so a "message" key leaves the skip
    // reason empty.
    EXPECT_EQ(std::get<outcome::Skipped>(skipped.outcome).message, "");
    auto timeout = into_worker_outcome(
        *parse_wire_result(R"({"node_id":"a::t","outcome":"timeout","duration_ms":0,"failure_repr":"took too long"})"));
    // Timeout also reads failure_repr.
    EXPECT_EQ(std::get<outcome::Timeout>(timeout.outcome).message, "took too long");
    auto failed = into_worker_outcome(*parse_wire_result(
        R"({"node_id":"a::t","outcome":"failed","duration_ms":0,"message":"m","lineno":null,"left":"1","right":"2","op":"==",)"
        R"("frames":[{"file":"f.py","lineno":3,"name":"t","line":"x"}],"field_diffs":[["a","1","2"]]})"));
    auto& f = std::get<outcome::Failed>(failed.outcome);
    // A null lineno reads as 0.
    EXPECT_EQ(f.lineno, 0u);
    EXPECT_EQ(f.op, "==");
    ASSERT_EQ(f.frames.size(), 1u);
    // A frame sent without locals gets an empty locals list.
    EXPECT_TRUE(f.frames[0].locals.empty());
    EXPECT_EQ(f.field_diffs, (std::vector<FieldDiff>{{"a", "1", "2"}}));
}

// Each error must contain the expected text. For "not json" the expected text is empty, which any
// error contains, so only the refusal itself is checked.
TEST(WireResult, RefusesBadLinesWithTheReadersError) {
    struct Case {
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {R"({"node_id":"a::t","duration_ms":1})", "missing field `outcome`"},
        {R"({"node_id":"a::t","outcome":"passed","outcome":"failed","duration_ms":1})", "duplicate field `outcome`"},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":"1"})", "duration_ms"},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"frames":null})", "frames"},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"frames":[{"file":"f","lineno":1,"name":"n"}]})",
         "missing field `line`"},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"protocol_version":4294967296})", "protocol_version"},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"lineno":-1})", "lineno"},
        {"not json", ""},
        {"[1, 2]", "object"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_wire_result(c.line);
        ASSERT_FALSE(parsed) << c.line;
        EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.line << " -> " << parsed.error();
    }
}

// The quick reader gives what the full one gives, or nothing; it reads the lines of common results.
TEST(WireResult, TheQuickReaderAgreesWithTheFullOne) {
    // quick returns an optional, and full returns a value or error text. Where quick reads a line,
    // full must read the same record. parse_wire_result must always match full, value or error
    // text, so the choice of reader never shows.
    struct Case {
        std::string line;
        bool quick;  // whether the quick reader reads it
    };
    const std::string pass =
        R"({"node_id":"a::t[1]","outcome":"passed","duration_ms":0.123,"protocol_version":1,"failure_repr":null,)"
        R"("message":"","file":"","lineno":0,"source_line":"","no_message_lines":[3,7],"left":"","right":"",)"
        R"("op":"","strict":false,"frames":[],"field_diffs":[]})";
    // Appends one more field to the pass line, just before its closing brace.
    auto with = [&](std::string_view field) {
        return pass.substr(0, pass.size() - 1) + "," + std::string(field) + "}";
    };
    // The quick reader handles simple escapes, raw UTF-8, the largest uint64 lineno, negative and
    // exponent durations, a space after a colon, keys out of order, and an empty or null kept_tmp.
    const Case cases[] = {
        {pass, true},
        {R"({"node_id":"a::t","outcome":"skipped","duration_ms":5,"failure_repr":"not today","message":"x"})", true},
        {R"({"node_id":"a::t","outcome":"failed","duration_ms":1,"message":"say \"hi\"\n\t\\ é","lineno":18446744073709551615,)"
         R"("left":"1","right":"2","op":"==","strict":true,"kept_tmp":null})",
         true},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":-1.5})", true},
        {R"({"node_id":"a::t[1-0]","outcome":"passed","duration_ms": 1e-05})", true},
        {R"({"outcome":"passed","duration_ms":1,"node_id":"a::t","kept_tmp":[]})", true},
        // Left to the full reader, which reads them or tells what is wrong.
        {with(R"("kept_tmp":["/tmp/x"])"), false},
        {with(R"("extra":{"a":1})"), false},
        {R"({"node_id":"a::t","outcome":"failed","duration_ms":1,"frames":[{"file":"f","lineno":1,"name":"n","line":"l"}]})",
         false},
        {R"({"node_id":"a::t","outcome":"failed","duration_ms":1,"field_diffs":[["a","1","2"]]})", false},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"message":"\u00e9 \ud800"})", false},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"protocol_version":-0})", false},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"lineno":-0})", false},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"no_message_lines":[1,  -0]})", false},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"protocol_version":1.0})", false},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"protocol_version":4294967296})", false},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"strict":null})", false},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"no_message_lines":[1,-2]})", false},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"no_message_lines":null})", false},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"no_message_lines":5})", false},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1,"frames":null})", false},
        {R"({"node_id":"a::t","outcome":"passed","outcome":"failed","duration_ms":1})", false},
        {R"({"node_id":null,"outcome":"passed","duration_ms":1})", false},
        {R"({"node_id":"a::t","outcome":"passed"})", false},
        {"{\"node_id\":\"a::t\",\"outcome\":\"pass\ted\",\"duration_ms\":1}", false},
        {"{\"node_id\":\"a::\xff\",\"outcome\":\"passed\",\"duration_ms\":1}", false},
        {R"({"node_id":"a::t","outcome":"passed","duration_ms":1} trailing)", false},
        {"[1, 2]", false},
    };
    for (const auto& c : cases) {
        auto quick = read_wire_result_quickly(c.line);
        auto full = read_wire_result_fully(c.line);
        auto chosen = parse_wire_result(c.line);
        // This also pins which lines take the quick path, not only that the results agree.
        EXPECT_EQ(quick.has_value(), c.quick) << c.line;
        if (quick) {
            ASSERT_TRUE(full) << c.line << ": " << full.error();
            EXPECT_EQ(*quick, *full) << c.line;
        }
        ASSERT_EQ(chosen.has_value(), full.has_value()) << c.line;
        if (full) {
            EXPECT_EQ(*chosen, *full) << c.line;
        } else {
            EXPECT_EQ(chosen.error(), full.error()) << c.line;
        }
    }
}

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
    // The same key in sibling objects within an array is allowed; only a repeat within one object
    // is refused.
    EXPECT_TRUE(parse_json_strict(R"({"a":{"b":1,"c":2},"d":[{"b":1},{"b":2}]})"));
    EXPECT_EQ(parse_json_strict(R"({"a":{"b":1,"b":2}})").error(), "duplicate field `b`");
}

}  // namespace
}  // namespace velmora::parallel
