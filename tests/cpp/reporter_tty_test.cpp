/*
 * Tests the terminal reporter from its smallest pieces up to whole runs: outcome labels, name
 * cutting, display width, single result lines, the running-tests message and grouped parametrized
 * lines, then the progress bar, then TtyReporter itself. Progress bar tests write into in-memory
 * streams and compare the exact bytes: carriage returns, blank erasures and redraws. Reporter
 * tests build a TtyReporter over two captured streams and feed it test_started and test_completed
 * calls. They then call finish and check what reached each stream and which exit code came back.
 * The helpers item and failure give every test the same file path, so expected text can spell it
 * out.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "reporter/format/test_line.h"
#include "reporter/format/text.h"
#include "reporter/progress_bar.h"
#include "reporter/tty.h"
#include "reporter/width.h"
#include "support/pb_writer.h"
#include "types/text_width.h"

namespace velmora::reporter {
namespace {

using namespace format;

// Builds a TestItem in the fixed file "tests/test_m.py". Without a param_id the item is not
// parametrized; with one, lines show it as "name[ id ]".
TestItem item(std::string fn_name, std::optional<std::string> param_id = std::nullopt) {
    return TestItem::make("tests/test_m.py", std::move(fn_name), std::move(param_id));
}

// Builds a Failed outcome in the same file. Its lineno and message come back in the failure box as
// "┌ tests/test_m.py:lineno" and "└ message".
outcome::Failed failure(std::uint64_t lineno, std::string message) {
    outcome::Failed f;
    f.file = "tests/test_m.py";
    f.lineno = lineno;
    f.message = std::move(message);
    return f;
}

// --- line pieces -----------------------------------------------------------------------------

TEST(OutcomeLabel, FiveColumnsStyledByOutcome) {
    // Each case holds one outcome and its label without and with colour.
    struct Case {
        TestOutcome outcome;
        const char* plain;
        const char* colored;
    };
    // Every label except a pass is padded to five columns, so "FAIL " carries a trailing space and
    // a pass gives an empty label. XPassed{true}, which the one-line quiet output calls strict, is
    // bold red; XPassed{false} is yellow.
    const Case cases[] = {
        {outcome::Passed{}, "", ""},
        {outcome::Failed{}, "FAIL ", "\x1b[1;31mFAIL \x1b[0m"},
        {outcome::Error{}, "ERROR", "\x1b[1;35mERROR\x1b[0m"},
        {outcome::Skipped{}, "SKIP ", "\x1b[1;33mSKIP \x1b[0m"},
        {outcome::Warned{}, "WARN ", "\x1b[33mWARN \x1b[0m"},
        {outcome::XFailed{}, "XFAIL", "\x1b[2mXFAIL\x1b[0m"},
        {outcome::XPassed{false}, "XPASS", "\x1b[33mXPASS\x1b[0m"},
        {outcome::XPassed{true}, "XPASS", "\x1b[1;31mXPASS\x1b[0m"},
        {outcome::Timeout{}, "TIME ", "\x1b[93mTIME \x1b[0m"},
        {outcome::Flaky{}, "FLAKY", "\x1b[33mFLAKY\x1b[0m"},
    };
    // Both forms are checked for each outcome, so colour only wraps the same five columns in
    // escape codes.
    for (const Case& c : cases) {
        EXPECT_EQ(outcome_label(c.outcome, false), c.plain);
        EXPECT_EQ(outcome_label(c.outcome, true), c.colored);
    }
}

TEST(TruncateName, CutsOnCharacterBoundariesToFitTheColumn) {
    // With max 70 the 80-character name keeps 67 characters and gains "..." for 70 in all.
    const std::string eighty(80, 'a');
    struct Case {
        std::string name;
        std::size_t max;
        std::string expected;
    };
    // The budget is max minus three for the ellipsis. For "test_ééé" at max 9 the budget is 6
    // bytes, but byte 6 is the second byte of the first "é", so the cut steps back to 5. At max 10
    // the budget of 7 ends on a boundary and keeps one "é". With max 2 or 0 only "..." is left,
    // which is wider than max.
    const Case cases[] = {
        {eighty, 70, std::string(67, 'a') + "..."},
        {eighty, 80, eighty},
        {"test_short", 30, "test_short"},
        {"test_abcdef", 10, "test_ab..."},
        // "é" is two bytes: a cut inside it steps back to the character's start.
        {"test_ééé", 9, "test_..."},
        {"test_ééé", 10, "test_é..."},
        {"test_x", 2, "..."},
        {"test_x", 0, "..."},
    };
    // The name and max are streamed with any failure, so the failing row can be found.
    for (const Case& c : cases) EXPECT_EQ(truncate_name(c.name, c.max), c.expected) << c.name << " " << c.max;
}

// Escape sequences count zero columns, CJK characters two each, and combining or nonspacing marks
// zero.
TEST(DisplayWidth, IgnoresEscapesAndCountsWideCharacters) {
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("\x1b[1;31mabc\x1b[0m"), 3u);
    EXPECT_EQ(display_width("日本"), 4u);
    EXPECT_EQ(display_width("e\xCC\x81"), 1u);  // e + combining acute
    EXPECT_EQ(display_width("⣾ ✓ ·"), 5u);
    EXPECT_EQ(display_width("\u231A"), 2u);  // WATCH, as wide as in query diagnostics
    EXPECT_EQ(display_width("\u0915\u0941"), 1u);  // a Devanagari vowel sign is a nonspacing mark
    // Each of "日本語" is two columns wide; a third character would make 6 columns, past the limit of
    // 5, so it is dropped rather than split.
    EXPECT_EQ(truncate_to_width("日本語", 5), "日本");
    EXPECT_EQ(truncate_to_width("abc", 5), "abc");
    // pad_to pads to a visible width and ignores escape codes, so two spaces bring "ab" to 4. It
    // never shortens text already wider than the target.
    EXPECT_EQ(pad_to("\x1b[36mab\x1b[0m", 4), "\x1b[36mab\x1b[0m  ");
    EXPECT_EQ(pad_to("日本", 5), "日本 ");
    EXPECT_EQ(pad_to("abcdef", 3), "abcdef");
}

// Layout: a space, a five-column label (a pass draws "✓" or "·" there), two spaces, the name
// padded to the column (30 here), one space, then the duration or the reason.
TEST(FormatTestLine, EveryOutcomeWithoutColour) {
    // Consecutive repeated warnings merge into one, while a later repeat stays. The lines one,
    // one, two, one print as "one, two, one".
    outcome::Warned warned{"UserWarning: one\nUserWarning: one\nDeprecationWarning: two\nUserWarning: one", {}};
    struct Case {
        TestItem item;
        TestOutcome outcome;
        const char* expected;
    };
    // 1.25 ms prints with one decimal as "1.2ms". Skip and xfail reasons take the duration's
    // place. A pass carrying a value draws "·" instead of "✓". In the last case 27 'n' plus "..."
    // fill the 30 columns, and "[ p ]" follows beyond them.
    const Case cases[] = {
        {item("test_a"), outcome::Passed{}, " ✓      test_a                         1.2ms"},
        {item("test_a"), outcome::Passed{{3}}, " ·      test_a                         1.2ms"},
        // A pass shows no parameter id.
        {item("test_p", "1-2"), outcome::Passed{}, " ✓      test_p                         1.2ms"},
        {item("test_a"), failure(3, "boom"), " FAIL   test_a                         1.2ms"},
        {item("test_p", "x"), failure(3, "boom"), " FAIL   test_p[ x ]                    1.2ms"},
        {item("test_a"), outcome::Error{}, " ERROR  test_a                         1.2ms"},
        {item("test_a"), outcome::Skipped{"not today"}, " SKIP   test_a                         not today"},
        {item("test_p", "y"), outcome::XFailed{"bug 12"}, " XFAIL  test_p[ y ]                    bug 12"},
        {item("test_a"), warned,
         " WARN   test_a                         1.2ms  UserWarning: one, DeprecationWarning: two, UserWarning: one"},
        {item("test_a"), outcome::XPassed{true}, " XPASS  test_a                         1.2ms"},
        {item("test_a"), outcome::Timeout{"slow"}, " TIME   test_a                         1.2ms"},
        {item("test_a"), outcome::Flaky{"passed on retry 1 of 2"}, " FLAKY  test_a                         1.2ms"},
        // A name wider than the column is cut; a parameter may push the line past the column.
        {item(std::string(40, 'n'), "p"), failure(1, ""), " FAIL   nnnnnnnnnnnnnnnnnnnnnnnnnnn...[ p ] 1.2ms"},
    };
    // Every case uses a 30-column name width, no colour and 1.25 ms.
    for (const Case& c : cases) EXPECT_EQ(format_test_line(30, false, c.item, c.outcome, 1.25), c.expected);
}

// Padding is measured on visible text, so each expected line has the same columns as its plain
// form. At width 12, "test_p[ 1 ]" is 11 columns, so one pad space plus the separator gives the
// two spaces before the duration. A passing line is dimmed from the name to the end.
TEST(FormatTestLine, ColourDoesNotShiftTheColumns) {
    EXPECT_EQ(format_test_line(10, true, item("test_a"), outcome::Passed{}, 2.0),
              " \x1b[2;32m✓    \x1b[0m  \x1b[2mtest_a     2.0ms\x1b[0m");
    EXPECT_EQ(format_test_line(10, true, item("test_a"), outcome::Passed{{1}}, 2.0),
              " \x1b[2m·    \x1b[0m  \x1b[2mtest_a     2.0ms\x1b[0m");
    EXPECT_EQ(format_test_line(12, true, item("test_p", "1"), failure(1, ""), 2.0),
              " \x1b[1;31mFAIL \x1b[0m  \x1b[36mtest_p\x1b[0m[ \x1b[1;37m1\x1b[0m ]  \x1b[2m2.0ms\x1b[0m");
    EXPECT_EQ(format_test_line(8, true, item("test_a"), outcome::Skipped{"why"}, 2.0),
              " \x1b[1;33mSKIP \x1b[0m  test_a   \x1b[2mwhy\x1b[0m");
    EXPECT_EQ(format_test_line(8, true, item("test_a"), outcome::Warned{"w", {}}, 2.0),
              " \x1b[33mWARN \x1b[0m  test_a   \x1b[2m2.0ms\x1b[0m  \x1b[33mw\x1b[0m");
}

// Duplicate names are kept. Past three names the rest become a count: five names show three and
// "+2 more". An empty list gives an empty string.
TEST(RunningMessage, FirstThreeNamesThenACount) {
    using V = std::vector<std::string>;
    EXPECT_EQ(running_message(V{}), "");
    EXPECT_EQ(running_message(V{"a"}), "a");
    EXPECT_EQ(running_message(V{"a", "b", "a"}), "a, b, a");
    EXPECT_EQ(running_message(V{"a", "b", "c", "d", "e"}), "a, b, c, +2 more");
}

// --- grouped parametrized display ------------------------------------------------------------

TEST(FormatGroup, AllFineIsOneLine) {
    // When every case passes or skips, the group collapses to one line. Durations are summed (1.0
    // + 0.5 = 1.5ms) and the case count follows, singular for one case.
    ReporterOpts opts;
    ParametrizeBuffer group;
    group.fn_name = "test_p";
    group.push(item("test_p", "1"), outcome::Passed{}, 1.0);
    group.push(item("test_p", "2"), outcome::Skipped{"no"}, 0.5);
    EXPECT_EQ(format_group(group, opts), " ✓      test_p                         1.5ms  (2 cases)");
    ParametrizeBuffer one;
    one.fn_name = "test_q";
    one.push(item("test_q", "1"), outcome::Passed{}, 1.0);
    opts.color = true;
    EXPECT_EQ(format_group(one, opts),
              " \x1b[2;32m✓    \x1b[0m  \x1b[2mtest_q                         1.0ms  (1 case)\x1b[0m");
}

// A group with a bad case gets a header with counts and the summed 4.0ms (1 + 2 + 0 + 1). Then
// each failing or strict-xpassed case is listed on its own, the failure with its box. The skipped
// case 3 is not listed.
TEST(FormatGroup, FailureListsCountsThenEachBadCase) {
    ReporterOpts opts;
    ParametrizeBuffer group;
    group.fn_name = "test_p";
    group.push(item("test_p", "1"), outcome::Passed{}, 1.0);
    group.push(item("test_p", "2"), failure(9, "AssertionError: no"), 2.0);
    group.push(item("test_p", "3"), outcome::Skipped{}, 0.0);
    group.push(item("test_p", "4"), outcome::XPassed{true}, 1.0);
    EXPECT_EQ(format_group(group, opts),
              " FAIL   test_p                         1 passed  3 failed   4.0ms\n"
              "\n"
              "       test_p[ 2 ]\n"
              "      ┌ tests/test_m.py:9\n"
              "      │\n"
              "      └ AssertionError: no\n"
              "\n"
              "       test_p[ 4 ]");
}

// --- progress bar ----------------------------------------------------------------------------

TEST(RenderBar, TemplateWithAndWithoutColour) {
    // The position is right-aligned over the length as "  3/10", with two spaces on each side of
    // the spinner. Without colour no spinner is drawn. A width of 0 leaves the message uncut.
    BarState state;
    state.pos = 3;
    state.len = 10;
    state.message = "test_a, test_b";
    EXPECT_EQ(render_bar(state, 0), "  3/10  test_a, test_b");
    state.color = true;
    state.frame = 2;
    EXPECT_EQ(render_bar(state, 0), "  3/10  \x1b[36m⣯\x1b[0m  test_a, test_b");
    // Frame 11 is 11 mod 8 = 3, so this frame is the one after frame 2's "⣯".
    state.frame = 8 + 3;  // wraps around the eight frames
    EXPECT_EQ(render_bar(state, 0), "  3/10  \x1b[36m⣟\x1b[0m  test_a, test_b");
    // A finished bar keeps the colour codes but draws an empty spinner.
    state.finished = true;
    EXPECT_EQ(render_bar(state, 0), "  3/10  \x1b[36m\x1b[0m  test_a, test_b");
}

// The output stays one column narrower than the terminal. At width 20 the 8-column prefix leaves
// 11 columns, exactly "test_alpha,".
TEST(RenderBar, MessageIsCutToStayNarrowerThanTheTerminal) {
    BarState state;
    state.pos = 3;
    state.len = 10;
    state.message = "test_alpha, test_beta";
    EXPECT_EQ(render_bar(state, 20), "  3/10  test_alpha,");  // 19 columns
    state.message = "日本語のテスト";
    // At width 16, 7 columns are left: three wide characters fill 6, and a fourth would need 8.
    EXPECT_EQ(render_bar(state, 16), "  3/10  日本語");  // a wide character is never split
    state.color = true;
    state.message = "test_alpha";
    // With colour the spinner and its two spaces bring the prefix to 11 columns, leaving 4 for
    // "test". At width 5 the prefix is kept whole and the message is dropped.
    EXPECT_EQ(render_bar(state, 16), "  3/10  \x1b[36m⣾\x1b[0m  test");
    EXPECT_EQ(render_bar(state, 5), "  3/10  \x1b[36m⣾\x1b[0m  ");
}

// A bar drawn into memory (as if the stream were a terminal), with lines printed above it on the
// same stream, shows the exact bytes a terminal would receive.
TEST(ProgressBar, ErasesPrintsAndRedrawsInOneStream) {
    // The fourth constructor argument true makes the bar draw into memory as it would on a
    // terminal. The second argument false keeps the spinner out.
    CapturedOutput screen;
    {
        ProgressBar bar(2, false, screen.file(), true);
        bar.print_above(screen.file(), "first line");
        bar.inc(1);
        bar.println("a log line");
        bar.inc(1);  // the last step is always drawn
        bar.finish_and_clear();
        bar.print_above(screen.file(), "after the bar");
        bar.println("late log line");
    }
    // Construction draws the bar. Each printed line first erases the 7-column bar with spaces
    // between carriage returns, writes the line, then redraws. The first inc is not drawn on its
    // own; the redraw after "a log line" shows it. After finish_and_clear, lines go out with no
    // erase or redraw.
    EXPECT_EQ(screen.text(),
              "\r  0/2  "
              "\r       \r"
              "first line\n"
              "\r  0/2  "
              "\r       \r"
              "a log line\n"
              "\r  1/2  "
              "\r  2/2  "
              "\r       \r"
              "after the bar\n"
              "late log line\n");
}

// The fourth argument false hides the bar. The bar stream still receives println lines,
// print_above writes only to the stream it is given, and the state still tracks position and
// message.
TEST(ProgressBar, HiddenBarDrawsNothingButKeepsTheLines) {
    CapturedOutput out;
    CapturedOutput bar_stream;
    ProgressBar bar(5, true, bar_stream.file(), false);
    bar.enable_steady_tick(std::chrono::milliseconds(1));
    bar.set_message("test_a");
    bar.inc(5);
    bar.print_above(out.file(), "result");
    bar.println("log");
    bar.finish_and_clear();
    EXPECT_EQ(out.text(), "result\n");
    EXPECT_EQ(bar_stream.text(), "log\n");
    EXPECT_EQ(bar.state().pos, 5u);
    EXPECT_EQ(bar.state().message, "test_a");
}

// Without a steady tick, set_message and inc change only the state. The next redraw, here after
// "x", shows them.
TEST(ProgressBar, UpdatesWaitForTheNextDrawAndShorterLinesCoverLongerOnes) {
    CapturedOutput screen;
    ProgressBar bar(2, false, screen.file(), true);
    bar.set_message("test_long_name");
    bar.inc(1);
    EXPECT_EQ(screen.text(), "\r  0/2  ");  // no timer: nothing drawn yet
    bar.print_above(screen.file(), "x");
    bar.advance(1, "t");
    bar.finish_and_clear();
    // The final step "t" is padded with 13 spaces to cover the 22-column line before it. The clear
    // then blanks only the 8 columns of "  2/2  t", since the padding is already blank.
    EXPECT_EQ(screen.text(),
              "\r  0/2  "
              "\r       \r"
              "x\n"
              "\r  1/2  test_long_name"
              "\r  2/2  t             "
              "\r        \r");  // the padding is blank already
}

// The second argument true brings the coloured spinner. A 1 ms tick advances the frame on its own.
TEST(ProgressBar, TimerAdvancesTheSpinnerUntilFinished) {
    CapturedFile screen;
    ProgressBar bar(1, true, screen.file(), true);
    bar.enable_steady_tick(std::chrono::milliseconds(1));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The wait stops at frame 3 or after ten seconds, so a stalled timer fails the test instead of
    // hanging it.
    while (bar.state().frame < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bar.finish_and_clear();
    std::size_t frame = bar.state().frame;
    EXPECT_GE(frame, 3u);
    std::string text = screen.text();
    EXPECT_NE(text.find("\r  0/1  \x1b[36m⣷\x1b[0m  "), std::string::npos);
    EXPECT_NE(text.find("\r  0/1  \x1b[36m⣯\x1b[0m  "), std::string::npos);
    // After finish_and_clear, 20 ms with no new frame and no new bytes shows that the timer no
    // longer fires.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(bar.state().frame, frame);  // the timer is stopped
    EXPECT_EQ(screen.text(), text);
}

// The timer is a signal to the thread that enabled it: the spinner turns while that thread is
// busy elsewhere (as it is while a test runs), and the process gains no thread for it.
TEST(ProgressBar, TimerTicksWithoutAThreadWhileTheThreadIsBusy) {
    // Each entry under /proc/self/task is one thread of this process, so counting them gives the
    // thread count.
    auto threads = [] {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            (void)entry;
            ++count;
        }
        return count;
    };
    std::size_t before = threads();
    CapturedFile screen;
    ProgressBar bar(1, true, screen.file(), true);
    bar.enable_steady_tick(std::chrono::milliseconds(1));
    // Enabling the tick must not add a thread.
    EXPECT_EQ(threads(), before);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    // The volatile counter keeps the busy loop from being optimised away. The thread never sleeps,
    // so only an interrupting signal can draw frames in this time.
    volatile std::uint64_t spin = 0;
    while (std::chrono::steady_clock::now() < until) spin = spin + 1;  // busy, as a test would be
    std::string busy = screen.text();
    std::size_t frames_drawn = 0;
    // Counts how many distinct spinner frames, each wrapped in its colour codes, appear in the
    // captured bytes. At least three show that the tick kept firing while the thread was busy.
    for (std::size_t i = 0; i < kSpinnerTicks; ++i) {
        frames_drawn += busy.find(fmt::format("\x1b[36m{}\x1b[0m", kSpinnerFrames[i])) != std::string::npos;
    }
    EXPECT_GE(frames_drawn, 3u);
    bar.set_message("test_late");  // drawn by the next tick
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for the late message with a ten-second bound; only a later tick can draw it.
    while (screen.text().find("test_late") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bar.finish_and_clear();
    EXPECT_NE(screen.text().find("  test_late"), std::string::npos);
}

// Log lines from several threads, results from the reporter's thread and the timer's redraws:
// every line reaches the stream whole, on a line of its own.
TEST(ProgressBar, ConcurrentLinesNeverTear) {
    CapturedFile screen;
    constexpr int kThreads = 4;
    constexpr int kLines = 100;
    {
        // 100 steps, four threads each writing 100 log lines, and the main thread writing 100
        // results and updating the bar, all while a 1 ms tick redraws.
        ProgressBar bar(kLines, true, screen.file(), true);
        bar.enable_steady_tick(std::chrono::milliseconds(1));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&bar, t] {
                for (int i = 0; i < kLines; ++i) bar.println("log-" + std::to_string(t) + "-" + std::to_string(i));
            });
        }
        for (int i = 0; i < kLines; ++i) {
            bar.print_above(screen.file(), "result-" + std::to_string(i));
            bar.inc(1);
            bar.set_message("test_" + std::to_string(i));
        }
        for (auto& thread : threads) thread.join();
        bar.finish_and_clear();
    }
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) expected.insert("log-" + std::to_string(t) + "-" + std::to_string(i));
    }
    for (int i = 0; i < kLines; ++i) expected.insert("result-" + std::to_string(i));

    // Between two line breaks: bar redraws and erasures (each starting with a carriage
    // return), then one printed line; what follows the last carriage return is that line.
    std::set<std::string> seen;
    std::string text = screen.text();
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        std::string segment = text.substr(start, end - start);
        std::size_t cr = segment.rfind('\r');
        EXPECT_TRUE(seen.insert(cr == std::string::npos ? segment : segment.substr(cr + 1)).second);
        start = end + 1;
    }
    EXPECT_EQ(seen, expected);
}

// --- terminal reporter -----------------------------------------------------------------------

// A reporter whose bar stream is memory: not a terminal, so the bar stays hidden and the
// reporter's own output is exactly what lands on `out`.
struct HiddenTty {
    // Members are destroyed in reverse order of declaration, so the reporter goes before the two
    // streams it writes to.
    CapturedOutput out;
    CapturedOutput bar_stream;
    std::unique_ptr<TtyReporter> reporter;
    // Results and the summary go to out; log lines written through the bar go to bar_stream.
    explicit HiddenTty(ReporterOpts opts) {
        reporter = std::make_unique<TtyReporter>(std::move(opts), out.file(), bar_stream.file());
    }
};

// A normal run with eleven results covering a group, retries, a timeout and several outcomes.
// Everything is held back until finish.
TEST(TtyReporter, NormalVerbosityKeepsFailuresForTheEnd) {
    ReporterOpts opts;
    opts.total = 11;
    opts.function_count = 8;
    HiddenTty tty(opts);
    TtyReporter& r = *tty.reporter;

    // The concurrent list and the number 2 show up as "worker #2 | concurrent: ..." under a
    // failure that is printed on its own.
    reporter::ParallelContext context{{"tests/test_m.py::test_q"}, 2};
    TestItem p1 = item("test_p", "1");
    TestItem p2 = item("test_p", "2");
    // param_values are printed inside the failure box as "n = 2".
    p2.param_values = {{"n", "2"}};
    outcome::Timeout timeout{"Test exceeded timeout of 2s"};

    r.test_started(item("test_a"));
    r.test_completed(item("test_a"), outcome::Passed{}, nullptr, 1.0);
    r.test_completed(item("test_b"), failure(7, "AssertionError: b"), &context, 2.0);
    r.test_completed(p1, outcome::Passed{}, nullptr, 1.0);
    r.test_completed(p2, failure(12, "AssertionError: p"), &context, 3.0);  // grouped: context dropped
    r.test_completed(item("test_s"), outcome::Skipped{"later"}, nullptr, 0.0);
    r.test_completed(item("test_r"), failure(3, "AssertionError: r"), nullptr, 1.0);
    r.test_completed(item("test_t"), timeout, nullptr, 2000.0);
    r.test_completed(item("test_x"), outcome::XPassed{true}, nullptr, 1.0);
    // A Flaky result for test_r removes its earlier failure, so test_r never appears at the end.
    r.test_completed(item("test_r"), outcome::Flaky{"passed on retry 1 of 1"}, nullptr, 1.5);
    r.test_completed(item("test_w"), outcome::Warned{"careful", {}}, nullptr, 1.0);
    r.test_completed(item("test_z"), outcome::Passed{}, nullptr, 1.0);
    EXPECT_EQ(tty.out.text(), "collected 11 items from 8 functions\n\n");  // nothing while tests run
    // Each completion advances the bar, eleven in all; test_started does not.
    EXPECT_EQ(r.bar().state().pos, 11u);

    RunStats stats;
    stats.failed = 2;
    stats.timeouts = 1;
    stats.passed = 3;
    // The summary counts come from the stats passed in, not from the results fed above. With
    // failures present, finish returns TestsFailed.
    EXPECT_EQ(r.finish({}, false, stats), std::optional<ExitCode>{ExitCode::TestsFailed});
    const std::string line = rule(false);
    // Held failures print in arrival order. A timeout shows only its message line, the strict
    // xpass shows one line, and passes, skips, warnings and the flaky retry are left out. A blank
    // line and the summary between two rules follow.
    EXPECT_EQ(tty.out.text(),
              "collected 11 items from 8 functions\n\n"
              " FAIL   test_b                         2.0ms\n"
              "  worker #2 | concurrent: tests/test_m.py::test_q\n"
              "      ┌ tests/test_m.py:7\n"
              "      │\n"
              "      └ AssertionError: b\n"
              " FAIL   test_p[ 2 ]                    3.0ms\n"
              "      ┌ tests/test_m.py:12\n"
              "      │\n"
              "      │  n = 2\n"
              "      │\n"
              "      └ AssertionError: p\n"
              " TIME   test_t                         2000.0ms\n"
              "      └ Test exceeded timeout of 2s\n"
              " XPASS  test_x                         1.0ms\n"
              "\n" +
                  line + "\n  2 failed · 1 timeout · 3 passed\n" + line + "\n");
    EXPECT_EQ(tty.bar_stream.text(), "");
}

// At Detailed verbosity every result prints as it arrives, failures with their box. The name
// column here is 10 wide.
TEST(TtyReporter, VerbosePrintsEveryResultAsItArrives) {
    ReporterOpts opts;
    opts.total = 3;
    opts.verbosity = config::Verbosity::Detailed;
    opts.name_width = 10;
    HiddenTty tty(opts);
    TtyReporter& r = *tty.reporter;
    reporter::ParallelContext context{{}, 1};
    r.test_completed(item("test_a"), outcome::Passed{}, nullptr, 1.0);
    r.test_completed(item("test_p", "1"), failure(4, "AssertionError: p"), &context, 2.0);
    // Without a function_count the header has no "from N functions".
    EXPECT_EQ(tty.out.text(),
              "collected 3 items\n\n"
              " ✓      test_a     1.0ms\n"
              " FAIL   test_p[ 1 ] 2.0ms\n"
              "      ┌ tests/test_m.py:4\n"
              "      │\n"
              "      └ AssertionError: p\n");
    r.test_completed(item("test_s"), outcome::Skipped{"no"}, nullptr, 0.0);
    r.finish({}, false, RunStats{});
    // Shown as it arrived, so not repeated at the end.
    std::string text = tty.out.text();
    // find and rfind agree only when the text occurs once, so the failure is not repeated in the
    // closing section.
    EXPECT_EQ(text.find("test_p[ 1 ]"), text.rfind("test_p[ 1 ]"));
    EXPECT_NE(text.find(" SKIP   test_s     no\n"), std::string::npos) << text;
}

// Failures come out in arrival order: a pending group is handed over when another function's
// result arrives, parametrized or not.
TEST(TtyReporter, GroupsAreDispatchedWhenTheFunctionChanges) {
    ReporterOpts opts;
    // With tb set to No, failures print only their one-line header, which keeps the order easy to
    // read.
    opts.tb = config::TbStyle::No;
    HiddenTty tty(opts);
    TtyReporter& r = *tty.reporter;
    r.test_completed(item("test_p", "1"), failure(1, ""), nullptr, 1.0);
    r.test_completed(item("test_q", "1"), failure(1, ""), nullptr, 1.0);
    r.test_completed(item("test_q", "2"), outcome::XPassed{true}, nullptr, 1.0);
    r.test_completed(item("test_b"), failure(1, ""), nullptr, 1.0);
    r.test_completed(item("test_p", "2"), failure(1, ""), nullptr, 1.0);
    r.finish({}, false, RunStats{});
    std::string text = tty.out.text();
    // The search for "\n\n" starts at 20 to skip the blank line after "collected 0 items". The cut
    // keeps only the failure lines.
    EXPECT_EQ(text.substr(0, text.find("\n\n", 20)),
              "collected 0 items\n\n"
              " FAIL   test_p[ 1 ]                    1.0ms\n"
              " FAIL   test_q[ 1 ]                    1.0ms\n"
              " XPASS  test_q[ 2 ]                    1.0ms\n"
              " FAIL   test_b                         1.0ms\n"
              " FAIL   test_p[ 2 ]                    1.0ms");
}

// A retry that passes replaces the failing attempt still held in the pending group. The other
// failing case of the same group stays.
TEST(TtyReporter, FlakyRetryOfAGroupedCaseIsNotAFailure) {
    ReporterOpts opts;
    HiddenTty tty(opts);
    TtyReporter& r = *tty.reporter;
    // The failing attempt is still in the pending group when its retry passes.
    r.test_completed(item("test_p", "1"), outcome::Passed{}, nullptr, 1.0);
    r.test_completed(item("test_p", "2"), failure(3, "AssertionError"), nullptr, 1.0);
    r.test_completed(item("test_p", "2"), outcome::Flaky{"passed on retry 1 of 1"}, nullptr, 1.0);
    r.test_completed(item("test_p", "3"), failure(3, "AssertionError: three"), nullptr, 1.0);
    r.finish({}, false, RunStats{});
    std::string text = tty.out.text();
    EXPECT_EQ(text.find("test_p[ 2 ]"), std::string::npos) << text;
    EXPECT_NE(text.find(" FAIL   test_p[ 3 ]"), std::string::npos) << text;
}

TEST(TtyReporter, AllPassingPrintsNothingPerTest) {
    ReporterOpts opts;
    opts.total = 2;
    HiddenTty tty(opts);
    tty.reporter->test_started(item("test_a"));
    tty.reporter->test_completed(item("test_a"), outcome::Passed{}, nullptr, 1.0);
    tty.reporter->test_completed(item("test_p", "1"), outcome::Passed{}, nullptr, 1.0);
    RunStats stats;
    stats.passed = 2;
    EXPECT_EQ(tty.reporter->finish({}, false, stats), std::optional<ExitCode>{ExitCode::Success});
    const std::string line = rule(false);
    // With no bad results, the header's blank line is followed by one more before the summary.
    // finish returns Success.
    EXPECT_EQ(tty.out.text(), "collected 2 items\n\n\n" + line + "\n  2 passed\n" + line + "\n");
}

TEST(TtyReporter, RunningListFollowsStartsAndCompletions) {
    HiddenTty tty(ReporterOpts{});
    TtyReporter& r = *tty.reporter;
    // Starts are kept in order, duplicates included.
    for (const char* name : {"test_a", "test_b", "test_a", "test_c", "test_d"}) r.test_started(item(name));
    EXPECT_EQ(running_message(r.running()), "test_a, test_b, test_a, +2 more");
    // Completing a name removes only its first running occurrence, so the later "test_a" stays
    // listed.
    r.test_completed(item("test_a"), outcome::Passed{}, nullptr, 1.0);  // the first of the two goes
    EXPECT_EQ(running_message(r.running()), "test_b, test_a, test_c, +1 more");
    // A completion for a name that never started still advances the bar, giving position 2.
    r.test_completed(item("test_zz"), outcome::Passed{}, nullptr, 1.0);  // never started: nothing to remove
    EXPECT_EQ(running_message(r.running()), "test_b, test_a, test_c, +1 more");
    EXPECT_EQ(r.bar().state().pos, 2u);
}

TEST(TtyReporter, LogLinesGoThroughTheBarUntilFinish) {
    HiddenTty tty(ReporterOpts{});
    // While the reporter is active, events written through PbWriter land on the bar stream as
    // whole lines.
    support::PbWriter::write_event("while running");
    EXPECT_EQ(tty.bar_stream.text(), "while running\n");
    tty.reporter->finish({}, false, RunStats{});
    // After finish the same call writes to stderr, and the bar stream receives nothing more.
    testing::internal::CaptureStderr();
    support::PbWriter::write_event("after finish");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "after finish\n");
    EXPECT_EQ(tty.bar_stream.text(), "while running\n");
}

// Quiet: no "collected" line and no bar, the failures at the end (in full, or one line each at
// -qq), then the summary without the fixture cache line and the tips.
TEST(TtyReporter, QuietShowsOnlyFailuresAndSummary) {
    // Each case sets a quietness level and the failure text expected at that level.
    struct Case {
        Quietness quietness;
        std::string expected_failures;
    };
    const Case cases[] = {
        {Quietness::Quiet,
         " FAIL   test_b                         2.0ms\n"
         "  worker #2 | concurrent: tests/test_m.py::test_q\n"
         "      ┌ tests/test_m.py:7\n"
         "      │\n"
         "      └ AssertionError: b\n"
         " FAIL   test_p[ 2 ]                    3.0ms\n"
         "      ┌ tests/test_m.py:12\n"
         "      │\n"
         "      └ AssertionError: p\n"
         " XPASS  test_x                         1.0ms\n"},
        {Quietness::OneLine,
         " FAIL   tests/test_m.py::test_b:7  AssertionError: b\n"
         " FAIL   tests/test_m.py::test_p[2]:12  AssertionError: p\n"
         " XPASS  tests/test_m.py::test_x  passed although marked xfail (strict)\n"},
    };
    for (const Case& c : cases) {
        ReporterOpts opts;
        opts.total = 5;
        opts.quietness = c.quietness;
        HiddenTty tty(opts);
        TtyReporter& r = *tty.reporter;
        reporter::ParallelContext context{{"tests/test_m.py::test_q"}, 2};
        // A pass carrying a value still prints nothing at either quiet level.
        r.test_completed(item("test_a"), outcome::Passed{{3}}, nullptr, 1.0);
        r.test_completed(item("test_b"), failure(7, "AssertionError: b"), &context, 2.0);
        r.test_completed(item("test_p", "1"), outcome::Passed{}, nullptr, 1.0);
        r.test_completed(item("test_p", "2"), failure(12, "AssertionError: p"), nullptr, 3.0);
        r.test_completed(item("test_x"), outcome::XPassed{true}, nullptr, 1.0);
        EXPECT_EQ(tty.out.text(), "");
        // The session sets cache hits and a tip, and neither may appear in the quiet output.
        ReporterSession session;
        session.failed = 2;
        session.passed = 2;
        session.cache_hits = 4;
        session.tips.push_back({"tests/test_m.py", 3});
        r.finish({}, false, session);
        const std::string line = rule(false);
        // The same two-rule summary follows the failures at both levels.
        EXPECT_EQ(tty.out.text(), c.expected_failures + "\n" + line + "\n  2 failed · 2 passed\n" + line + "\n");
    }
}

TEST(TtyReporter, QuietKeepsTheBarHiddenEvenOnATerminal) {
    // Opens a pseudo-terminal and its slave side, so the bar stream is a real terminal. Visibility
    // then depends only on quietness.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::FILE* terminal = std::fopen(ptsname(master), "w");
    ASSERT_NE(terminal, nullptr);
    CapturedOutput out;
    for (Quietness quietness : {Quietness::Off, Quietness::Quiet, Quietness::OneLine}) {
        ReporterOpts opts;
        opts.quietness = quietness;
        TtyReporter reporter(opts, out.file(), terminal);
        // The bar is visible only with quietness off, even though the stream is a terminal.
        EXPECT_EQ(reporter.bar().visible(), quietness == Quietness::Off);
        reporter.finish({}, false, RunStats{});
    }
    std::fclose(terminal);
    close(master);
}

TEST(TtyReporter, ClosingSectionsAndStatus) {
    ReporterOpts opts;
    // A strict suite violation adds a STRICT section to the closing output.
    opts.strict_suite_violations = {"marker 'slow' has no description"};
    HiddenTty tty(opts);
    std::vector<CollectError> errors{{collect_error::Message{"bad module"}}};
    // With a collection error and empty stats, finish returns CollectionErrors.
    EXPECT_EQ(tty.reporter->finish(errors, false, RunStats{}), std::optional<ExitCode>{ExitCode::CollectionErrors});
    std::string text = tty.out.text();
    // Order of the closing output: STRICT, then COLLECTION ERRORS, then the summary's error count.
    EXPECT_LT(text.find("STRICT"), text.find("COLLECTION ERRORS"));
    EXPECT_LT(text.find("COLLECTION ERRORS"), text.find("1 collection error"));
}

}  // namespace
}  // namespace velmora::reporter
