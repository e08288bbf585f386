/*
 * Tests the file reporters: how each outcome maps to a CTRF JSON entry and a JUnit XML testcase,
 * how both documents are rendered and escaped, and how retries of one test merge into a single
 * entry. Reporters receive `test_completed` and `test_retried` calls during a run and write their
 * file in `finish`, which returns nullopt on success or ExitCode::UsageError after printing an
 * error line. The later tests drive `write_report_file` directly: it replaces a file whole, leaves
 * no temporary behind, and keeps symlinks, FIFOs, device nodes and /dev/fd descriptor paths as the
 * nodes they are.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "captured_output.h"
#include "reporter/composite.h"
#include "reporter/json.h"
#include "reporter/junit.h"
#include "reporter/report_file.h"
#include "temp_dir.h"

namespace velmora::reporter {
namespace {

namespace fs = std::filesystem;

// Builds a TestItem; param_id is left empty unless a parametrised test is wanted.
TestItem item(std::string path, std::string fn_name, std::optional<std::string> param_id = std::nullopt) {
    return TestItem::make(std::move(path), std::move(fn_name), std::move(param_id));
}

// Only the message is set; file, line and source stay defaulted.
outcome::Failed failure(std::string message) {
    outcome::Failed f;
    f.message = std::move(message);
    return f;
}

// Binary mode keeps bytes exactly as written. Opening a FIFO this way blocks until a writer
// appears.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sorted so comparisons do not depend on the directory's iteration order.
std::vector<std::string> dir_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The scripted run both reports are checked against: arrival order b, a, then the rest.
struct Result {
    TestItem item;
    TestOutcome outcome;
    DurationMs duration;
};

// Nine results in milliseconds. c.py::t appears twice, as an error and then flaky, so a reporter
// that merges by test sees eight tests.
std::vector<Result> scripted_run() {
    outcome::Error error;
    error.message = "RuntimeError: boom";
    return {
        {item("b.py", "t"), outcome::Passed{}, 1.0},
        {item("a.py", "t"), failure("AssertionError: assert 1 == 2"), 1234.5},
        {item("tests/unit/test_x.py", "test_p", "1-a"), outcome::Skipped{}, 0.25},
        {item("tests/unit/test_x.py", "Cls::test_m"), outcome::XFailed{"bug 7"}, 2.0},
        {item("c.py", "t"), error, 3.0},
        {item("c.py", "t"), outcome::Flaky{"passed on retry 1 of 2"}, 0.1},
        {item("d.py", "w"), outcome::Warned{"UserWarning: careful", {}}, 1e-3},
        {item("d.py", "x"), outcome::XPassed{true}, 7.0},
        {item("d.py", "y"), outcome::Timeout{"Test exceeded timeout of 2s"}, 2000.0},
    };
}

// --- CTRF JSON -------------------------------------------------------------------------------

TEST(CtrfTest, StatusRawStatusAndMessageByOutcome) {
    // The root "/p" passed below is stripped, giving the relative name and file path; lineno
    // becomes the CTRF line.
    TestItem t = item("/p/tests/a.py", "t");
    t.lineno = 7;
    struct Case {
        TestOutcome outcome;
        const char* status;
        const char* raw;
        std::optional<std::string> message;
    };
    outcome::Error error;
    error.message = "E";
    // status folds each outcome into passed, failed or skipped, while raw keeps the outcome kind.
    // A strict XPassed fails, and an empty message becomes no message.
    const Case cases[] = {
        {outcome::Passed{{3}}, "passed", "passed", std::nullopt},
        {outcome::Warned{"W", {}}, "passed", "warned", "W"},
        {outcome::Flaky{"passed on retry 1 of 1"}, "passed", "flaky", "passed on retry 1 of 1"},
        {outcome::XPassed{false}, "passed", "xpassed", std::nullopt},
        {outcome::XPassed{true}, "failed", "xpassed", std::nullopt},
        {failure("F"), "failed", "failed", "F"},
        {error, "failed", "error", "E"},
        {outcome::Timeout{"T"}, "failed", "timeout", "T"},
        {outcome::Skipped{"S"}, "skipped", "skipped", "S"},
        {outcome::Skipped{""}, "skipped", "skipped", std::nullopt},
        {outcome::XFailed{"X"}, "skipped", "xfailed", "X"},
        {failure(""), "failed", "failed", std::nullopt},
    };
    for (const Case& c : cases) {
        CtrfTest test = ctrf_test(t, c.outcome, 2.5, "/p");
        EXPECT_EQ(test.name, "tests/a.py::t");
        EXPECT_EQ(test.status, c.status);
        EXPECT_EQ(test.raw_status, c.raw);
        EXPECT_EQ(test.message, c.message);
        // Durations are rounded to whole milliseconds: 2.5 → 3, 0.4 → 0, 1234.5 → 1235.
        EXPECT_EQ(test.duration, 3);  // whole milliseconds
        EXPECT_EQ(test.file_path, "tests/a.py");
        EXPECT_EQ(test.line, 7u);
        EXPECT_EQ(test.flaky, std::string_view(c.raw) == "flaky");
    }
    // A path outside the root keeps its absolute form; the captured output goes to stdout.
    CtrfTest outside = ctrf_test(item("/elsewhere/b.py", "t"),
                                 failure("AssertionError: no\n----- captured output -----\none\ntwo"), 0.4, "/p");
    // The message is cut at the captured-output marker, and the text after it becomes
    // stdout_lines, one per line.
    EXPECT_EQ(outside.name, "/elsewhere/b.py::t");
    EXPECT_EQ(outside.message, "AssertionError: no");
    EXPECT_EQ(outside.stdout_lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(outside.duration, 0);
}

nlohmann::json parse_json(const std::string& text) { return nlohmann::json::parse(text); }

TEST(CtrfJson, DocumentSummaryAndOrder) {
    std::vector<CtrfTest> tests;
    for (const Result& r : scripted_run()) tests.push_back(ctrf_test(r.item, r.outcome, r.duration));
    // Start and stop go into the summary as given, and the shard report goes under
    // results.extra.shard.
    auto doc = parse_json(render_ctrf(tests, {1000, 3500}, ShardReport{2, 4, 40, "s", "p"}));
    EXPECT_EQ(doc["reportFormat"], "CTRF");
    EXPECT_EQ(doc["specVersion"], kCtrfSpecVersion);
    const auto& summary = doc["results"]["summary"];
    // No merging happens here, so all nine count. The passed results are b, the flaky c and the
    // warned d.w; the failed results are a, c's error, the strict xpass d.x and the timeout d.y;
    // the skip and the xfail are skipped.
    EXPECT_EQ(summary,
              (nlohmann::json{{"tests", 9},
                              {"passed", 3},
                              {"failed", 4},
                              {"skipped", 2},
                              {"pending", 0},
                              {"other", 0},
                              {"flaky", 1},
                              {"start", 1000},
                              {"stop", 3500}}));
    std::vector<std::string> names;
    for (const auto& t : doc["results"]["tests"]) names.push_back(t["name"]);
    // Tests come out sorted by name, not in arrival order, so a.py (1234.5 ms) is first.
    EXPECT_EQ(names,
              (std::vector<std::string>{"a.py::t", "b.py::t", "c.py::t", "c.py::t", "d.py::w", "d.py::x", "d.py::y",
                                        "tests/unit/test_x.py::Cls::test_m", "tests/unit/test_x.py::test_p[1-a]"}));
    EXPECT_EQ(doc["results"]["tests"][0]["duration"], 1235);
    EXPECT_EQ(doc["results"]["extra"]["shard"],
              (nlohmann::json{{"index", 2}, {"count", 4}, {"selected", 40}, {"suite", "s"}, {"plan", "p"}}));
}

TEST(CtrfJson, EmptyRunAndEscaping) {
    auto empty = parse_json(render_ctrf({}));
    EXPECT_EQ(empty["results"]["tests"], nlohmann::json::array());
    EXPECT_EQ(empty["results"]["summary"]["tests"], 0);
    // Without a shard report, no extra object is written.
    EXPECT_FALSE(empty["results"].contains("extra"));
    CtrfTest odd;
    odd.name = "a.py::t[\"q\"]";
    odd.status = "failed";
    odd.raw_status = "failed";
    odd.message = "line 1\nline\t2 \x1b[31m bad \xff byte";
    std::string text = render_ctrf({odd});
    EXPECT_NE(text.find(R"("name": "a.py::t[\"q\"]")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("message": "line 1\nline\t2 \u001b[31m bad )"
                        "\xEF\xBF\xBD"
                        R"( byte")"),
              std::string::npos)
        << text;
}

// Failed, failed again on the first retry, passed on the second: one entry, flaky, with both
// failed attempts; another test fails on every retry: one entry, failed, with its two retries.
TEST(CtrfJson, RetriedTestsAreListedOnceWithTheirAttempts) {
    TempDir dir;
    fs::path path = dir.path() / "r.json";
    CapturedOutput err;
    JsonReporter json(path, ReportContext{}, err.file());
    TestItem flaky = item("a.py", "t");
    TestItem broken = item("b.py", "t");
    // flaky fails first, fails again on retry, then completes as Flaky. broken completes as
    // failed, then records two failed retries and never completes again.
    json.test_completed(flaky, failure("AssertionError: first"), nullptr, 10.0);
    json.test_completed(broken, failure("AssertionError: b1"), nullptr, 1.0);
    json.test_retried(flaky, failure("AssertionError: second"), 11.0);
    json.test_retried(broken, failure("AssertionError: b2"), 1.0);
    json.test_retried(broken, failure("AssertionError: b3"), 1.0);
    json.test_completed(flaky, outcome::Flaky{"passed on retry 2 of 2"}, nullptr, 12.0);
    ASSERT_EQ(json.finish({}, false, RunStats{}), std::nullopt);
    auto doc = parse_json(read_file(path));
    const auto& tests = doc["results"]["tests"];
    ASSERT_EQ(tests.size(), 2u);
    // The flaky entry keeps the final passed status and lists both failed attempts in order. For
    // broken, the last retry's message is the one reported, and the retry count is 2.
    EXPECT_EQ(tests[0]["status"], "passed");
    EXPECT_EQ(tests[0]["flaky"], true);
    EXPECT_EQ(tests[0]["retries"], 2);
    EXPECT_EQ(tests[0]["retryAttempts"][0]["message"], "AssertionError: first");
    EXPECT_EQ(tests[0]["retryAttempts"][1]["message"], "AssertionError: second");
    EXPECT_EQ(tests[1]["status"], "failed");
    EXPECT_EQ(tests[1]["message"], "AssertionError: b3");
    EXPECT_EQ(tests[1]["retries"], 2);
    EXPECT_EQ(doc["results"]["summary"]["flaky"], 1);
    EXPECT_EQ(doc["results"]["summary"]["failed"], 1);
}

// --- JUnit XML -------------------------------------------------------------------------------

TEST(JunitResult, ClassnameNameFileLineTimeKindAndMessage) {
    // The classname is the path without ".py" with slashes turned into dots, followed by every
    // class part of the function name. The name is the last part plus "[param id]".
    TestItem method = item("/p/tests/unit/test_x.py", "TestLogin::Nested::test_m", "p-1");
    method.lineno = 12;
    JunitResult r = junit_result(method, outcome::Passed{}, 1234.5, "/p");
    EXPECT_EQ(r.classname, "tests.unit.test_x.TestLogin.Nested");
    EXPECT_EQ(r.name, "test_m[p-1]");
    EXPECT_EQ(r.file, "tests/unit/test_x.py");
    EXPECT_EQ(r.line, 12u);
    // Milliseconds become seconds: 1234.5 → 1.2345.
    EXPECT_DOUBLE_EQ(r.time, 1.2345);
    EXPECT_EQ(junit_result(item("tests/checks", "test_a"), outcome::XPassed{true}, 0.0).message,
              "expected failure but test passed (strict xfail)");
    // Only ".py" is stripped; "test_y.pyc" stays whole.
    EXPECT_EQ(junit_result(item("test_y.pyc", "t"), outcome::Timeout{"slow"}, 0.0).classname, "test_y.pyc");
    struct Case {
        TestOutcome outcome;
        JunitKind kind;
        const char* message;
        const char* type;
    };
    outcome::Error error;
    error.message = "KeyError: 'k'\n----- captured output -----\nprinted";
    // type is the text before ": " in the message. A failure without a prefix is an
    // AssertionError, and a timeout has type "Timeout". Passing outcomes carry no message or type.
    const Case cases[] = {
        {outcome::Passed{}, JunitKind::passed, "", ""},
        {outcome::Warned{"W", {}}, JunitKind::passed, "", ""},
        {outcome::Flaky{"again"}, JunitKind::passed, "", ""},
        {outcome::XPassed{false}, JunitKind::passed, "", ""},
        {failure("F"), JunitKind::failure, "F", "AssertionError"},
        {failure("ValueError: v"), JunitKind::failure, "ValueError: v", "ValueError"},
        {error, JunitKind::error, "KeyError: 'k'", "KeyError"},
        {outcome::Timeout{"T"}, JunitKind::error, "T", "Timeout"},
        {outcome::Skipped{"S"}, JunitKind::skipped, "S", ""},
        {outcome::XFailed{"X"}, JunitKind::skipped, "X", ""},
    };
    for (const Case& c : cases) {
        JunitResult result = junit_result(item("a.py", "t"), c.outcome, 1.0);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.type, c.type);
    }
    // The text after the captured-output marker goes to output rather than the message.
    EXPECT_EQ(junit_result(item("a.py", "t"), error, 1.0).output, "printed");
}

TEST(JunitXml, AttributeAndTextEscaping) {
    // All five XML special characters are escaped in attributes.
    EXPECT_EQ(xml_attribute("a < b && \"c\" > 'd'"), "a &lt; b &amp;&amp; &quot;c&quot; &gt; &apos;d&apos;");
    // Line breaks and tabs survive a parser's attribute normalisation as character references.
    EXPECT_EQ(xml_attribute("one\ntwo\r\n\tthree"), "one&#10;two&#13;&#10;&#9;three");
    // What XML 1.0 cannot carry at all becomes U+FFFD; everything else is kept as it is.
    EXPECT_EQ(xml_attribute("esc\x1b[0m nul\x01 bad\xff é 日 \xEF\xBF\xBE"),
              "esc\xEF\xBF\xBD[0m nul\xEF\xBF\xBD bad\xEF\xBF\xBD é 日 \xEF\xBF\xBD");
    // In text content, quotes, newline and tab stay literal; only markup characters and
    // unencodable bytes change.
    EXPECT_EQ(xml_text("a < \"b\"\n\tc & d\x01"), "a &lt; \"b\"\n\tc &amp; d\xEF\xBF\xBD");
}

TEST(JunitXml, SuiteAttributesPropertiesAndFailureBodies) {
    outcome::Failed f = failure("AssertionError: no\n----- captured output -----\nout <1>");
    f.file = "/p/tests/t.py";
    f.lineno = 3;
    f.source_line = "assert x";
    std::vector<JunitResult> results{junit_result(item("/p/tests/t.py", "t"), f, 1.0, "/p")};
    // The suite carries a timestamp, a hostname, the run time in seconds and properties. Times
    // print with three decimals, so a 1.0 ms test shows "0.001".
    JunitSuite suite{"2024-05-01T12:00:00", "ci-7", 2.5, shard_properties({1, 2, 10, "s", "p"})};
    std::string text = render_junit(results, suite);
    EXPECT_NE(text.find(R"(<testsuite name="velmora" tests="1" failures="1" errors="0" skipped="0" time="2.500" )"
                        R"(timestamp="2024-05-01T12:00:00" hostname="ci-7">)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"(<property name="velmora.shard" value="1/2"/>)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(<testcase classname="tests.t" name="t" file="tests/t.py" time="0.001">)"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"(<failure message="AssertionError: no" type="AssertionError">)"), std::string::npos) << text;
    // The failure body carries the source line, and captured output goes escaped into system-out.
    EXPECT_NE(text.find("assert x"), std::string::npos) << text;
    EXPECT_NE(text.find("<system-out>out &lt;1&gt;</system-out>"), std::string::npos) << text;
}

TEST(JunitXml, EmptyRunHasASelfClosingSuite) {
    EXPECT_EQ(render_junit({}, 0.0), R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="0" failures="0" errors="0" time="0.000">
  <testsuite name="velmora" tests="0" failures="0" errors="0" skipped="0" time="0.000"/>
</testsuites>)");
}

TEST(JunitXml, RetriedTestsAreListedOnceWithTheirAttempts) {
    TempDir dir;
    fs::path path = dir.path() / "r.xml";
    CapturedOutput err;
    // Unlike the JSON reporter, this one also takes the run's start time.
    JunitReporter junit(path, ReportContext{}, std::chrono::steady_clock::now(), err.file());
    TestItem flaky = item("a.py", "t");
    TestItem broken = item("b.py", "t");
    outcome::Error error;
    error.message = "OSError: flaky disk";
    junit.test_completed(flaky, failure("AssertionError: first"), nullptr, 10.0);
    junit.test_completed(broken, failure("AssertionError: b1"), nullptr, 1.0);
    junit.test_retried(flaky, error, 11.0);
    junit.test_retried(broken, failure("AssertionError: b2"), 1.0);
    junit.test_completed(flaky, outcome::Flaky{"passed on retry 2 of 2"}, nullptr, 12.0);
    ASSERT_EQ(junit.finish({}, false, RunStats{}), std::nullopt);
    std::string text = read_file(path);
    // Only broken counts as a failure; the flaky test ends passed.
    EXPECT_NE(text.find(R"(tests="2" failures="1" errors="0")"), std::string::npos) << text;
    std::size_t a = text.find(R"(<testcase classname="a" name="t")");
    std::size_t b = text.find(R"(<testcase classname="b" name="t")");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    // a_case is the text between the two testcase openings, which relies on a.py being written
    // before b.py.
    std::string a_case = text.substr(a, b - a);
    // A test that passed on retry has no <failure>; each failed attempt becomes flakyFailure or
    // flakyError by its kind. broken keeps its first failure as <failure> and its retry as
    // rerunFailure.
    EXPECT_EQ(a_case.find("<failure"), std::string::npos) << a_case;
    EXPECT_NE(a_case.find(R"(<flakyFailure message="AssertionError: first" type="AssertionError">)"), std::string::npos)
        << a_case;
    EXPECT_NE(a_case.find(R"(<flakyError message="OSError: flaky disk" type="OSError">)"), std::string::npos) << a_case;
    std::string b_case = text.substr(b);
    EXPECT_NE(b_case.find(R"(<failure message="AssertionError: b1")"), std::string::npos) << b_case;
    EXPECT_NE(b_case.find(R"(<rerunFailure message="AssertionError: b2")"), std::string::npos) << b_case;
}

// --- writing the files -----------------------------------------------------------------------

TEST(ReportFiles, WrittenWholeWithNothingLeftBehind) {
    TempDir dir;
    fs::path json_path = dir.path() / "report.json";
    fs::path junit_path = dir.path() / "junit.xml";
    // A longer existing file must be replaced whole, not overwritten in place with its tail left
    // over.
    std::ofstream(json_path) << "an older, longer report that must be replaced entirely";
    CapturedOutput err;
    JsonReporter json(json_path, ReportContext{}, err.file());
    JunitReporter junit(junit_path, ReportContext{}, std::chrono::steady_clock::now(), err.file());
    for (const Result& r : scripted_run()) {
        json.test_completed(r.item, r.outcome, nullptr, r.duration);
        junit.test_completed(r.item, r.outcome, nullptr, r.duration);
    }
    EXPECT_EQ(json.finish({}, false, RunStats{}), std::nullopt);
    EXPECT_EQ(junit.finish({}, true, RunStats{}), std::nullopt);
    EXPECT_EQ(err.text(), "");
    // The failure of c.py::t and its pass on retry are one test.
    auto doc = parse_json(read_file(json_path));
    // Nine results, but c.py::t's error and its pass on retry merge into one entry.
    EXPECT_EQ(doc["results"]["tests"].size(), 8u);
    EXPECT_LE(doc["results"]["summary"]["start"], doc["results"]["summary"]["stop"]);
    std::string xml = read_file(junit_path);
    EXPECT_TRUE(xml.starts_with("<?xml")) << xml;
    EXPECT_TRUE(xml.ends_with("</testsuites>")) << xml;
    EXPECT_NE(xml.find(" timestamp=\""), std::string::npos);
    EXPECT_NE(xml.find(" hostname=\""), std::string::npos);
    // Only the two reports are present, so no temporary file remains.
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"junit.xml", "report.json"}));

    // umask can only be read by setting it, so it is set to 0 and restored at once. The report's
    // mode must then match a plain file creation: 0666 minus the mask.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(json_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(ReportFiles, UnwritablePathPrintsTheErrorAndGivesStatus4) {
    TempDir dir;
    // One path has a missing parent and the other is a directory, giving two different errors.
    fs::path missing = dir.path() / "no-such-dir" / "report.json";
    fs::path is_dir = dir.path() / "taken";
    fs::create_directory(is_dir);
    CapturedOutput err;
    JsonReporter json(missing, ReportContext{}, err.file());
    JunitReporter junit(is_dir, ReportContext{}, std::chrono::steady_clock::now(), err.file());
    json.test_completed(item("a.py", "t"), outcome::Passed{}, nullptr, 1.0);
    // Each failing reporter prints its own line to the error stream it was given and returns
    // UsageError.
    EXPECT_EQ(json.finish({}, false, RunStats{}), std::optional<ExitCode>{ExitCode::UsageError});
    EXPECT_EQ(junit.finish({}, false, RunStats{}), std::optional<ExitCode>{ExitCode::UsageError});
    EXPECT_EQ(err.text(),
              "error: failed to write JSON report to " + missing.string() +
                  ": No such file or directory\n"
                  "error: failed to write JUnit XML to " +
                  is_dir.string() + ": Is a directory\n");
    // The failed attempt leaves no temporary file behind.
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"taken"}));
    // Nothing was created inside the directory that stood at the path.
    EXPECT_TRUE(fs::is_empty(is_dir));
}

TEST(ReportFiles, AtomicWriteReplacesAndReportsErrors) {
    TempDir dir;
    fs::path path = dir.path() / "out.txt";
    // The result converts to true on success and holds the error text otherwise.
    ASSERT_TRUE(write_report_file(path, "first"));
    ASSERT_TRUE(write_report_file(path, "2"));
    EXPECT_EQ(read_file(path), "2");
    auto failed = write_report_file(dir.path() / "missing" / "x", "data");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory");
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"out.txt"}));
}

// What stands at the report's path stays what it is: a link keeps pointing at its (rewritten)
// target, a FIFO's reader gets the report, a device node stays a device.
TEST(ReportFiles, LinksFifosAndDevicesKeepTheirNodes) {
    TempDir dir;
    const fs::path& d = dir.path();
    fs::create_directory(d / "sub");
    std::ofstream(d / "sub" / "target.xml") << "old";
    fs::create_symlink("sub/target.xml", d / "relative.xml");
    fs::create_symlink(d / "relative.xml", d / "chain.xml");
    fs::create_symlink("sub/new.xml", d / "dangling.xml");

    // A relative link resolves from its own directory. Writing through the two-link chain rewrites
    // the final target, and both links stay links.
    ASSERT_TRUE(write_report_file(d / "chain.xml", "through the chain"));
    EXPECT_TRUE(fs::is_symlink(d / "chain.xml"));
    EXPECT_TRUE(fs::is_symlink(d / "relative.xml"));
    EXPECT_EQ(read_file(d / "sub" / "target.xml"), "through the chain");

    // A dangling link gets its target created, and the link itself stays.
    ASSERT_TRUE(write_report_file(d / "dangling.xml", "made at the target"));
    EXPECT_TRUE(fs::is_symlink(d / "dangling.xml"));
    EXPECT_EQ(read_file(d / "sub" / "new.xml"), "made at the target");
    EXPECT_EQ(dir_entries(d / "sub"), (std::vector<std::string>{"new.xml", "target.xml"}));

    fs::create_symlink("loop.xml", d / "loop.xml");
    // A link pointing at itself fails with the ELOOP text.
    auto looped = write_report_file(d / "loop.xml", "x");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error(), "Too many levels of symbolic links");

    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    std::string received;
    // Opening a FIFO blocks until the other end opens too, so the reader must run on its own
    // thread while the write proceeds.
    std::thread reader([&] { received = read_file(d / "fifo"); });
    auto through_fifo = write_report_file(d / "fifo", "to the reader");
    reader.join();
    ASSERT_TRUE(through_fifo);
    EXPECT_EQ(received, "to the reader");
    // The FIFO is written through, not replaced by a regular file.
    EXPECT_TRUE(fs::is_fifo(d / "fifo"));

    // A character device like /dev/null, made here so that a fault cannot touch the real one.
    if (::mknod((d / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        // Making a device node usually needs privileges, so the rest is skipped where mknod fails.
        GTEST_SKIP() << "cannot make a device node here";
    }
    ASSERT_TRUE(write_report_file(d / "null", "discarded"));
    EXPECT_TRUE(fs::is_character_file(d / "null"));
    EXPECT_EQ(
        dir_entries(d),
        (std::vector<std::string>{"chain.xml", "dangling.xml", "fifo", "loop.xml", "null", "relative.xml", "sub"}));
}

// /dev/stdout and its kin name one of this process's descriptors: the report goes after what was
// written there already, whatever the descriptor leads to (a pipe, or a file the shell opened).
TEST(ReportFiles, DescriptorPathsAppendToTheDescriptor) {
    TempDir dir;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // /dev/fd/N names the pipe's write end, so the report goes into the pipe. That end is closed
    // before reading, and 64 bytes hold the 16-byte message.
    ASSERT_TRUE(write_report_file("/dev/fd/" + std::to_string(pipe_fds[1]), "through the pipe"));
    ::close(pipe_fds[1]);
    char buffer[64] = {};
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::read(pipe_fds[0], buffer, sizeof buffer))),
              "through the pipe");
    ::close(pipe_fds[0]);

    fs::path file = dir.path() / "redirected.txt";
    // The descriptor already holds "summary\n". The report must follow it at the descriptor's
    // offset, and the unchanged inode shows the file was written in place rather than replaced.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "summary\n", 8), 8);
    struct stat before {};
    ::fstat(fd, &before);
    ASSERT_TRUE(write_report_file("/proc/self/fd/" + std::to_string(fd), "report"));
    ::close(fd);
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_file(file), "summary\nreport");

    // No descriptor with this number is open, so the write fails with EBADF's text.
    auto closed = write_report_file("/dev/fd/987654", "x");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Bad file descriptor");
}

// The composite finishes the primary reporter first, so the summary is out before the error line,
// and the unwritable report decides the exit status.
TEST(ReportFiles, CompositeExitsWith4AfterTheSummary) {
    TempDir dir;
    ReporterOpts opts;
    opts.total = 1;
    CapturedOutput out;
    // One reporter is made per path given; the JSON one cannot be written because its parent is
    // missing.
    auto extra = make_file_reporters(dir.path() / "missing" / "r.json", dir.path() / "junit.xml");
    ASSERT_EQ(extra.size(), 2u);
    auto reporter = make_reporter(opts, false, std::move(extra), out.file());
    reporter->test_completed(item("a.py", "t"), failure("boom"), nullptr, 1.0);
    // These reporters get no error stream here, and their error line is captured from the
    // process's stderr.
    testing::internal::CaptureStderr();
    std::optional<ExitCode> status = reporter->finish({}, false, RunStats{});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, std::optional<ExitCode>{ExitCode::UsageError});
    // The summary reached the primary reporter's output, even though the run's status comes from
    // the failed report.
    EXPECT_NE(out.text().find("1 failed"), std::string::npos);
    EXPECT_EQ(err,
              "error: failed to write JSON report to " + (dir.path() / "missing" / "r.json").string() +
                  ": No such file or directory\n");
    EXPECT_TRUE(fs::exists(dir.path() / "junit.xml"));  // the other report is still written
    EXPECT_EQ(make_file_reporters(std::nullopt, std::nullopt).size(), 0u);
}

}  // namespace
}  // namespace velmora::reporter
