/*
 * Tests the reporter's diff formatting. The line diff `diff_lines` is checked against hand-written
 * scripts, and on random and large inputs it is checked against a dynamic-programming LCS oracle,
 * so any valid script with the right number of equal lines counts as minimal. The tests then cover
 * `split_lines` and `fmt_diff`, which picks a form for the two sides: nothing, a one-line form
 * with a caret, an element-by-element diff of pretty-printed collections, or a line diff of
 * multi-line text. They also cover the collection recogniser, the pretty printer and the
 * field-diff table.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "reporter/format/diff.h"
#include "reporter/format/line_diff.h"
#include "reporter/format/text.h"

namespace velmora::reporter::format {
namespace {

// --- line diff -------------------------------------------------------------------------------

using Lines = std::vector<std::string_view>;

// Longest common subsequence length by dynamic programming: the oracle for minimality.
std::size_t lcs_length(const Lines& a, const Lines& b) {
    // table[i][j] is the LCS length of the first i lines of a and the first j lines of b. Row 0
    // and column 0 stay zero because an empty prefix shares nothing. Example: a = {"a","b"}, b =
    // {"b"} gives table[2][1] = 1.
    std::vector<std::vector<std::size_t>> table(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // A matching pair extends the diagonal by one; otherwise the best of dropping the last
            // line of either side is kept.
            table[i][j] = a[i - 1] == b[j - 1] ? table[i - 1][j - 1] + 1 : std::max(table[i - 1][j], table[i][j - 1]);
        }
    }
    return table[a.size()][b.size()];
}

// Checks that `diff` walks both inputs in order, pairs only equal lines, and returns the
// number of equal lines.
std::size_t check_script(const Lines& a, const Lines& b, const std::vector<DiffLine>& diff) {
    // i and j are cursors into a and b. Equal and removed entries must carry the current a-index,
    // and added entries the current b-index, so the script must walk both inputs strictly in
    // order.
    std::size_t i = 0, j = 0, equal = 0;
    for (const DiffLine& line : diff) {
        switch (line.tag) {
            case DiffTag::equal:
                EXPECT_EQ(line.index, i);
                EXPECT_LT(j, b.size());
                // The guard keeps a[i] and b[j] from being read out of range when the script is
                // already wrong; the expectations above have recorded that failure.
                if (i < a.size() && j < b.size()) {
                    EXPECT_EQ(a[i], b[j]);
                }
                ++i;
                ++j;
                ++equal;
                break;
            case DiffTag::removed:
                EXPECT_EQ(line.index, i);
                ++i;
                break;
            case DiffTag::added:
                EXPECT_EQ(line.index, j);
                ++j;
                break;
        }
    }
    // Both cursors must end at the sizes, so every line is consumed exactly once. Edits then
    // number |a| + |b| - 2·equal, which makes equal == LCS the test for minimality.
    EXPECT_EQ(i, a.size());
    EXPECT_EQ(j, b.size());
    return equal;
}

TEST(LineDiff, SmallCases) {
    using enum DiffTag;
    struct Case {
        Lines left, right;
        std::vector<DiffLine> expected;
    };
    // Inside a changed run, removals come before additions. In the last case the LCS is a, y, b,
    // so the script has one removal and two additions.
    const Case cases[] = {
        {{}, {}, {}},
        {{}, {"a", "b"}, {{added, 0}, {added, 1}}},
        {{"a", "b"}, {}, {{removed, 0}, {removed, 1}}},
        {{"a"}, {"a"}, {{equal, 0}}},
        {{"a"}, {"b"}, {{removed, 0}, {added, 0}}},
        {{"[", "1,", "2,", "]"},
         {"[", "1,", "3,", "]"},
         {{equal, 0}, {equal, 1}, {removed, 2}, {added, 2}, {equal, 3}}},
        {{"a", "b", "c"}, {"a", "c"}, {{equal, 0}, {removed, 1}, {equal, 2}}},
        {{"a", "c"}, {"a", "b", "c"}, {{equal, 0}, {added, 1}, {equal, 1}}},
        {{"1", "2", "3", "4"},
         {"5", "6", "7"},
         {{removed, 0}, {removed, 1}, {removed, 2}, {removed, 3}, {added, 0}, {added, 1}, {added, 2}}},
        {{"a", "x", "y", "b"},
         {"a", "X", "y", "Y", "b"},
         {{equal, 0}, {removed, 1}, {added, 1}, {equal, 2}, {added, 3}, {equal, 3}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(diff_lines(c.left, c.right), c.expected);
    }
}

TEST(LineDiff, IsAMinimalScriptOnRandomInputs) {
    // The fixed seed makes all 400 rounds reproducible. Lengths of 0 to 13 over four words make
    // repeats and ties common, which is where a non-minimal script would show.
    std::mt19937 rng(12345);
    const std::vector<std::string> alphabet{"a", "b", "c", "d"};
    for (int round = 0; round < 400; ++round) {
        Lines a, b;
        std::size_t len_a = rng() % 14, len_b = rng() % 14;
        for (std::size_t i = 0; i < len_a; ++i) a.push_back(alphabet[rng() % alphabet.size()]);
        for (std::size_t i = 0; i < len_b; ++i) b.push_back(alphabet[rng() % alphabet.size()]);
        std::vector<DiffLine> diff = diff_lines(a, b);
        EXPECT_EQ(check_script(a, b, diff), lcs_length(a, b)) << "round " << round;
        for (std::size_t i = 1; i < diff.size(); ++i) {
            // A removal never directly follows an addition: changed runs read old, then new.
            EXPECT_FALSE(diff[i - 1].tag == DiffTag::added && diff[i].tag == DiffTag::removed) << "round " << round;
        }
    }
}

TEST(LineDiff, LargeInputsWithOneChange) {
    std::vector<std::string> storage;
    // The Lines views point into storage and `changed`, so both must outlive a, b and the diff.
    for (int i = 0; i < 10000; ++i) storage.push_back("line " + std::to_string(i));
    Lines a(storage.begin(), storage.end());
    Lines b = a;
    std::string changed = "changed";
    // One replaced line gives 9999 equal lines plus one removal and one addition, 10001 entries in
    // all. The removal sits at script position 6000 and the addition follows it.
    b[6000] = changed;
    std::vector<DiffLine> diff = diff_lines(a, b);
    ASSERT_EQ(diff.size(), 10001u);
    EXPECT_EQ(check_script(a, b, diff), 9999u);
    EXPECT_EQ(diff[6000], (DiffLine{DiffTag::removed, 6000}));
    EXPECT_EQ(diff[6001], (DiffLine{DiffTag::added, 6000}));
}

TEST(LineDiff, LargeInputsWithNothingInCommon) {
    std::vector<std::string> left_storage, right_storage;
    for (int i = 0; i < 4000; ++i) {
        left_storage.push_back("left " + std::to_string(i));
        right_storage.push_back("right " + std::to_string(i));
    }
    Lines a(left_storage.begin(), left_storage.end()), b(right_storage.begin(), right_storage.end());
    std::vector<DiffLine> diff = diff_lines(a, b);
    // With no line in common, the script is 4000 removals and 4000 additions.
    EXPECT_EQ(diff.size(), 8000u);
    EXPECT_EQ(check_script(a, b, diff), 0u);
}

TEST(LineDiff, LargeInputsWithScatteredChanges) {
    std::vector<std::string> left_storage, right_storage;
    for (int i = 0; i < 5000; ++i) {
        left_storage.push_back("x " + std::to_string(i));
        // Every i divisible by 7 in 0..4999 differs: 0, 7, …, 4998, which is 715 lines, so 4285
        // stay equal.
        right_storage.push_back(i % 7 == 0 ? "y " + std::to_string(i) : "x " + std::to_string(i));
    }
    Lines a(left_storage.begin(), left_storage.end()), b(right_storage.begin(), right_storage.end());
    EXPECT_EQ(check_script(a, b, diff_lines(a, b)), 5000u - 715u);
}

TEST(SplitLines, FollowsLineConventions) {
    // A final "\n" ends the last line rather than starting an empty one, "\r\n" counts as one
    // break, and a lone "\r" stays part of the line.
    EXPECT_EQ(split_lines(""), Lines{});
    EXPECT_EQ(split_lines("a"), Lines{"a"});
    EXPECT_EQ(split_lines("a\n"), Lines{"a"});
    EXPECT_EQ(split_lines("\n"), Lines{""});
    EXPECT_EQ(split_lines("a\r\nb\n\nc"), (Lines{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("a\r"), Lines{"a\r"});
}

// --- comparison sides ------------------------------------------------------------------------

TEST(FmtDiff, EqualOrEmptySidesGiveNothing) {
    EXPECT_EQ(fmt_diff("", "", "==", false), "");
    EXPECT_EQ(fmt_diff("Obj()", "Obj()", "is", false), "");
}

// The caret column is 9, the width of "- left:  ", plus the character index of the first
// difference. "abc"/"abd" differ at 2, giving 11 spaces. "éé"/"ééx" also gives 11, so characters
// are counted rather than bytes. The "<" case shows no caret at all.
TEST(FmtDiff, OneLineValuesPointAtTheFirstDifference) {
    struct Case {
        std::string left, right, op, expected;
    };
    const Case cases[] = {
        {"abc", "abd", "==", "- left:  abc\n+ right: abd\n           ^\n"},
        {"ab", "abc", "==", "- left:  ab\n+ right: abc\n           ^\n"},
        {"éé", "ééx", "==", "- left:  éé\n+ right: ééx\n           ^\n"},
        {"x", "y", "==", "- left:  x\n+ right: y\n         ^\n"},
        {"1", "2", "<", "- left:  1\n+ right: 2\n"},
        // Truncated reprs are not pretty-printed.
        {"[1, 2, ...]", "[1, 3]", "==", "- left:  [1, 2, ...]\n+ right: [1, 3]\n             ^\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(fmt_diff(c.left, c.right, c.op, false), c.expected) << c.left;
}

TEST(FmtDiff, LongValueCaretFollowsTheSharedPrefix) {
    std::string left(500, 'a');
    std::string right = left;
    right.back() = 'b';
    // 9 columns of prefix plus the 499 shared characters put the caret under the last character.
    std::string expected = "- left:  " + left + "\n+ right: " + right + "\n" + std::string(9 + 499, ' ') + "^\n";
    EXPECT_EQ(fmt_diff(left, right, "==", false), expected);
}

TEST(FmtDiff, CollectionsAreComparedElementByElement) {
    // Context lines start with two spaces and changed elements with "- " or "+ ", and each element
    // sits on its own pretty-printed line.
    EXPECT_EQ(fmt_diff("[1, 2]", "[1, 3]", "==", false), "  [\n    1,\n-   2,\n+   3,\n  ]\n");
    // Only for equality: other operators show the sides as they are.
    EXPECT_EQ(fmt_diff("[1, 2]", "[1, 3]", "!=", false), "- left:  [1, 2]\n+ right: [1, 3]\n");
    // Reprs that differ only in spacing pretty-print alike and fall back to the one-line form.
    EXPECT_EQ(fmt_diff("[1,2]", "[1, 2]", "==", false), "- left:  [1,2]\n+ right: [1, 2]\n            ^\n");
}

TEST(FmtDiff, MultiLineTextsGetALineDiff) {
    // The sides are split into lines and diffed. In the third line, CRLF and a missing final
    // newline make no difference; in the last, colour wraps each line in ANSI dim, bold red or
    // bold green, followed by a reset.
    EXPECT_EQ(fmt_diff("a\nb\nc", "a\nB\nc\nd", "==", false), "  a\n- b\n+ B\n  c\n+ d\n");
    EXPECT_EQ(fmt_multi_line_diff("", "x\n", false), "+ x\n");
    EXPECT_EQ(fmt_multi_line_diff("a\r\nb\n", "a\nb", false), "  a\n  b\n");
    EXPECT_EQ(fmt_multi_line_diff("a\nb", "a\nc", true),
              "\x1b[2m  a\x1b[0m\n\x1b[1;31m- b\x1b[0m\n\x1b[1;32m+ c\x1b[0m\n");
}

TEST(CollectionRepr, RecognisesBracketedReprs) {
    struct Case {
        const char* text;
        bool expected;
    };
    // A collection needs matching outer brackets, and frozenset needs braces inside its
    // parentheses. A truncated "..." repr, a quoted string or a call-like repr is rejected.
    const Case cases[] = {
        {"[1, 2]", true},       {"(1,)", true},
        {"{'a': 1}", true},     {"{1, 2}", true},
        {"[]", true},           {"frozenset({1, 2})", true},
        {"frozenset()", false}, {"frozenset(x)", false},
        {"[", false},           {"", false},
        {"[1, 2)", false},      {"[1, ...]", false},
        {"Point(x=1)", false},  {"'[1]'", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_collection_repr(c.text), c.expected) << c.text;
}

TEST(CollectionRepr, PrettyPrintsTopLevelElements) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Commas inside quotes, including escaped quotes, or inside nested brackets do not split
    // elements. Each top-level element gets its own line, indented two spaces, with a trailing
    // comma. Empty collections and non-collections come back unchanged.
    const Case cases[] = {
        {"[1, 2]", "[\n  1,\n  2,\n]"},
        {"frozenset({1, 2})", "frozenset({\n  1,\n  2,\n})"},
        {"(1,)", "(\n  1,\n)"},
        {"[1, , 2]", "[\n  1,\n  ,\n  2,\n]"},
        {"['a,b', (1, 2), {'k': [3, 4]}]", "[\n  'a,b',\n  (1, 2),\n  {'k': [3, 4]},\n]"},
        {R"(["it's", 'say "hi", ok', 'a\'b,c'])", "[\n  \"it's\",\n  'say \"hi\", ok',\n  'a\\'b,c',\n]"},
        {"{'a': 1, 'b': 2}", "{\n  'a': 1,\n  'b': 2,\n}"},
        {"[]", "[]"},
        {"[  ]", "[  ]"},
        {"x", "x"},
        {"[1)]", "[\n  1),\n]"},  // a stray closer never drives the depth below zero
    };
    for (const Case& c : cases) EXPECT_EQ(pretty_print_collection(c.text), c.expected) << c.text;
}

TEST(FieldDiffs, TableOfDifferingFields) {
    // The header takes the type name from the text before "(" and falls back to "dataclass". Names
    // are padded to the longest name plus two: "label" is 5 wide, so "y" gets 6 spaces. No diffs
    // gives "".
    std::vector<FieldDiff> diffs{{"y", "2", "3"}, {"label", "'a'", "'b'"}};
    EXPECT_EQ(fmt_field_diffs(diffs, "Point(x=1, y=2, label='a')", false),
              "field diffs (Point):\n  y      2 != 3\n  label  'a' != 'b'\n");
    EXPECT_EQ(fmt_field_diffs(diffs, "<object>", false),
              "field diffs (dataclass):\n  y      2 != 3\n  label  'a' != 'b'\n");
    EXPECT_EQ(fmt_field_diffs({}, "Point()", false), "");
}

}  // namespace
}  // namespace velmora::reporter::format
