/*
 * Unit tests that pin the exact text fmt_diagnostic_block renders for failed and errored outcomes,
 * and the hint suggest_fix picks from a message. Small builders supply an error holding only a
 * message, an item with or without parameter values, and a failed comparison with source, operands
 * and two frames carrying locals. Each test passes a traceback style plus two flags, show-locals
 * then colour, and compares the whole string. The expected strings give the block's order:
 * location header, parameters, source with locals, left/right diff, field diffs, trace, hint, then
 * the closing message line.
 */
#include <gtest/gtest.h>

#include <string>

#include "reporter/format/diagnostic.h"
#include "reporter/format/suggestions.h"

namespace velmora::reporter::format {
namespace {

// Only the message is set, so file, line and frames stay default and the rendered block has no
// header or trace.
outcome::Error error_message(std::string message) {
    outcome::Error e;
    e.message = std::move(message);
    return e;
}

// No parameter id is given, so no parameter line or its spacer appears in the output.
TestItem plain_item() { return TestItem::make("tests/test_a.py", "test_x", std::nullopt); }

// The values render in this order as "n = 1, s = 'a'", joined by comma and space.
TestItem param_item() {
    TestItem item = TestItem::make("tests/test_a.py", "test_x", "1-a");
    item.param_values = {{"n", "1"}, {"s", "'a'"}};
    return item;
}

// The first frame shares file and line with the failure, so the expected output shows its locals
// under the source line, not in the trace. The helper frame is the only trace entry.
outcome::Failed failed_comparison() {
    outcome::Failed f;
    f.message = "AssertionError: assert 'abc' == 'abd'";
    f.file = "tests/test_a.py";
    f.lineno = 12;
    f.source_line = "assert x == 'abd'";
    f.left = "'abc'";
    f.right = "'abd'";
    f.op = "==";
    f.frames = {
        Frame{"tests/test_a.py", "test_x", "assert x == 'abd'", {{"x", "'abc'"}}, 12},
        Frame{"tests/helpers.py", "check", "return y", {{"y", "1"}, {"z", "[2]"}}, 3},
    };
    return f;
}

// The caret marks the first differing character. The value after "+ right: " starts 11 columns
// past the bar, and 'abc' vs 'abd' first differ at index 3, so the caret sits at column 14 past
// the bar.
TEST(DiagnosticBlock, FailedComparisonWithEverySection) {
    std::string expected =
        "      ┌ tests/test_a.py:12\n"
        "      │\n"
        "      │  n = 1, s = 'a'\n"
        "      │\n"
        "      │  assert x == 'abd'\n"
        "      │    x = 'abc'\n"
        "      │\n"
        "      │  - left:  'abc'\n"
        "      │  + right: 'abd'\n"
        "      │              ^\n"
        "      │\n"
        "      │  trace\n"
        "      │    tests/helpers.py:3 in check\n"
        "      │      return y\n"
        "      │        y = 1\n"
        "      │        z = [2]\n"
        "      │\n"
        "      └ AssertionError: assert 'abc' == 'abd'\n";
    EXPECT_EQ(fmt_diagnostic_block(param_item(), failed_comparison(), config::TbStyle::Detail, true, false), expected);
}

// With show-locals off, the locals under the source line and under the trace frame both disappear,
// and the plain item drops the parameter line.
TEST(DiagnosticBlock, LocalsAreShownOnlyWhenAsked) {
    std::string expected =
        "      ┌ tests/test_a.py:12\n"
        "      │\n"
        "      │  assert x == 'abd'\n"
        "      │\n"
        "      │  - left:  'abc'\n"
        "      │  + right: 'abd'\n"
        "      │              ^\n"
        "      │\n"
        "      │  trace\n"
        "      │    tests/helpers.py:3 in check\n"
        "      │      return y\n"
        "      │\n"
        "      └ AssertionError: assert 'abc' == 'abd'\n";
    EXPECT_EQ(fmt_diagnostic_block(plain_item(), failed_comparison(), config::TbStyle::Detail, false, false), expected);
}

// Only Detail draws a block, and even then passed, timeout, skipped and xpassed outcomes yield an
// empty string.
TEST(DiagnosticBlock, OtherTracebackStylesShowNothing) {
    for (config::TbStyle tb : {config::TbStyle::Line, config::TbStyle::No}) {
        EXPECT_EQ(fmt_diagnostic_block(plain_item(), failed_comparison(), tb, true, false), "");
        EXPECT_EQ(fmt_diagnostic_block(plain_item(), error_message("boom"), tb, true, false), "");
    }
    for (TestOutcome other : {TestOutcome{outcome::Passed{}}, TestOutcome{outcome::Timeout{"too slow"}},
                              TestOutcome{outcome::Skipped{"no"}}, TestOutcome{outcome::XPassed{true}}}) {
        EXPECT_EQ(fmt_diagnostic_block(plain_item(), other, config::TbStyle::Detail, true, false), "");
    }
}

// With no file, the header is omitted. Multi-line operands give a per-line diff where unchanged
// lines are indented by two spaces. The message is split on both CRLF and LF, and the trailing
// newline adds no empty line. Later message lines follow the closing line with a bar prefix.
TEST(DiagnosticBlock, MultiLineDiffAndMessage) {
    outcome::Failed f;
    f.message = "AssertionError\r\nsecond line\n";
    f.left = "'a\\nb'\nc\nd";
    f.right = "'a\\nb'\nC\nd";
    f.op = "==";
    std::string expected =
        "      │    'a\\nb'\n"
        "      │  - c\n"
        "      │  + C\n"
        "      │    d\n"
        "      │\n"
        "      └ AssertionError\n"
        "      │  second line\n";
    EXPECT_EQ(fmt_diagnostic_block(plain_item(), f, config::TbStyle::Detail, false, false), expected);
}

// Field diffs come after the comparison with an extra spacer line. Names are padded to the longest
// name plus two: "label" is 5 long, so "y" gets six trailing spaces. An empty message leaves a
// bare closing glyph.
TEST(DiagnosticBlock, FieldDiffsFollowTheComparison) {
    outcome::Failed f;
    f.file = "t.py";
    f.lineno = 4;
    f.left = "Point(x=1, y=2)";
    f.right = "Point(x=1, y=3)";
    f.op = "==";
    f.field_diffs = {{"y", "2", "3"}, {"label", "'a'", "'b'"}};
    std::string expected =
        "      ┌ t.py:4\n"
        "      │\n"
        "      │  - left:  Point(x=1, y=2)\n"
        "      │  + right: Point(x=1, y=3)\n"
        "      │                        ^\n"
        "      │\n"
        "      │\n"
        "      │  field diffs (Point):\n"
        "      │    y      2 != 3\n"
        "      │    label  'a' != 'b'\n"
        "      └\n";
    EXPECT_EQ(fmt_diagnostic_block(plain_item(), f, config::TbStyle::Detail, false, false), expected);

    f.op = "!=";  // field diffs only explain an equality
    EXPECT_EQ(fmt_diagnostic_block(plain_item(), f, config::TbStyle::Detail, false, false),
              "      ┌ t.py:4\n"
              "      │\n"
              "      │  - left:  Point(x=1, y=2)\n"
              "      │  + right: Point(x=1, y=3)\n"
              "      │\n"
              "      └\n");
}

// A non-empty op with an empty right side shows only a "left:" line, even when left is empty. No
// op shows "value:". No op and both sides empty shows nothing. Equal sides also suppress the
// comparison.
TEST(DiagnosticBlock, OneSidedAndValueOnlyAssertions) {
    struct Case {
        std::string left, right, op, expected;
    };
    const Case cases[] = {
        {"None", "", "is not", "      │  left:  None\n      │\n      └ m\n"},
        {"", "", "==", "      │  left:  \n      │\n      └ m\n"},
        {"[]", "", "", "      │  value: []\n      │\n      └ m\n"},
        {"", "", "", "      └ m\n"},
        // Equal sides: no diff lines and no spacer.
        {"obj", "obj", "is", "      └ m\n"},
    };
    // The op is streamed on failure to tell the cases apart.
    for (const Case& c : cases) {
        outcome::Failed f;
        f.message = "m";
        f.left = c.left;
        f.right = c.right;
        f.op = c.op;
        EXPECT_EQ(fmt_diagnostic_block(plain_item(), f, config::TbStyle::Detail, false, false), c.expected) << c.op;
    }
}

TEST(DiagnosticBlock, ErrorWithFramesAndLocals) {
    outcome::Error e;
    e.message = "ZeroDivisionError: division by zero";
    e.file = "tests/test_b.py";
    e.lineno = 9;
    e.source_line = "return a / b";
    e.frames = {
        Frame{"tests/test_b.py", "test_div", "divide(1, 0)", {{"a", "1"}}, 5},
        Frame{"tests/test_b.py", "divide", "return a / b", {{"a", "1"}, {"b", "0"}}, 9},
        Frame{"<string>", "f", "", {}, 1},
    };
    std::string expected =
        "      ┌ tests/test_b.py:9\n"
        "      │\n"
        "      │  return a / b\n"
        "      │    a = 1\n"
        "      │    b = 0\n"
        "      │\n"
        "      │  trace\n"
        "      │    tests/test_b.py:5 in test_div\n"
        "      │      divide(1, 0)\n"
        "      │        a = 1\n"
        "      │\n"
        "      │    <string>:1 in f\n"
        "      │\n"
        "      └ ZeroDivisionError: division by zero\n";
    EXPECT_EQ(fmt_diagnostic_block(plain_item(), e, config::TbStyle::Detail, true, false), expected);
}

// Without a file, only the message line is drawn. Clearing the message leaves the glyph with no
// trailing space.
TEST(DiagnosticBlock, BareErrorIsOneLine) {
    outcome::Error e;
    e.message = "Worker subprocess exited unexpectedly";
    EXPECT_EQ(fmt_diagnostic_block(plain_item(), e, config::TbStyle::Detail, true, false),
              "      └ Worker subprocess exited unexpectedly\n");
    e.message.clear();
    EXPECT_EQ(fmt_diagnostic_block(plain_item(), e, config::TbStyle::Detail, true, false), "      └\n");
}

// With colour on, the glyphs and message are each wrapped in a dim escape sequence and the
// location in a dim cyan one, each followed by its own reset.
TEST(DiagnosticBlock, ColourStylesEveryPiece) {
    outcome::Error e;
    e.message = "boom";
    e.file = "t.py";
    e.lineno = 2;
    EXPECT_EQ(fmt_diagnostic_block(plain_item(), e, config::TbStyle::Detail, false, true),
              "      \x1b[2m┌\x1b[0m \x1b[2;36mt.py:2\x1b[0m\n"
              "      \x1b[2m│\x1b[0m\n"
              "      \x1b[2m└\x1b[0m \x1b[2mboom\x1b[0m\n");
}

// The hint from suggest_fix goes above the message with a spacer line, even for an error with no
// location.
TEST(DiagnosticBlock, HintSitsAboveTheMessage) {
    outcome::Error e;
    e.message = "LookupError: fixture 'db' not found";
    EXPECT_EQ(fmt_diagnostic_block(plain_item(), e, config::TbStyle::Detail, false, false),
              "      │  hint: Check that the fixture name matches a `@fixtures.fixture` definition and that the "
              "parameter is annotated with `Fixture[T]`.\n"
              "      │\n"
              "      └ LookupError: fixture 'db' not found\n");
}

// Matching works on substrings and is case-sensitive. The same messages must give the same hint
// whether carried by Failed or by Error.
TEST(SuggestFix, KnownCauses) {
    const std::string await_hint =
        "The test is async but a fixture returned a non-awaitable value. Mark the fixture as `async def` or make the "
        "test synchronous.";
    const std::string shared_hint =
        "Shared fixtures are frozen to prevent cross-test mutation. Use `shared=False` for a mutable per-test copy.";
    const std::string missing_hint =
        "Check that the fixture name matches a `@fixtures.fixture` definition and that the parameter is annotated "
        "with `Fixture[T]`.";
    struct Case {
        std::string message;
        std::optional<std::string> hint;
    };
    const Case cases[] = {
        {"TypeError: object int can't be used in 'await' expression", await_hint},
        {"TypeError: 'int' object cannot be used in 'await' expression", await_hint},
        {"SharedFixtureMutationError: frozen", shared_hint},
        {"cannot modify shared fixture 'cfg'", shared_hint},
        // The first matching rule wins.
        {"shared fixture not found", shared_hint},
        {"fixture 'x' not found", missing_hint},
        {"Fixture 'x' not found", std::nullopt},  // case-sensitive
        {"fixture 'x' failed", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        outcome::Failed f;
        f.message = c.message;
        EXPECT_EQ(suggest_fix(f), c.hint) << c.message;
        // Wrapping the message in an Error must not change the chosen hint.
        EXPECT_EQ(suggest_fix(error_message(c.message)), c.hint) << c.message;
    }
    // A Timeout outcome yields no hint for this message.
    EXPECT_EQ(suggest_fix(outcome::Timeout{"fixture not found"}), std::nullopt);
}

}  // namespace
}  // namespace velmora::reporter::format
