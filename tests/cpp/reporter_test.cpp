/*
 * Tests the core reporter machinery. It covers RunStats counting and ranking, ParametrizeBuffer,
 * how CompositeReporter counts events, forwards them and merges statuses, make_reporter's wiring,
 * and the plain CiReporter's complete output under each traceback style and quietness level. It
 * ends with progress characters and the parallel context line. RecordingReporter appends every
 * call it receives to a vector shared by all reporters in a case, so ordering across reporters can
 * be checked. Expected texts are exact, with colour on only where escape codes are under test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "captured_output.h"
#include "reporter/ci.h"
#include "reporter/composite.h"
#include "reporter/width.h"

namespace velmora::reporter {
namespace {

// Node ids are tests/test_m.py::<fn>, with [<param_id>] appended when a param_id is given.
TestItem item(std::string fn_name, std::optional<std::string> param_id = std::nullopt) {
    return TestItem::make("tests/test_m.py", std::move(fn_name), std::move(param_id));
}

// A failure at the given line of tests/test_m.py, with every other field left at its default.
outcome::Failed failure(std::uint64_t lineno, std::string message) {
    outcome::Failed f;
    f.file = "tests/test_m.py";
    f.lineno = lineno;
    f.message = std::move(message);
    return f;
}

// Same as failure, but builds an Error outcome.
outcome::Error error(std::uint64_t lineno, std::string message) {
    outcome::Error e;
    e.file = "tests/test_m.py";
    e.lineno = lineno;
    e.message = std::move(message);
    return e;
}

// --- run statistics --------------------------------------------------------------------------

TEST(RunStats, CountsEachOutcome) {
    // Each record bumps the counter for its kind. A strict XPassed counts in both xpassed and
    // strict_xpassed. Line numbers carried by Passed and Warned become tips at the item's file.
    // Warned also adds a warning keyed by function name ("test_t"), not by the full node id.
    RunStats s;
    TestItem t = item("test_t");
    s.record(t, outcome::Passed{{3, 5}});
    s.record(t, failure(1, "f"));
    s.record(t, error(1, "e"));
    s.record(t, outcome::Skipped{"s"});
    s.record(t, outcome::Warned{"careful", {8}});
    s.record(t, outcome::XFailed{"x"});
    s.record(t, outcome::XPassed{false});
    s.record(t, outcome::XPassed{true});
    s.record(t, outcome::Timeout{"slow"});
    EXPECT_EQ(s.passed, 1u);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.errors, 1u);
    EXPECT_EQ(s.skipped, 1u);
    EXPECT_EQ(s.warned, 1u);
    EXPECT_EQ(s.xfailed, 1u);
    EXPECT_EQ(s.xpassed, 2u);
    EXPECT_EQ(s.strict_xpassed, 1u);
    EXPECT_EQ(s.timeouts, 1u);
    EXPECT_EQ(s.tips, (std::vector<Tip>{{"tests/test_m.py", 3}, {"tests/test_m.py", 5}, {"tests/test_m.py", 8}}));
    EXPECT_EQ(s.warnings, (std::vector<Warning>{{"test_t", "careful"}}));
}

// Flaky takes back one count from the first nonzero of failed, errors or timeouts. {1,1,1} lowers
// failed, {0,2,1} lowers errors to 1, {0,0,1} clears timeouts, and all zeros stay zero.
TEST(RunStats, FlakyTakesBackOneEarlierFailure) {
    struct Case {
        std::uint64_t failed, errors, timeouts;
        std::uint64_t failed_after, errors_after, timeouts_after;
    };
    const Case cases[] = {
        {1, 1, 1, 0, 1, 1},
        {0, 2, 1, 0, 1, 1},
        {0, 0, 1, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        RunStats s;
        s.failed = c.failed;
        s.errors = c.errors;
        s.timeouts = c.timeouts;
        s.record(item("t"), outcome::Flaky{"passed on retry 1 of 2"});
        EXPECT_EQ(s.flaky, 1u);
        EXPECT_EQ(s.failed, c.failed_after);
        EXPECT_EQ(s.errors, c.errors_after);
        EXPECT_EQ(s.timeouts, c.timeouts_after);
    }
}

// slowest(n) sorts by duration, descending, and caps at n. Zero, or no timings, gives an empty
// list.
TEST(RunStats, SlowestTestsAndFixtures) {
    RunStats s;
    EXPECT_TRUE(s.slowest(5).empty());
    s.record_timing(NodeId("a"), 2.0);
    s.record_timing(NodeId("b"), 9.0);
    s.record_timing(NodeId("c"), 4.0);
    EXPECT_TRUE(s.slowest(0).empty());
    EXPECT_EQ(s.slowest(10), (std::vector<TestDuration>{{NodeId("b"), 9.0}, {NodeId("c"), 4.0}, {NodeId("a"), 2.0}}));
    EXPECT_EQ(s.slowest(1), (std::vector<TestDuration>{{NodeId("b"), 9.0}}));

    s.fixture_timings = {{"x", 1.0, 1, 5.0, 1}, {"y", 4.0, 1, 0.0, 0}, {"z", 0.1, 1, 0.0, 0}};
    // Fixtures rank by setup plus teardown: x 1 + 5 = 6, then y 4, then z 0.1, which falls outside
    // the top 2.
    std::vector<FixtureTimingEntry> fixtures = s.slowest_fixtures(2);
    ASSERT_EQ(fixtures.size(), 2u);
    EXPECT_EQ(fixtures[0].name, "x");
    EXPECT_EQ(fixtures[1].name, "y");
    EXPECT_TRUE(s.slowest_fixtures(0).empty());
}

// push stores each item and counts only Passed toward passed. Durations sum to 1.5 + 2.0 + 0.5 =
// 4.0. A non-strict XPassed neither passes nor fails, while a strict one sets has_failure.
TEST(ParametrizeBuffer, TracksPassesFailuresAndTime) {
    ParametrizeBuffer group;
    group.fn_name = "test_p";
    group.push(item("test_p", "1"), outcome::Passed{}, 1.5);
    group.push(item("test_p", "2"), outcome::XPassed{false}, 2.0);
    EXPECT_FALSE(group.has_failure);
    group.push(item("test_p", "3"), outcome::XPassed{true}, 0.5);
    EXPECT_TRUE(group.has_failure);
    EXPECT_EQ(group.passed, 1u);
    EXPECT_DOUBLE_EQ(group.total_ms, 4.0);
    ASSERT_EQ(group.items.size(), 3u);
    EXPECT_EQ(group.items[2].item.param_id, "3");
}

// --- composite -------------------------------------------------------------------------------

// Records what it receives and answers `finish` with a fixed status.
class RecordingReporter final : public Reporter {
public:
    // log_ is a reference, so the shared vector must outlive every reporter that writes to it.
    RecordingReporter(std::string name, std::optional<ExitCode> status, std::vector<std::string>& log)
        : name_(std::move(name)), status_(status), log_(log) {}

    void test_started(const TestItem& item) override { log_.push_back(name_ + " started " + item.id.str()); }
    void test_completed(const TestItem& item, const TestOutcome& outcome, const reporter::ParallelContext* context,
                        DurationMs) override {
        // The worker number is appended only when a context is given, which lets the log show
        // whether one was forwarded.
        log_.push_back(name_ + " completed " + item.id.str() + " " + std::string(outcome_kind_name(kind_of(outcome))) +
                       (context != nullptr ? " in worker " + std::to_string(context->worker_number) : ""));
    }
    std::optional<ExitCode> finish(std::span<const CollectError> errors, bool stopped_early,
                                   const ReporterSession& session) override {
        log_.push_back(name_ + " finish " + std::to_string(errors.size()) + (stopped_early ? " stopped" : "") +
                       " passed=" + std::to_string(session.passed) +
                       " strict=" + std::to_string(session.strict_violations));
        // Returns the fixed status, which may be nullopt, so the composite's merging can be
        // tested.
        return status_;
    }
    void record_teardown_warning(std::string_view name, std::string_view) override {
        log_.push_back(name_ + " teardown " + std::string(name));
    }
    // Logs every call, so the absence of "timings" in a log shows the call never reached this
    // reporter.
    void set_fixture_timings(std::vector<FixtureTimingEntry>) override { log_.push_back(name_ + " timings"); }

private:
    std::string name_;
    std::optional<ExitCode> status_;
    std::vector<std::string>& log_;
};

// Reporters returning nullopt are skipped, and no statuses at all gives Success. The cases show
// UsageError beating CollectionErrors, StoppedEarly beating TestsFailed, and any status beating
// nullopt.
TEST(CompositeReporter, CombinesStatusesSkippingNoStatus) {
    using S = std::optional<ExitCode>;
    struct Case {
        std::vector<S> statuses;
        ExitCode expected;
    };
    const Case cases[] = {
        {{}, ExitCode::Success},
        {{std::nullopt}, ExitCode::Success},
        {{std::nullopt, std::nullopt}, ExitCode::Success},
        {{S{ExitCode::Success}, std::nullopt}, ExitCode::Success},
        {{S{ExitCode::TestsFailed}, std::nullopt}, ExitCode::TestsFailed},
        {{S{ExitCode::Success}, S{ExitCode::UsageError}}, ExitCode::UsageError},
        {{S{ExitCode::CollectionErrors}, S{ExitCode::UsageError}, std::nullopt}, ExitCode::UsageError},
        {{S{ExitCode::StoppedEarly}, S{ExitCode::TestsFailed}}, ExitCode::StoppedEarly},
        {{std::nullopt, S{ExitCode::CollectionErrors}}, ExitCode::CollectionErrors},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        std::vector<std::unique_ptr<Reporter>> reporters;
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            reporters.push_back(std::make_unique<RecordingReporter>(std::to_string(i), c.statuses[i], log));
        }
        CompositeReporter composite(std::move(reporters), ReporterSession{}, 0);
        EXPECT_EQ(composite.finish({}, false, ReporterSession{}), S{c.expected});
    }
}

TEST(CompositeReporter, CountsThenForwardsInListOrder) {
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Reporter>> reporters;
    reporters.push_back(std::make_unique<RecordingReporter>("first", std::nullopt, log));
    reporters.push_back(std::make_unique<RecordingReporter>("second", std::nullopt, log));
    // The last argument, 2, reappears as strict=2 in every reporter's finish, added to the
    // composite's own statistics.
    CompositeReporter composite(std::move(reporters), ReporterSession{}, 2);

    TestItem t = item("test_t");
    reporter::ParallelContext context{{}, 3};
    composite.test_started(t);
    // Each event goes to every reporter in list order before the next event is sent, as the
    // expected log shows.
    composite.test_completed(t, outcome::Passed{}, &context, 5.0);
    composite.record_teardown_warning("db", "teardown failed");
    composite.set_fixture_timings({{"db", 1.0, 1, 0.0, 0}});  // kept, not forwarded
    composite.set_fixture_cache_stats(3, 1, {{"db", 3, 1}});

    EXPECT_EQ(composite.session().passed, 1u);
    // The composite records each completion's duration against its node id in its own session.
    EXPECT_EQ(composite.session().timings, (std::vector<TestDuration>{{t.id, 5.0}}));
    // A teardown warning is stored as a warning named after the fixture.
    EXPECT_EQ(composite.session().warnings, (std::vector<Warning>{{"db", "teardown failed"}}));
    EXPECT_EQ(composite.session().fixture_timings.size(), 1u);
    EXPECT_EQ(composite.session().cache_hits, 3u);
    EXPECT_EQ(composite.session().cache_misses, 1u);
    EXPECT_EQ(composite.session().fixture_cache, (std::vector<FixtureCacheEntry>{{"db", 3, 1}}));

    // The caller's (empty) session is ignored: reporters see the composite's own statistics,
    // with the suite-level strict findings added.
    std::vector<CollectError> errors{{collect_error::Message{"e"}}};
    // Both recorders answer nullopt, so the merge falls back to Success.
    EXPECT_EQ(composite.finish(errors, true, ReporterSession{}), std::optional<ExitCode>{ExitCode::Success});
    EXPECT_EQ(log,
              (std::vector<std::string>{
                  "first started tests/test_m.py::test_t",
                  "second started tests/test_m.py::test_t",
                  "first completed tests/test_m.py::test_t passed in worker 3",
                  "second completed tests/test_m.py::test_t passed in worker 3",
                  "first teardown db",
                  "second teardown db",
                  "first finish 1 stopped passed=1 strict=2",
                  "second finish 1 stopped passed=1 strict=2",
              }));
}

TEST(MakeReporter, PrimaryReporterFirstThenExtras) {
    ReporterOpts opts;
    opts.total = 2;
    opts.function_count = 1;
    CapturedOutput out;
    // With no extras there is only the plain reporter, and it prints the collected line as soon as
    // it is built.
    auto alone = make_reporter(opts, false, {}, out.file());
    EXPECT_EQ(alone->reporter_count(), 1u);
    EXPECT_EQ(out.text(), "collected 2 items from 1 function\n\n");

    std::vector<std::string> log;
    std::vector<std::unique_ptr<Reporter>> extra;
    extra.push_back(std::make_unique<RecordingReporter>("json", std::optional<ExitCode>{ExitCode::UsageError}, log));
    extra.push_back(std::make_unique<RecordingReporter>("plugin", std::nullopt, log));
    CapturedOutput out2;
    auto composite = make_reporter(opts, true, std::move(extra), out2.file());
    // Three reporters: the primary one plus both extras.
    EXPECT_EQ(composite->reporter_count(), 3u);
    composite->test_completed(item("test_a"), outcome::Passed{}, nullptr, 1.0);
    // The json extra's UsageError wins over the plain reporter's status for a run in which
    // everything passed.
    EXPECT_EQ(composite->finish({}, false, ReporterSession{}), std::optional<ExitCode>{ExitCode::UsageError});
    EXPECT_EQ(log,
              (std::vector<std::string>{"json completed tests/test_m.py::test_a passed",
                                        "plugin completed tests/test_m.py::test_a passed",
                                        "json finish 0 passed=1 strict=0", "plugin finish 0 passed=1 strict=0"}));
}

// --- plain reporter --------------------------------------------------------------------------

std::string failures_heading() { return "\nFAILURES " + rule(WIDTH - 8, false) + "\n"; }

// Drives make_reporter's plain reporter through one of each outcome, then checks the complete
// output byte for byte, including the exit status TestsFailed.
TEST(CiReporter, WholeOutputOfAScriptedRun) {
    ReporterOpts opts;
    opts.total = 8;
    opts.function_count = 8;
    CapturedOutput out;
    auto reporter = make_reporter(opts, false, {}, out.file());

    outcome::Failed c = failure(7, "AssertionError: assert 1 == 2");
    // Source line, operands and operator produce the left/right diff with a caret under the
    // differing right value.
    c.source_line = "assert 1 == 2";
    c.left = "1";
    c.right = "2";
    c.op = "==";
    TestItem p = item("test_p", "2");
    // Parameter values are printed as "name = value" inside the error block.
    p.param_values = {{"n", "2"}};
    reporter::ParallelContext context{{"tests/test_m.py::test_q"}, 2};

    reporter->test_completed(item("test_a"), outcome::Passed{}, nullptr, 1.0);
    reporter->test_completed(item("test_b"), outcome::Passed{{4}}, nullptr, 1.0);
    reporter->test_completed(item("test_c"), c, nullptr, 1.0);
    EXPECT_EQ(out.text(), "collected 8 items\n\n");  // nothing while tests run
    reporter->test_completed(item("test_d"), outcome::Skipped{"later"}, nullptr, 1.0);
    reporter->test_completed(p, error(20, "RuntimeError: boom"), &context, 1.0);
    reporter->test_completed(item("test_r"), failure(3, "AssertionError"), nullptr, 1.0);
    // The retry's Flaky removes test_r's earlier failure block and takes back its failed count.
    reporter->test_completed(item("test_r"), outcome::Flaky{"passed on retry 1 of 1"}, nullptr, 1.0);
    reporter->test_completed(item("test_t"), outcome::Timeout{"Test exceeded timeout of 2s"}, nullptr, 1.0);
    reporter->test_completed(item("test_w"), outcome::Warned{"UserWarning: careful", {}}, nullptr, 1.0);
    EXPECT_EQ(reporter->finish({}, false, ReporterSession{}), std::optional<ExitCode>{ExitCode::TestsFailed});

    const std::string line = rule(false);
    // Progress is one character per completion: test_b's message-less assertion gives '·' and the
    // Warned test '.'. The parametrized error is headed "2 - test_p", and its worker line follows
    // its block. The timeout is listed under ERROR. The summary counts 1 failed, because the flaky
    // retry took test_r's failure back.
    EXPECT_EQ(out.text(),
              "collected 8 items\n\n"
              ".·FsEFfT.\n" +
                  failures_heading() +
                  "FAILED  tests/test_m.py::test_c\n"
                  "      ┌ tests/test_m.py:7\n"
                  "      │\n"
                  "      │  assert 1 == 2\n"
                  "      │\n"
                  "      │  - left:  1\n"
                  "      │  + right: 2\n"
                  "      │           ^\n"
                  "      │\n"
                  "      └ AssertionError: assert 1 == 2\n"
                  "\n"
                  "2 - test_p\n"
                  "      ┌ tests/test_m.py:20\n"
                  "      │\n"
                  "      │  n = 2\n"
                  "      │\n"
                  "      └ RuntimeError: boom\n"
                  "\n"
                  "  worker #2 | concurrent: tests/test_m.py::test_q\n"
                  "ERROR   tests/test_m.py::test_t\n"
                  "      └ Test exceeded timeout of 2s\n"
                  "\n"
                  "\n" +
                  line + "\n  1 failed · 1 error · 1 timeout · 2 passed · 1 skipped · 1 warning · 1 flaky\n" + line +
                  "\n"
                  "  tip   1 assertions without messages  (--tips to expand)\n"
                  "  warn  1 warning  (--warnings to expand)\n" +
                  line + "\n");
}

TEST(CiReporter, LineTracebackStyle) {
    ReporterOpts opts;
    opts.tb = config::TbStyle::Line;
    CapturedOutput out;
    // Built directly rather than through make_reporter, so no collected line is printed before the
    // progress.
    CiReporter reporter(opts, out.file());
    reporter::ParallelContext context{{}, 1};
    reporter.test_completed(item("test_c"), failure(12, "assert 1 == 2"), nullptr, 1.0);
    reporter.test_completed(item("test_e", "x"), error(3, "boom"), &context, 1.0);
    reporter.test_completed(item("test_t"), outcome::Timeout{"slow"}, nullptr, 1.0);
    reporter.test_completed(item("test_x"), outcome::XPassed{true}, nullptr, 1.0);
    RunStats stats;
    stats.failed = 1;
    // The summary is built from the stats passed to finish (only failed = 1), not from the four
    // recorded outcomes.
    EXPECT_EQ(reporter.finish({}, false, stats), std::optional<ExitCode>{ExitCode::TestsFailed});
    const std::string line = rule(false);
    // Line style puts each entry on one line: label, node id, ":line", message. The error's worker
    // context follows on the same line, and a timeout shows ":0". The strict XPassed appears only
    // as 'X' in the progress.
    EXPECT_EQ(out.text(),
              "FETX\n" + failures_heading() +
                  "FAILED  tests/test_m.py::test_c   :12   assert 1 == 2\n"
                  "ERROR   tests/test_m.py::test_e[x]   :3   boom  worker #1 | concurrent: (none)\n"
                  "TIMEOUT tests/test_m.py::test_t   :0   slow\n"
                  "\n" +
                  line + "\n  1 failed\n" + line + "\n");
}

TEST(CiReporter, NoTracebackStyleKeepsOnlyTheProgress) {
    ReporterOpts opts;
    opts.tb = config::TbStyle::No;
    CapturedOutput out;
    CiReporter reporter(opts, out.file());
    reporter.test_completed(item("test_c"), failure(12, "assert 1 == 2"), nullptr, 1.0);
    reporter.test_completed(item("test_t"), outcome::Timeout{"slow"}, nullptr, 1.0);
    reporter.finish({}, false, RunStats{});
    EXPECT_EQ(out.text().find("FAILURES"), std::string::npos);
    // With no traceback style only the progress line and a blank line come before the summary.
    EXPECT_TRUE(out.text().starts_with("FT\n\n"));
}

// A Flaky removes only the block whose node id matches exactly, including the bracketed
// parametrized id.
TEST(CiReporter, FlakyRetryTakesBackOnlyItsOwnTest) {
    ReporterOpts opts;
    opts.tb = config::TbStyle::Line;
    CapturedOutput out;
    CiReporter reporter(opts, out.file());
    // test_a's node id is a prefix of test_ab's: only test_a's block may go.
    reporter.test_completed(item("test_a"), failure(1, "a"), nullptr, 1.0);
    reporter.test_completed(item("test_ab"), failure(2, "ab"), nullptr, 1.0);
    reporter.test_completed(item("test_p", "1"), failure(3, "p"), nullptr, 1.0);
    reporter.test_completed(item("test_a"), outcome::Flaky{"passed on retry 1 of 1"}, nullptr, 1.0);
    reporter.test_completed(item("test_p", "1"), outcome::Flaky{"passed on retry 1 of 1"}, nullptr, 1.0);
    reporter.finish({}, false, RunStats{});
    std::string text = out.text();
    EXPECT_TRUE(text.starts_with("FFFff\n" + failures_heading() + "FAILED  tests/test_m.py::test_ab   :2   ab\n\n"))
        << text;
    EXPECT_EQ(text.find("test_a "), std::string::npos);
    EXPECT_EQ(text.find("test_p"), std::string::npos);
}

// In colour, a parametrized header shows the param id in bold red, then " · ", then the dim
// function name. The error heading is bold magenta and the rule after FAILURES is dim.
TEST(CiReporter, ParametrizedHeaderAndColour) {
    ReporterOpts opts;
    opts.color = true;
    CapturedOutput out;
    CiReporter reporter(opts, out.file());
    reporter.test_completed(item("test_p", "a-1"), failure(0, ""), nullptr, 1.0);
    reporter.test_completed(item("test_e"), error(0, ""), nullptr, 1.0);
    reporter.finish({}, false, RunStats{});
    std::string text = out.text();
    EXPECT_NE(text.find("\x1b[1;31ma-1\x1b[0m · \x1b[2mtest_p\x1b[0m\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\x1b[1;35mERROR   tests/test_m.py::test_e\x1b[0m\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nFAILURES \x1b[2m═"), std::string::npos) << text;
}

// finish prints the strict section, then the collection errors, then the summary. No progress line
// appears when no test completed. Collection errors win over stopped-early for the exit status.
TEST(CiReporter, ClosingSectionsInOrder) {
    ReporterOpts opts;
    opts.strict_suite_violations = {"marker 'slow' has no description"};
    CapturedOutput out;
    CiReporter reporter(opts, out.file());
    std::vector<CollectError> errors{{collect_error::Message{"bad module"}}};
    RunStats stats;
    stats.strict_violations = 1;
    EXPECT_EQ(reporter.finish(errors, true, stats), std::optional<ExitCode>{ExitCode::CollectionErrors});
    const std::string line = rule(false);
    EXPECT_EQ(out.text(),
              "\nSTRICT " + rule(WIDTH - 7, false) +
                  "\n  marker 'slow' has no description\n"
                  "\nCOLLECTION ERRORS\n" +
                  line + "\nbad module\n\n" + line + "\n  1 collection error\n" + line + "\n");
}

// Quiet: no progress characters; -qq: one line per failure, whatever the traceback style.
TEST(CiReporter, QuietLeavesOutProgressAndShortensFailures) {
    // Neither quiet level prints the collected line or the progress line. Quiet keeps full blocks,
    // where a message's second line continues under └ with a │ prefix. OneLine prints "FAIL" or
    // "TIME", the id with :line, and only the first line of the message, whatever the traceback
    // style.
    struct Case {
        Quietness quietness;
        config::TbStyle tb;
        std::string expected_failures;
    };
    const std::string blocks =
        "FAILED  tests/test_m.py::test_c\n"
        "      ┌ tests/test_m.py:12\n"
        "      │\n"
        "      └ AssertionError: one\n"
        "      │  two\n"
        "\n"
        "ERROR   tests/test_m.py::test_t\n"
        "      └ slow\n"
        "\n";
    const std::string lines =
        " FAIL   tests/test_m.py::test_c:12  AssertionError: one\n"
        " TIME   tests/test_m.py::test_t  slow\n";
    const Case cases[] = {
        {Quietness::Quiet, config::TbStyle::Detail, blocks},
        {Quietness::OneLine, config::TbStyle::Detail, lines},
        {Quietness::OneLine, config::TbStyle::Line, lines},
    };
    for (const Case& c : cases) {
        ReporterOpts opts;
        opts.quietness = c.quietness;
        opts.tb = c.tb;
        opts.total = 3;
        CapturedOutput out;
        auto reporter = make_reporter(opts, false, {}, out.file());
        reporter->test_completed(item("test_a"), outcome::Passed{{4}}, nullptr, 1.0);
        reporter->test_completed(item("test_c"), failure(12, "AssertionError: one\ntwo"), nullptr, 1.0);
        reporter->test_completed(item("test_t"), outcome::Timeout{"slow"}, nullptr, 1.0);
        reporter->set_fixture_cache_stats(3, 1, {});  // neither the cache line nor the tip is shown
        reporter->finish({}, false, ReporterSession{});
        const std::string line = rule(false);
        EXPECT_EQ(out.text(),
                  failures_heading() + c.expected_failures + "\n" + line + "\n  1 failed · 1 timeout · 1 passed\n" +
                      line + "\n");
    }
}

// Passed with message-less assertion lines shows '·', but Warned shows '.' even when it carries
// such lines.
TEST(ProgressChar, OnePerOutcome) {
    EXPECT_EQ(progress_char(outcome::Passed{}), ".");
    EXPECT_EQ(progress_char(outcome::Passed{{1}}), "·");
    EXPECT_EQ(progress_char(outcome::Warned{"w", {1}}), ".");
    EXPECT_EQ(progress_char(outcome::Failed{}), "F");
    EXPECT_EQ(progress_char(outcome::Error{}), "E");
    EXPECT_EQ(progress_char(outcome::Skipped{}), "s");
    EXPECT_EQ(progress_char(outcome::XFailed{}), "x");
    EXPECT_EQ(progress_char(outcome::XPassed{true}), "X");
    EXPECT_EQ(progress_char(outcome::Timeout{}), "T");
    EXPECT_EQ(progress_char(outcome::Flaky{}), "f");
}

TEST(ParallelContext, ContextLine) {
    // Up to three concurrent ids are listed, and "(none)" is printed when there are none.
    EXPECT_EQ((reporter::ParallelContext{{}, 1}.fmt_line(false)), "  worker #1 | concurrent: (none)");
    EXPECT_EQ((reporter::ParallelContext{{"a", "b", "c"}, 2}.fmt_line(false)), "  worker #2 | concurrent: a, b, c");
    // Five ids show three, followed by "(+2 more)".
    EXPECT_EQ((reporter::ParallelContext{{"a", "b", "c", "d", "e"}, 3}.fmt_line(false)),
              "  worker #3 | concurrent: a, b, c (+2 more)");
    // With three ids listed, the third field is what the "more" count shows.
    EXPECT_EQ((reporter::ParallelContext{{"a", "b", "c"}, 3, 29996}.fmt_line(false)),
              "  worker #3 | concurrent: a, b, c (+29996 more)");
    // In colour the whole line is wrapped in dim and reset escapes.
    EXPECT_EQ((reporter::ParallelContext{{}, 1}.fmt_line(true)), "\x1b[2m  worker #1 | concurrent: (none)\x1b[0m");
}

}  // namespace
}  // namespace velmora::reporter
