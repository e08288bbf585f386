/*
 * Checks the planner that splits a suite of test ids into N shards, by test counts or by recorded
 * durations, and the parsing of a K/N shard option. A plan maps each id to a shard and carries
 * per-shard sizes and loads, a suite id and a plan id. The tests require the plan not to depend on
 * input order. They also require a balance of at most 1.1 on suites with at least ten tests per
 * shard.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "config/args.h"

#include "pipeline/shard.h"

namespace velmora::pipeline {
namespace {

// Ids look like tests/m007.py::t3, with the module number zero-padded to three digits.
std::vector<std::string> suite(std::size_t modules, std::size_t tests_per_module) {
    std::vector<std::string> ids;
    for (std::size_t m = 0; m < modules; ++m) {
        for (std::size_t t = 0; t < tests_per_module; ++t) ids.push_back(fmt::format("tests/m{:03}.py::t{}", m, t));
    }
    return ids;
}

// Every test in exactly one shard, the same plan for any input order, loads that add up.
TEST(PlanShards, PartitionPropertiesOverSuitesAndCounts) {
    struct Case {
        std::size_t modules, tests, shards;
        bool durations;
    };
    const Case cases[] = {{1, 1, 1, false},   {1, 5, 8, false}, {3, 7, 2, false}, {10, 28, 4, true},
                          {250, 28, 8, true}, {2, 10, 8, true}, {5, 1, 5, false}, {40, 3, 7, true}};
    for (const Case& c : cases) {
        std::vector<std::string> ids = suite(c.modules, c.tests);
        DurationMap durations;
        // Only every other id gets a duration, 1.0 + i % 7: for example, i = 8 gives 2.0. The
        // durations basis therefore also has to handle ids that have no recorded time.
        for (std::size_t i = 0; i < ids.size(); i += 2) durations[ids[i]] = 1.0 + static_cast<double>(i % 7);
        ShardPlan plan = plan_shards(ids, c.shards, c.durations ? &durations : nullptr);
        ASSERT_EQ(plan.shard_of.size(), ids.size());
        ASSERT_EQ(plan.loads.size(), c.shards);
        std::size_t sized = 0;
        for (std::size_t k = 0; k < c.shards; ++k) {
            sized += plan.sizes[k];
            EXPECT_EQ(plan.sizes[k],
                      static_cast<std::size_t>(std::count(plan.shard_of.begin(), plan.shard_of.end(), k)));
        }
        EXPECT_EQ(sized, ids.size());
        EXPECT_EQ(plan.basis, c.durations ? ShardBasis::Durations : ShardBasis::Counts);

        // Reversing the input must give the same ids and the same shard for each test, so index i
        // of the first plan matches index n-1-i of the reversed plan.
        std::vector<std::string> reversed(ids.rbegin(), ids.rend());
        ShardPlan again = plan_shards(reversed, c.shards, c.durations ? &durations : nullptr);
        EXPECT_EQ(again.plan_id, plan.plan_id);
        EXPECT_EQ(again.suite_id, plan.suite_id);
        for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(again.shard_of[ids.size() - 1 - i], plan.shard_of[i]);
        // Balance is only checked once there are at least ten tests per shard.
        if (ids.size() >= 10 * c.shards) EXPECT_LE(plan.balance(), 1.1) << c.modules << "x" << c.tests;
    }
}

TEST(PlanShards, ModulesStayWholeWhenTheBalanceAllows) {
    // 40 modules of 25 equal tests over 4 shards: every cut falls between modules.
    std::vector<std::string> ids = suite(40, 25);
    // 1000 equal tests over 4 shards is 250 per shard, which is exactly ten whole modules each.
    ShardPlan plan = plan_shards(ids, 4, nullptr);
    for (std::size_t m = 0; m < 40; ++m) {
        std::set<std::size_t> shards(plan.shard_of.begin() + m * 25, plan.shard_of.begin() + (m + 1) * 25);
        EXPECT_EQ(shards.size(), 1u) << m;
    }
    // One module holding most of the time is cut between its tests to balance.
    std::vector<std::string> lopsided = suite(1, 40);
    lopsided.push_back("tests/z.py::t");
    EXPECT_LE(plan_shards(lopsided, 4, nullptr).balance(), 1.1);
}

TEST(PlanShards, DifferentDurationsGiveADifferentPlanOfTheSameSuite) {
    std::vector<std::string> ids = suite(6, 4);
    DurationMap slow_first;
    for (const auto& id : ids) slow_first[id] = 1.0;
    // One 500-unit test outweighs the other 23 tests combined, so it must get a shard to itself.
    slow_first[ids[0]] = 500.0;
    ShardPlan counts = plan_shards(ids, 3, nullptr);
    ShardPlan timed = plan_shards(ids, 3, &slow_first);
    // The suite id depends only on the ids, while the plan id also depends on the weights.
    EXPECT_EQ(counts.suite_id, timed.suite_id);
    EXPECT_NE(counts.plan_id, timed.plan_id);
    EXPECT_EQ(timed.sizes[timed.shard_of[0]], 1u);  // the slow test alone
}

TEST(ParseShard, AcceptsKOfNAndNamesWhatIsWrong) {
    EXPECT_EQ(config::parse_shard("2/4"), (config::ShardSpec{2, 4}));
    EXPECT_EQ(config::parse_shard("1/1"), (config::ShardSpec{1, 1}));
    // Rejected inputs: K of 0 or above N, N of 0, non-digits, missing parts, signs and an extra
    // separator.
    for (const char* bad : {"0/4", "5/4", "a/b", "1/0", "2", "/4", "2/", "-1/4", "+1/4", "1/4/2", ""}) {
        EXPECT_FALSE(config::parse_shard(bad).has_value()) << bad;
    }
    EXPECT_EQ(config::parse_shard("5/4").error(), "shard 5 of 4 does not exist: K goes from 1 to 4");
}

TEST(RelativeId, StripsTheRootOnly) {
    // Only a whole directory prefix is stripped. /pq does not lie under /p, and a root of / leaves
    // no leading slash behind.
    EXPECT_EQ(relative_id("/p/tests/a.py::t", "/p"), "tests/a.py::t");
    EXPECT_EQ(relative_id("/pq/a.py::t", "/p"), "/pq/a.py::t");
    EXPECT_EQ(relative_id("/a.py::t", "/"), "a.py::t");
}

}  // namespace
}  // namespace velmora::pipeline
