#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "reporter/composite.h"
#include "reporter/json.h"
#include "reporter/junit.h"
#include "reporter/report_file.h"
#include "temp_dir.h"

namespace velmora::reporter {
namespace {

namespace fs = std::filesystem;

TestItem item(std::string path, std::string fn_name, std::optional<std::string> param_id = std::nullopt) {
    return TestItem::make(std::move(path), std::move(fn_name), std::move(param_id));
}

outcome::Failed failure(std::string message) {
    outcome::Failed f;
    f.message = std::move(message);
    return f;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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

TEST(CtrfTest, StatusAndMessageByOutcome) {
    TestItem t = item("a.py", "t");
    struct Case {
        TestOutcome outcome;
        const char* status;
        std::optional<std::string> message;
    };
    outcome::Error error;
    error.message = "E";
    const Case cases[] = {
        {outcome::Passed{{3}}, "passed", std::nullopt},
        {outcome::Warned{"W", {}}, "passed", "W"},
        {outcome::Flaky{"passed on retry 1 of 1"}, "passed", "passed on retry 1 of 1"},
        {outcome::XPassed{false}, "passed", std::nullopt},
        {outcome::XPassed{true}, "failed", std::nullopt},
        {failure("F"), "failed", "F"},
        {error, "failed", "E"},
        {outcome::Timeout{"T"}, "failed", "T"},
        {outcome::Skipped{"S"}, "skipped", "S"},
        {outcome::Skipped{""}, "skipped", std::nullopt},
        {outcome::XFailed{"X"}, "skipped", "X"},
        {failure(""), "failed", std::nullopt},
    };
    for (const Case& c : cases) {
        CtrfTest test = ctrf_test(t, c.outcome, 2.5);
        EXPECT_EQ(test, (CtrfTest{"a.py::t", c.status, 2.5, c.message}));
    }
}

TEST(CtrfJson, ScriptedRunExactText) {
    std::vector<CtrfTest> tests;
    for (const Result& r : scripted_run()) tests.push_back(ctrf_test(r.item, r.outcome, r.duration));
    EXPECT_EQ(render_ctrf(tests), R"({
  "results": {
    "tool": {
      "name": "velmora"
    },
    "summary": {
      "tests": 9,
      "passed": 3,
      "failed": 4,
      "skipped": 2,
      "other": 0
    },
    "tests": [
      {
        "name": "a.py::t",
        "status": "failed",
        "duration": 1234.5,
        "message": "AssertionError: assert 1 == 2"
      },
      {
        "name": "b.py::t",
        "status": "passed",
        "duration": 1.0
      },
      {
        "name": "c.py::t",
        "status": "failed",
        "duration": 3.0,
        "message": "RuntimeError: boom"
      },
      {
        "name": "c.py::t",
        "status": "passed",
        "duration": 0.1,
        "message": "passed on retry 1 of 2"
      },
      {
        "name": "d.py::w",
        "status": "passed",
        "duration": 0.001,
        "message": "UserWarning: careful"
      },
      {
        "name": "d.py::x",
        "status": "failed",
        "duration": 7.0
      },
      {
        "name": "d.py::y",
        "status": "failed",
        "duration": 2000.0,
        "message": "Test exceeded timeout of 2s"
      },
      {
        "name": "tests/unit/test_x.py::Cls::test_m",
        "status": "skipped",
        "duration": 2.0,
        "message": "bug 7"
      },
      {
        "name": "tests/unit/test_x.py::test_p[1-a]",
        "status": "skipped",
        "duration": 0.25
      }
    ]
  }
})");
}

TEST(CtrfJson, EmptyRunAndEscaping) {
    EXPECT_EQ(render_ctrf({}), R"({
  "results": {
    "tool": {
      "name": "velmora"
    },
    "summary": {
      "tests": 0,
      "passed": 0,
      "failed": 0,
      "skipped": 0,
      "other": 0
    },
    "tests": []
  }
})");
    std::string text = render_ctrf({{"a.py::t[\"q\"]", "failed", 0.1 + 0.2, "line 1\nline\t2 \x1b[31m bad \xff byte"}});
    EXPECT_NE(text.find(R"("name": "a.py::t[\"q\"]")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("duration": 0.30000000000000004)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("message": "line 1\nline\t2 \u001b[31m bad )" "\xEF\xBF\xBD" R"( byte")"),
              std::string::npos)
        << text;
}

// --- JUnit XML -------------------------------------------------------------------------------

TEST(JunitResult, ClassnameNameTimeKindAndMessage) {
    EXPECT_EQ(junit_result(item("tests/unit/test_x.py", "test_a"), outcome::Passed{}, 1234.5),
              (JunitResult{"tests.unit.test_x", "test_a", 1.2345, JunitKind::passed, ""}));
    EXPECT_EQ(junit_result(item("tests/checks", "test_a", "p-1"), outcome::XPassed{true}, 0.0),
              (JunitResult{"tests.checks", "test_a[p-1]", 0.0, JunitKind::failure,
                           "expected failure but test passed (strict xfail)"}));
    EXPECT_EQ(junit_result(item("test_y.pyc", "t"), outcome::Timeout{"slow"}, 0.0).classname, "test_y.pyc");
    struct Case {
        TestOutcome outcome;
        JunitKind kind;
        const char* message;
    };
    outcome::Error error;
    error.message = "E";
    const Case cases[] = {
        {outcome::Passed{}, JunitKind::passed, ""},          {outcome::Warned{"W", {}}, JunitKind::passed, ""},
        {outcome::Flaky{"again"}, JunitKind::passed, ""},    {outcome::XPassed{false}, JunitKind::passed, ""},
        {failure("F"), JunitKind::failure, "F"},             {error, JunitKind::error, "E"},
        {outcome::Timeout{"T"}, JunitKind::error, "T"},      {outcome::Skipped{"S"}, JunitKind::skipped, "S"},
        {outcome::XFailed{"X"}, JunitKind::skipped, "X"},
    };
    for (const Case& c : cases) {
        JunitResult r = junit_result(item("a.py", "t"), c.outcome, 1.0);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(JunitXml, AttributeEscaping) {
    EXPECT_EQ(xml_attribute("a < b && \"c\" > 'd'"), "a &lt; b &amp;&amp; &quot;c&quot; &gt; &apos;d&apos;");
    // Line breaks and tabs survive a parser's attribute normalisation as character references.
    EXPECT_EQ(xml_attribute("one\ntwo\r\n\tthree"), "one&#10;two&#13;&#10;&#9;three");
    // What XML 1.0 cannot carry at all becomes U+FFFD; everything else is kept as it is.
    EXPECT_EQ(xml_attribute("esc\x1b[0m nul\x01 bad\xff é 日 \xEF\xBF\xBE"),
              "esc\xEF\xBF\xBD[0m nul\xEF\xBF\xBD bad\xEF\xBF\xBD é 日 \xEF\xBF\xBD");
}

TEST(JunitXml, ScriptedRunExactText) {
    std::vector<JunitResult> results;
    for (const Result& r : scripted_run()) results.push_back(junit_result(r.item, r.outcome, r.duration));
    EXPECT_EQ(render_junit(results, 2.0005), R"xml(<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="9" failures="2" errors="2" time="2.001">
  <testsuite name="velmora" tests="9" failures="2" errors="2" skipped="2" time="2.001">
    <testcase classname="b" name="t" time="0.001"/>
    <testcase classname="a" name="t" time="1.234">
      <failure message="AssertionError: assert 1 == 2"/>
    </testcase>
    <testcase classname="tests.unit.test_x" name="test_p[1-a]" time="0.000">
      <skipped/>
    </testcase>
    <testcase classname="tests.unit.test_x" name="Cls::test_m" time="0.002">
      <skipped message="bug 7"/>
    </testcase>
    <testcase classname="c" name="t" time="0.003">
      <error message="RuntimeError: boom"/>
    </testcase>
    <testcase classname="c" name="t" time="0.000"/>
    <testcase classname="d" name="w" time="0.000"/>
    <testcase classname="d" name="x" time="0.007">
      <failure message="expected failure but test passed (strict xfail)"/>
    </testcase>
    <testcase classname="d" name="y" time="2.000">
      <error message="Test exceeded timeout of 2s"/>
    </testcase>
  </testsuite>
</testsuites>)xml");
}

TEST(JunitXml, EmptyRunHasASelfClosingSuite) {
    EXPECT_EQ(render_junit({}, 0.0), R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="0" failures="0" errors="0" time="0.000">
  <testsuite name="velmora" tests="0" failures="0" errors="0" skipped="0" time="0.000"/>
</testsuites>)");
}

TEST(JunitXml, FailureMessageWithMarkupAndLineBreaks) {
    std::vector<JunitResult> results{junit_result(item("a.py", "t"), failure("assert a < \"b\"\nwhere a = 1"), 1.0)};
    EXPECT_NE(render_junit(results, 0.0).find(R"(<failure message="assert a &lt; &quot;b&quot;&#10;where a = 1"/>)"),
              std::string::npos);
}

// --- writing the files -----------------------------------------------------------------------

TEST(ReportFiles, WrittenWholeWithNothingLeftBehind) {
    TempDir dir;
    fs::path json_path = dir.path() / "report.json";
    fs::path junit_path = dir.path() / "junit.xml";
    std::ofstream(json_path) << "an older, longer report that must be replaced entirely";
    CapturedOutput err;
    JsonReporter json(json_path, err.file());
    JunitReporter junit(junit_path, std::chrono::steady_clock::now(), err.file());
    std::vector<CtrfTest> tests;
    std::vector<JunitResult> results;
    for (const Result& r : scripted_run()) {
        json.test_completed(r.item, r.outcome, nullptr, r.duration);
        junit.test_completed(r.item, r.outcome, nullptr, r.duration);
        tests.push_back(ctrf_test(r.item, r.outcome, r.duration));
        results.push_back(junit_result(r.item, r.outcome, r.duration));
    }
    EXPECT_EQ(json.finish({}, false, RunStats{}), std::nullopt);
    EXPECT_EQ(junit.finish({}, true, RunStats{}), std::nullopt);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(read_file(json_path), render_ctrf(tests));
    // The suite's time is the run's elapsed time: read it back, the rest must match exactly.
    std::string xml = read_file(junit_path);
    std::size_t time_at = xml.find("time=\"") + 6;
    double elapsed = std::stod(xml.substr(time_at, xml.find('"', time_at) - time_at));
    EXPECT_EQ(xml, render_junit(results, elapsed));
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"junit.xml", "report.json"}));

    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(json_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(ReportFiles, UnwritablePathPrintsTheErrorAndGivesStatus4) {
    TempDir dir;
    fs::path missing = dir.path() / "no-such-dir" / "report.json";
    fs::path is_dir = dir.path() / "taken";
    fs::create_directory(is_dir);
    CapturedOutput err;
    JsonReporter json(missing, err.file());
    JunitReporter junit(is_dir, std::chrono::steady_clock::now(), err.file());
    json.test_completed(item("a.py", "t"), outcome::Passed{}, nullptr, 1.0);
    EXPECT_EQ(json.finish({}, false, RunStats{}), std::optional<ExitStatus>{4});
    EXPECT_EQ(junit.finish({}, false, RunStats{}), std::optional<ExitStatus>{4});
    EXPECT_EQ(err.text(), "error: failed to write JSON report to " + missing.string() +
                              ": No such file or directory\n"
                              "error: failed to write JUnit XML to " +
                              is_dir.string() + ": Is a directory\n");
    // The failed attempt leaves no temporary file behind.
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"taken"}));
    EXPECT_TRUE(fs::is_empty(is_dir));
}

TEST(ReportFiles, AtomicWriteReplacesAndReportsErrors) {
    TempDir dir;
    fs::path path = dir.path() / "out.txt";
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

    ASSERT_TRUE(write_report_file(d / "chain.xml", "through the chain"));
    EXPECT_TRUE(fs::is_symlink(d / "chain.xml"));
    EXPECT_TRUE(fs::is_symlink(d / "relative.xml"));
    EXPECT_EQ(read_file(d / "sub" / "target.xml"), "through the chain");

    ASSERT_TRUE(write_report_file(d / "dangling.xml", "made at the target"));
    EXPECT_TRUE(fs::is_symlink(d / "dangling.xml"));
    EXPECT_EQ(read_file(d / "sub" / "new.xml"), "made at the target");
    EXPECT_EQ(dir_entries(d / "sub"), (std::vector<std::string>{"new.xml", "target.xml"}));

    fs::create_symlink("loop.xml", d / "loop.xml");
    auto looped = write_report_file(d / "loop.xml", "x");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error(), "Too many levels of symbolic links");

    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = read_file(d / "fifo"); });
    auto through_fifo = write_report_file(d / "fifo", "to the reader");
    reader.join();
    ASSERT_TRUE(through_fifo);
    EXPECT_EQ(received, "to the reader");
    EXPECT_TRUE(fs::is_fifo(d / "fifo"));

    // A character device like /dev/null, made here so that a fault cannot touch the real one.
    if (::mknod((d / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device node here";
    }
    ASSERT_TRUE(write_report_file(d / "null", "discarded"));
    EXPECT_TRUE(fs::is_character_file(d / "null"));
    EXPECT_EQ(dir_entries(d), (std::vector<std::string>{"chain.xml", "dangling.xml", "fifo", "loop.xml", "null",
                                                        "relative.xml", "sub"}));
}

// /dev/stdout and its kin name one of this process's descriptors: the report goes after what was
// written there already, whatever the descriptor leads to (a pipe, or a file the shell opened).
TEST(ReportFiles, DescriptorPathsAppendToTheDescriptor) {
    TempDir dir;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_TRUE(write_report_file("/dev/fd/" + std::to_string(pipe_fds[1]), "through the pipe"));
    ::close(pipe_fds[1]);
    char buffer[64] = {};
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::read(pipe_fds[0], buffer, sizeof buffer))),
              "through the pipe");
    ::close(pipe_fds[0]);

    fs::path file = dir.path() / "redirected.txt";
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
    auto extra = make_file_reporters(dir.path() / "missing" / "r.json", dir.path() / "junit.xml");
    ASSERT_EQ(extra.size(), 2u);
    auto reporter = make_reporter(opts, false, std::move(extra), out.file());
    reporter->test_completed(item("a.py", "t"), failure("boom"), nullptr, 1.0);
    testing::internal::CaptureStderr();
    std::optional<ExitStatus> status = reporter->finish({}, false, RunStats{});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, std::optional<ExitStatus>{4});
    EXPECT_NE(out.text().find("1 failed"), std::string::npos);
    EXPECT_EQ(err, "error: failed to write JSON report to " + (dir.path() / "missing" / "r.json").string() +
                       ": No such file or directory\n");
    EXPECT_TRUE(fs::exists(dir.path() / "junit.xml"));  // the other report is still written
    EXPECT_EQ(make_file_reporters(std::nullopt, std::nullopt).size(), 0u);
}

} // namespace
} // namespace velmora::reporter
