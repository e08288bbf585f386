/*
 * Tests the pieces that make up the closing output. These are the terminal width and its rule
 * lines, the one-line counter summary, the "collected" line, the collection error and strict
 * sections, the exit status chosen by print_summary_section, and the slowest tests, fixtures,
 * cache, tip and warning blocks. Each case either compares a returned string or captures what a
 * print function writes, using exact expected text. Colour is off except where the test checks
 * ANSI escape codes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "captured_output.h"
#include "reporter/format/summary.h"
#include "reporter/print.h"
#include "reporter/width.h"

namespace velmora::reporter {
namespace {

// A rule spanning WIDTH without colour, which frames most expected outputs here.
std::string plain_rule() { return rule(false); }

TEST(Width, IsCappedAndHasAFallback) {
    // WIDTH stays between 1 and 100. When stdout is not a terminal it falls back to 80.
    EXPECT_GE(WIDTH, 1u);
    EXPECT_LE(WIDTH, 100u);
    if (!isatty(1)) {
        EXPECT_EQ(WIDTH, 80u);
    }
    // rule(n, colour) repeats ═ n times, and with colour wraps the run in dim (2) and reset
    // escapes.
    EXPECT_EQ(rule(3, false), "═══");
    EXPECT_EQ(rule(2, true), "\x1b[2m══\x1b[0m");
}

// Nonzero counters are listed in a fixed order (failed, errors, xpassed, timeouts, passed,
// skipped, xfailed, warnings, flaky, collection errors) and joined by " · ". Only error, timeout,
// warning and collection error change between singular and plural. All zeros with no collection
// errors gives "no tests ran".
TEST(FmtSummary, PartsForEachCounter) {
    struct Case {
        RunStats stats;
        std::size_t collection_errors;
        std::string parts;
    };
    // Builds a RunStats and lets a lambda set some counters, so each case stays a single
    // expression.
    auto stats = [](auto fill) {
        RunStats s;
        fill(s);
        return s;
    };
    const Case cases[] = {
        {RunStats{}, 0, "no tests ran"},
        {stats([](RunStats& s) { s.passed = 5; }), 0, "5 passed"},
        {stats([](RunStats& s) {
             s.failed = 2;
             s.errors = 1;
             s.xpassed = 1;
             s.timeouts = 2;
             s.passed = 1;
             s.skipped = 3;
             s.xfailed = 1;
             s.warned = 1;
             s.flaky = 2;
         }),
         2,
         "2 failed · 1 error · 1 xpassed · 2 timeouts · 1 passed · 3 skipped · 1 xfailed · 1 warning · 2 flaky · "
         "2 collection errors"},
        {stats([](RunStats& s) {
             s.failed = 1;
             s.errors = 2;
             s.timeouts = 1;
             s.warned = 2;
         }),
         1, "1 failed · 2 errors · 1 timeout · 2 warnings · 1 collection error"},
        {RunStats{}, 1, "1 collection error"},
    };
    for (const Case& c : cases) {
        // The parts line is indented two spaces and framed by a rule above and below.
        EXPECT_EQ(format::fmt_summary(c.stats, c.collection_errors, false),
                  plain_rule() + "\n  " + c.parts + "\n" + plain_rule());
    }
}

// With colour, xpassed is shown yellow (33). Once strict_xpassed is nonzero the same "1 xpassed"
// turns bold red (1;31).
TEST(FmtSummary, StrictXpassIsAFailureColour) {
    RunStats s;
    s.xpassed = 1;
    EXPECT_NE(format::fmt_summary(s, 0, true).find("\x1b[33m1 xpassed\x1b[0m"), std::string::npos);
    s.strict_xpassed = 1;
    EXPECT_NE(format::fmt_summary(s, 0, true).find("\x1b[1;31m1 xpassed\x1b[0m"), std::string::npos);
}

// "from N function(s)" appears only when functions is nonzero and differs from total. "(N async)"
// appears only when async is nonzero. Every form ends with a blank line.
TEST(PrintCollected, ShortAndLongForms) {
    struct Case {
        std::uint64_t total, functions, async;
        const char* expected;
    };
    const Case cases[] = {
        {5, 5, 0, "collected 5 items\n\n"},
        {5, 2, 1, "collected 5 items from 2 functions (1 async)\n\n"},
        {1, 1, 0, "collected 1 item\n\n"},
        {0, 0, 0, "collected 0 items\n\n"},
        {3, 1, 0, "collected 3 items from 1 function\n\n"},
        {3, 0, 3, "collected 3 items (3 async)\n\n"},
    };
    for (const Case& c : cases) {
        CapturedOutput out;
        print_collected(out.file(), c.total, c.functions, c.async);
        EXPECT_EQ(out.text(), c.expected);
    }
}

// Errors follow a heading and a rule and are separated by a blank line. A File error names its
// path before its text. An empty list prints nothing at all.
TEST(PrintCollectErrors, HeadingAndBlankLineBetweenErrors) {
    std::vector<CollectError> errors{
        {collect_error::File{"tests/test_a.py", "SyntaxError: bad"}},
        {collect_error::Message{"no tests"}},
    };
    CapturedOutput out;
    print_collect_errors(out.file(), errors, false);
    EXPECT_EQ(out.text(),
              "\nCOLLECTION ERRORS\n" + plain_rule() +
                  "\ncollection error in tests/test_a.py:\nSyntaxError: bad\n\nno tests\n");
    CapturedOutput none;
    print_collect_errors(none.file(), {}, false);
    EXPECT_EQ(none.text(), "");
}

// Nothing is printed without violations. The heading pads "STRICT " (7 characters) with WIDTH - 7
// rule characters, and each violation is indented by two spaces.
TEST(PrintStrictSuiteSection, HeadingSpansTheWidth) {
    ReporterOpts opts;
    CapturedOutput empty;
    print_strict_suite_section(empty.file(), opts);
    EXPECT_EQ(empty.text(), "");

    opts.strict_suite_violations = {"marker 'slow' has no description", "x"};
    CapturedOutput out;
    print_strict_suite_section(out.file(), opts);
    EXPECT_EQ(out.text(), "\nSTRICT " + rule(WIDTH - 7, false) + "\n  marker 'slow' has no description\n  x\n");
}

// From the cases: collection errors beat stopped-early, which beats the failure counters. Only
// failed, errors, strict_xpassed, timeouts and strict_violations give TestsFailed. A non-strict
// xpassed, warned, flaky or skipped count still succeeds.
TEST(SummarySection, ExitStatusRules) {
    struct Case {
        // Member pointer to the single counter that a case sets to 1. nullptr leaves every counter
        // at zero.
        std::uint64_t RunStats::*counter;
        std::size_t collection_errors;
        bool stopped_early;
        ExitCode expected;
    };
    const Case cases[] = {
        {nullptr, 0, false, ExitCode::Success},
        {&RunStats::passed, 0, false, ExitCode::Success},
        {&RunStats::warned, 0, false, ExitCode::Success},
        {&RunStats::flaky, 0, false, ExitCode::Success},
        {&RunStats::xpassed, 0, false, ExitCode::Success},
        {&RunStats::skipped, 0, false, ExitCode::Success},
        {&RunStats::failed, 0, false, ExitCode::TestsFailed},
        {&RunStats::errors, 0, false, ExitCode::TestsFailed},
        {&RunStats::strict_xpassed, 0, false, ExitCode::TestsFailed},
        {&RunStats::timeouts, 0, false, ExitCode::TestsFailed},
        {&RunStats::strict_violations, 0, false, ExitCode::TestsFailed},
        {&RunStats::failed, 0, true, ExitCode::StoppedEarly},
        {nullptr, 0, true, ExitCode::StoppedEarly},
        {&RunStats::failed, 1, true, ExitCode::CollectionErrors},
        {nullptr, 2, false, ExitCode::CollectionErrors},
    };
    for (const Case& c : cases) {
        RunStats stats;
        if (c.counter != nullptr) stats.*c.counter = 1;
        // The requested number of copies of one message error.
        std::vector<CollectError> errors(c.collection_errors, CollectError{collect_error::Message{"e"}});
        CapturedOutput out;
        EXPECT_EQ(print_summary_section(out.file(), stats, ReporterOpts{}, errors, c.stopped_early), c.expected);
    }
}

// durations = 2 keeps the two slowest tests, in descending order and right-aligned with two
// decimals. Fixtures rank by setup plus teardown: tmp 30.00, then db 10.00 + 5.25 = 15.25, and cfg
// (0.5) is dropped. The cache line shows 3/(3+1) = 75%. Per-fixture rows use truncated
// percentages, 2/3 giving 66% and 0/0 giving 0%.
TEST(SummarySection, SlowestTestsFixturesAndCache) {
    RunStats stats;
    stats.passed = 3;
    stats.record_timing(NodeId("t.py::a"), 1.5);
    stats.record_timing(NodeId("t.py::b"), 1234.567);
    stats.record_timing(NodeId("t.py::c"), 20.0);
    // Fields are name, setup ms, setup count, teardown ms and teardown count. The teardown part is
    // printed only when its count is nonzero.
    stats.fixture_timings = {{"db", 10.0, 2, 5.25, 2}, {"tmp", 30.0, 3, 0.0, 0}, {"cfg", 0.5, 1, 0.0, 0}};
    stats.cache_hits = 3;
    stats.cache_misses = 1;
    // Fields are name, hits and misses, so big has 2 hits out of 3 lookups.
    stats.fixture_cache = {{"small", 1, 0}, {"big", 2, 1}, {"unused", 0, 0}};

    ReporterOpts opts;
    opts.durations = 2;
    // Detailed verbosity is what adds the per-fixture cache rows under the total.
    opts.verbosity = config::Verbosity::Detailed;
    CapturedOutput out;
    EXPECT_EQ(print_summary_section(out.file(), stats, opts, {}, false), ExitCode::Success);
    EXPECT_EQ(out.text(),
              std::string("\n") + plain_rule() + "\n  3 passed\n" + plain_rule() +
                  "\n"
                  "\nslowest 2 tests\n"
                  "   1234.57ms  t.py::b\n"
                  "     20.00ms  t.py::c\n"
                  "\nslowest 2 fixtures\n"
                  "     30.00ms  tmp — setup 30.00ms (3)\n"
                  "     15.25ms  db — setup 10.00ms (2) + teardown 5.25ms (2)\n"
                  "\nshared fixture cache: 3/4 hits (75%)\n"
                  "    big            2/3 (66%)\n"
                  "    small          1/1 (100%)\n"
                  "    unused         0/0 (0%)\n");
}

// With durations = 10 but only three timings, the heading says 3. There is no fixture block when
// none were recorded, and 1/(1+2) truncates to 33%. Default verbosity hides the per-fixture rows.
TEST(SummarySection, HeadingCountsWhatIsShownAndBreakdownNeedsVerbosity) {
    RunStats stats;
    stats.passed = 3;
    for (const char* id : {"a", "b", "c"}) stats.record_timing(NodeId(id), 1.0);
    stats.cache_hits = 1;
    stats.cache_misses = 2;
    stats.fixture_cache = {{"f", 1, 2}};
    ReporterOpts opts;
    opts.durations = 10;
    CapturedOutput out;
    print_summary_section(out.file(), stats, opts, {}, false);
    std::string text = out.text();
    EXPECT_NE(text.find("\nslowest 3 tests\n"), std::string::npos);
    EXPECT_EQ(text.find("fixtures"), std::string::npos);
    EXPECT_NE(text.find("\nshared fixture cache: 1/3 hits (33%)\n"), std::string::npos);
    EXPECT_EQ(text.find("    f "), std::string::npos);

    // durations = 0 removes the slowest-tests block entirely.
    opts.durations = 0;
    CapturedOutput none;
    print_summary_section(none.file(), stats, opts, {}, false);
    EXPECT_EQ(none.text().find("slowest"), std::string::npos);
}

// Collapsed, the tips and warnings each take one line with a count and the flag that expands them.
// Expanded, tips list file:line and each warning is boxed, one box line per line of its message.
// Either way the block ends with a rule.
TEST(SummarySection, TipsAndWarningsBlocksEndWithARule) {
    RunStats stats;
    stats.warned = 1;
    stats.warnings = {{"test_w", "DeprecationWarning: old\nuse new"}};
    stats.tips = {{"tests/test_a.py", 3}, {"tests/test_a.py", 9}};
    ReporterOpts opts;
    CapturedOutput collapsed;
    EXPECT_EQ(print_summary_section(collapsed.file(), stats, opts, {}, false), ExitCode::Success);
    EXPECT_EQ(collapsed.text(),
              std::string("\n") + plain_rule() + "\n  1 warning\n" + plain_rule() +
                  "\n"
                  "  tip   2 assertions without messages  (--tips to expand)\n"
                  "  warn  1 warning  (--warnings to expand)\n" +
                  plain_rule() + "\n");

    opts.expand_tips = true;
    opts.expand_warnings = true;
    CapturedOutput expanded;
    print_summary_section(expanded.file(), stats, opts, {}, false);
    EXPECT_EQ(expanded.text(),
              std::string("\n") + plain_rule() + "\n  1 warning\n" + plain_rule() +
                  "\n"
                  "  tip   2 assertions without messages:\n"
                  "        tests/test_a.py:3\n"
                  "        tests/test_a.py:9\n"
                  "  warn  1 warnings:\n"
                  "        ┌─ test_w\n"
                  "        │  DeprecationWarning: old\n"
                  "        │  use new\n"
                  "        └─\n" +
                  plain_rule() + "\n");
}

// The second argument switches between the collapsed and expanded forms. Empty lists give an empty
// string for both blocks. In colour the label and message are yellow, and the box characters and
// test name are dim.
TEST(WarningBlock, PluralAndColour) {
    std::vector<Warning> two{{"a", "x"}, {"b", "y"}};
    EXPECT_EQ(format::fmt_warning_block(two, false, false), "  warn  2 warnings  (--warnings to expand)\n");
    EXPECT_EQ(format::fmt_warning_block({}, true, false), "");
    EXPECT_EQ(format::fmt_tip_block({}, true, false), "");
    std::vector<Warning> one{{"a", "x"}};
    EXPECT_EQ(format::fmt_warning_block(one, true, true),
              "  \x1b[33mwarn\x1b[0m  1 warnings:\n"
              "        \x1b[2m┌─\x1b[0m \x1b[2ma\x1b[0m\n"
              "        \x1b[2m│\x1b[0m  \x1b[33mx\x1b[0m\n"
              "        \x1b[2m└─\x1b[0m\n");
}

}  // namespace
}  // namespace velmora::reporter
