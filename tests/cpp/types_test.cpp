/*
 * Checks the core value types. NodeIds are built from a path, a function and an optional parameter
 * and must compare and hash by value. Outcome kinds must round-trip through their names. Each
 * TestOutcome variant must map to the kind of the same name, and collection errors must render as
 * their display text.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "types/collect_error.h"
#include "types/node_id.h"
#include "types/outcome.h"

namespace velmora {
namespace {

TEST(NodeId, BuildsTextFromParts) {
    EXPECT_EQ(NodeId::make("tests/test_a.py", "test_x").str(), "tests/test_a.py::test_x");
    EXPECT_EQ(NodeId::make("tests/test_a.py", "test_x", "1-2").str(), "tests/test_a.py::test_x[1-2]");
    // An empty parameter still gets brackets, so "no parameter" and "empty parameter" give
    // different ids.
    EXPECT_EQ(NodeId::make("tests/test_a.py", "test_x", "").str(), "tests/test_a.py::test_x[]");
}

TEST(NodeId, SeparatelyBuiltIdsAreEqualAndHashAlike) {
    NodeId a = NodeId::make("a.py", "t", "p");
    NodeId b = NodeId::make("a.py", "t", "p");
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<NodeId>{}(a), std::hash<NodeId>{}(b));
    std::unordered_set<NodeId> set{a};
    EXPECT_TRUE(set.contains(b));
    // With equal paths, ids order by function name.
    EXPECT_LT(NodeId::make("a.py", "a"), NodeId::make("a.py", "b"));
}

TEST(OutcomeKind, ReadsExactNamesOnly) {
    struct Case {
        const char* text;
        OutcomeKind kind;
    };
    for (auto [text, kind] :
         {Case{"passed", OutcomeKind::passed}, Case{"flaky", OutcomeKind::flaky}, Case{"xpassed", OutcomeKind::xpassed},
          Case{"PASSED", OutcomeKind::unknown}, Case{"bogus", OutcomeKind::unknown}, Case{"", OutcomeKind::unknown}}) {
        EXPECT_EQ(parse_outcome_kind(text), kind) << text;
    }
    // Walks the enumerators by number from 0 through 9. A kind added past 9 would not be checked
    // by this loop.
    for (int i = 0; i <= 9; ++i) {
        auto kind = static_cast<OutcomeKind>(i);
        EXPECT_EQ(parse_outcome_kind(outcome_kind_name(kind)), kind);
    }
}

TEST(TestOutcome, EveryVariantMapsToTheKindOfTheSameName) {
    std::vector<std::pair<TestOutcome, std::string_view>> cases = {
        {outcome::Passed{}, "passed"},   {outcome::Failed{}, "failed"},   {outcome::Error{}, "error"},
        {outcome::Skipped{}, "skipped"}, {outcome::Warned{}, "warned"},   {outcome::XFailed{}, "xfailed"},
        {outcome::XPassed{}, "xpassed"}, {outcome::Timeout{}, "timeout"}, {outcome::Flaky{}, "flaky"},
    };
    for (const auto& [outcome, name] : cases) {
        EXPECT_EQ(outcome_kind_name(kind_of(outcome)), name);
        // No variant, default-constructed, maps to unknown.
        EXPECT_NE(kind_of(outcome), OutcomeKind::unknown);
    }
}

TEST(CollectError, Displays) {
    EXPECT_EQ((CollectError{collect_error::File{"tests/test_a.py", "boom"}}.display()),
              "collection error in tests/test_a.py:\nboom");
    EXPECT_EQ((CollectError{collect_error::Message{"plain"}}.display()), "plain");
    EXPECT_EQ((CollectError{collect_error::Affected{AffectedError{AffectedError::NotGitRepo{}}}}.display()),
              "--affected requires a git repository");
    EXPECT_EQ((CollectError{collect_error::Affected{AffectedError{AffectedError::GitFailed{"bad ref"}}}}.display()),
              "git command failed: bad ref");
}

}  // namespace
}  // namespace velmora
