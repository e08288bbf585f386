/*
 * Checks plan_execution and scheduling_lines: whether a run of ModuleGroups goes serial or
 * parallel, how many workers it gets, and the exact lines that explain the choice. Each test
 * builds groups with make_item or plain_groups and PlanInputs with inputs, then sets the fields
 * under test: explicit workers, the serial flag, estimates, shared fixture groups and the
 * auto-arrange threshold. Further tests cover tests marked inprocess, tests gathered around shared
 * fixtures, the threshold's whole-percent arithmetic and saturating_u64.
 */
#include <gtest/gtest.h>

#include "pipeline/arrange.h"

namespace velmora::pipeline {
namespace {

// Markers and fixture names are set after TestItem::make, then the item is frozen behind a shared
// const pointer, the form ModuleGroup items hold.
SharedItem make_item(const std::string& module, const std::string& name, std::vector<std::string> markers = {},
                     std::vector<std::string> fixtures = {}) {
    TestItem item = TestItem::make(module, name, std::nullopt);
    item.markers = std::move(markers);
    item.fixture_names = std::move(fixtures);
    return std::make_shared<const TestItem>(std::move(item));
}

// `n` plain tests spread over modules of 10.
std::vector<ModuleGroup> plain_groups(std::size_t n) {
    // A new group starts at every tenth test, and i = 0 starts the first, so groups.back() always
    // exists. For n = 25 this gives m0.py, m1.py and m2.py with 10, 10 and 5 tests; n = 0 gives no
    // groups.
    std::vector<ModuleGroup> groups;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 10 == 0) groups.push_back(ModuleGroup{"m" + std::to_string(i / 10) + ".py", {}});
        groups.back().items.push_back(make_item(groups.back().path, "t" + std::to_string(i)));
    }
    return groups;
}

PlanInputs inputs(std::size_t cpus, std::optional<double> estimate = std::nullopt) {
    // candidate_workers equals cpus, as for an automatic worker setting; the explicit and serial
    // helpers below override it.
    PlanInputs in;
    in.cpus = cpus;
    in.candidate_workers = cpus;
    in.estimate_ms = estimate;
    return in;
}

TEST(PlanExecution, DecidesSerialOrParallelFromEstimateAndCounts) {
    struct Case {
        const char* name;
        std::size_t tests;
        PlanInputs in;
        PlanMode mode;
        std::size_t workers;
        const char* lines;
    };
    // Sets the candidate count as a caller would: all CPUs for automatic, and the requested number
    // otherwise, even when that is above the CPU count.
    auto explicit_workers = [](config::WorkerCount w, std::size_t cpus, std::optional<double> est) {
        PlanInputs in = inputs(cpus, est);
        in.workers = w;
        in.candidate_workers = w.is_auto ? cpus : w.count;
        return in;
    };
    // With --serial the candidate count is one, and the plan is serial despite the 500 tests.
    auto serial_flag = [] {
        PlanInputs in = inputs(8);
        in.serial = true;
        in.candidate_workers = 1;
        return in;
    };
    // The thresholds in the lines are PlanInputs' own: 100 tests on a cold cache, and 250ms spawn
    // overhead times the workers when there is an estimate. So 2000ms against 250 x 8 = 2000 stays
    // serial, while 2001ms goes parallel. Explicit counts are capped at four per CPU, so 100000 on
    // 2 CPUs gives 8. Automatic with 700ms gives 3 workers, from 700 / 250 = 2.8.
    const Case cases[] = {
        {"99 cold", 99, inputs(8), PlanMode::Serial, 1,
         "scheduling: serial (cold cache, 99 tests < min_parallel_tests 100)\n"},
        {"100 cold", 100, inputs(8), PlanMode::Parallel, 8,
         "scheduling: parallel (cold cache, 100 tests >= min_parallel_tests 100)\n"
         "scheduling: 8 workers (cold cache, using 8 CPUs)\n"},
        {"1500ms", 10, inputs(8, 1500), PlanMode::Serial, 1,
         "scheduling: serial (est. 1500ms <= spawn overhead 250ms x 8 workers)\n"},
        {"exactly workers x overhead", 10, inputs(8, 2000), PlanMode::Serial, 1,
         "scheduling: serial (est. 2000ms <= spawn overhead 250ms x 8 workers)\n"},
        {"2001ms", 10, inputs(8, 2001), PlanMode::Parallel, 8,
         "scheduling: parallel (est. 2001ms > spawn overhead 250ms x 8 workers)\n"
         "scheduling: 8 workers (est. 2001ms / 250ms overhead, capped to 8 CPUs)\n"},
        {"-n 3 on 2 CPUs", 1, explicit_workers(config::WorkerCount::of(3), 2, 10), PlanMode::Parallel, 3,
         "scheduling: parallel (explicit --workers)\nscheduling: 3 workers (explicit --workers 3)\n"},
        {"-n 100000 on 2 CPUs", 1, explicit_workers(config::WorkerCount::of(100000), 2, 10), PlanMode::Parallel, 8,
         "scheduling: parallel (explicit --workers)\n"
         "scheduling: 8 workers (explicit --workers 100000, capped to 4 per CPU on 2 CPUs)\n"},
        {"-n 8 on 2 CPUs", 1, explicit_workers(config::WorkerCount::of(8), 2, 10), PlanMode::Parallel, 8,
         "scheduling: parallel (explicit --workers)\nscheduling: 8 workers (explicit --workers 8)\n"},
        {"-n 1", 50, explicit_workers(config::WorkerCount::of(1), 8, std::nullopt), PlanMode::Serial, 1,
         "scheduling: serial (cold cache, 50 tests < min_parallel_tests 100)\n"},
        {"-n auto, 700ms", 10, explicit_workers(config::WorkerCount::automatic(), 8, 700), PlanMode::Parallel, 3,
         "scheduling: parallel (explicit --workers)\n"
         "scheduling: 3 workers (est. 700ms / 250ms overhead, capped to 8 CPUs)\n"},
        {"--serial", 500, serial_flag(), PlanMode::Serial, 1, "scheduling: serial (--serial flag)\n"},
        {"one CPU", 500, inputs(1), PlanMode::Serial, 1,
         "scheduling: serial (cold cache, 500 tests < min_parallel_tests 100)\n"},
    };
    // Each case builds fresh groups of its size. The worker count is compared only for parallel
    // plans, and the scheduling text must match byte for byte.
    for (const auto& c : cases) {
        ExecutionPlan plan = plan_execution(plain_groups(c.tests), c.in);
        EXPECT_EQ(plan.mode, c.mode) << c.name;
        if (c.mode == PlanMode::Parallel) EXPECT_EQ(plan.workers, c.workers) << c.name;
        EXPECT_EQ(scheduling_lines(plan, c.in), c.lines) << c.name;
    }
}

TEST(PlanExecution, InprocessTestsStayInTheMainProcessOnlyInParallelPlans) {
    // One module in which a carries the inprocess marker and b does not.
    std::vector<ModuleGroup> groups{
        ModuleGroup{"m.py", {make_item("m.py", "a", {"inprocess"}), make_item("m.py", "b")}}};
    PlanInputs in = inputs(4);
    in.workers = config::WorkerCount::of(2);
    in.candidate_workers = 2;
    // With two explicit workers the plan is parallel, so a is moved into the inprocess list and
    // only b stays in the groups sent to workers.
    ExecutionPlan plan = plan_execution(groups, in);
    ASSERT_EQ(plan.mode, PlanMode::Parallel);
    ASSERT_EQ(plan.inprocess.size(), 1u);
    EXPECT_EQ(plan.inprocess[0].items[0]->fn_name, "a");
    ASSERT_EQ(plan.groups.size(), 1u);
    EXPECT_EQ(plan.groups[0].items[0]->fn_name, "b");
    EXPECT_NE(scheduling_lines(plan, in).find("scheduling: 1 inprocess tests (main), 1 parallel\n"), std::string::npos);

    ExecutionPlan serial = plan_execution(groups, inputs(4));  // 2 tests, cold cache: serial
    EXPECT_EQ(serial.mode, PlanMode::Serial);
    // A serial plan splits nothing off: both tests stay in the one group.
    EXPECT_TRUE(serial.inprocess.empty());
    EXPECT_EQ(serial.groups[0].items.size(), 2u);
}

TEST(PlanExecution, GathersTestsAroundSharedFixtures) {
    // The first `sharing` of the ten tests use fixture db, which the shared groups below pair with
    // user; no test uses cache.
    auto ten_tests = [](std::size_t sharing) {
        ModuleGroup group{"m.py", {}};
        for (std::size_t i = 0; i < 10; ++i) {
            std::vector<std::string> fixtures =
                i < sharing ? std::vector<std::string>{"db"} : std::vector<std::string>{};
            group.items.push_back(make_item("m.py", "t" + std::to_string(i), {}, fixtures));
        }
        return std::vector<ModuleGroup>{group};
    };
    PlanInputs in = inputs(4);
    in.workers = config::WorkerCount::of(4);
    in.candidate_workers = 4;
    in.shared_fixture_groups = {{"db", "user"}, {"cache"}};

    // Eight of ten tests share a group, which is 80 percent. That is above the threshold of 70, so
    // the plan falls back to serial, still running the gathered tests as one group ahead of the
    // other two.
    in.auto_arrange_threshold = 70;
    ExecutionPlan fallback = plan_execution(ten_tests(8), in);
    EXPECT_EQ(fallback.mode, PlanMode::Serial);
    ASSERT_EQ(fallback.groups.size(), 2u);
    EXPECT_EQ(fallback.groups[0].items.size(), 8u);  // the gathered tests first
    EXPECT_EQ(fallback.groups[1].items.size(), 2u);

    // At a threshold of 80 the share no longer exceeds it. The plan stays parallel, arranged holds
    // one list per shared group (the second one empty), and the two other tests stay in groups.
    in.auto_arrange_threshold = 80;
    ExecutionPlan kept = plan_execution(ten_tests(8), in);
    EXPECT_EQ(kept.mode, PlanMode::Parallel);
    ASSERT_EQ(kept.arranged.size(), 2u);
    EXPECT_EQ(kept.arranged[0][0].items.size(), 8u);
    EXPECT_TRUE(kept.arranged[1].empty());
    EXPECT_EQ(kept.groups[0].items.size(), 2u);
    EXPECT_NE(
        scheduling_lines(kept, in).find("scheduling: auto-arranged 8 tests by shared fixtures (db, user, cache)\n"),
        std::string::npos);

    // A threshold of 255 is above any percentage, so even all ten sharing stays parallel. With
    // none sharing, the line still reports 0 arranged tests.
    in.auto_arrange_threshold = 255;
    EXPECT_EQ(plan_execution(ten_tests(10), in).mode, PlanMode::Parallel);

    ExecutionPlan unused = plan_execution(ten_tests(0), in);
    EXPECT_EQ(unused.mode, PlanMode::Parallel);
    EXPECT_NE(scheduling_lines(unused, in).find("auto-arranged 0 tests"), std::string::npos);
}

TEST(PlanExecution, FirstMatchingSharedGroupWins) {
    // The test lists cache before db, but the shared groups list db first, so it lands in the
    // first arranged list: the order of shared_fixture_groups decides, not the item's fixture
    // order.
    std::vector<ModuleGroup> groups{ModuleGroup{"m.py", {make_item("m.py", "t", {}, {"cache", "db"})}}};
    PlanInputs in = inputs(4);
    in.workers = config::WorkerCount::of(2);
    in.candidate_workers = 2;
    in.auto_arrange_threshold = 255;
    in.shared_fixture_groups = {{"db"}, {"cache"}};
    ExecutionPlan plan = plan_execution(groups, in);
    ASSERT_EQ(plan.arranged.size(), 2u);
    EXPECT_EQ(plan.arranged[0].size(), 1u);
    EXPECT_TRUE(plan.arranged[1].empty());
}

TEST(PlanExecution, ThresholdZeroTruncatesTheShare) {
    // With threshold 0 the plan stays parallel only while the share truncates to 0 percent. One
    // sharing test in 200 is 0.5 percent, and in 198 about 0.505 percent; both truncate to 0.
    ModuleGroup group{"m.py", {}};
    for (int i = 0; i < 200; ++i) {
        group.items.push_back(make_item("m.py", "t" + std::to_string(i), {},
                                        i == 0 ? std::vector<std::string>{"db"} : std::vector<std::string>{}));
    }
    PlanInputs in = inputs(4);
    in.workers = config::WorkerCount::of(2);
    in.candidate_workers = 2;
    in.auto_arrange_threshold = 0;
    in.shared_fixture_groups = {{"db"}};
    EXPECT_EQ(plan_execution({group}, in).mode, PlanMode::Parallel);  // 0.5 % truncates to 0
    group.items.pop_back();
    group.items.pop_back();  // 1 of 198 is still 0 %
    EXPECT_EQ(plan_execution({group}, in).mode, PlanMode::Parallel);
}

TEST(PlanExecution, SaturatesHugeAndZeroOverheads) {
    // An estimate of 1e30ms over zero spawn overhead asks for more workers than any integer holds.
    // The plan still goes parallel and caps the workers at the 8 CPUs.
    PlanInputs in = inputs(8, 1e30);
    in.spawn_overhead_ms = 0.0;
    ExecutionPlan plan = plan_execution(plain_groups(10), in);
    EXPECT_EQ(plan.mode, PlanMode::Parallel);
    EXPECT_EQ(plan.workers, 8u);
    // saturating_u64 clamps a negative double to 0 and one beyond the range to the uint64 maximum,
    // rather than converting out of range.
    EXPECT_EQ(saturating_u64(-3), 0u);
    EXPECT_EQ(saturating_u64(1e300), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace velmora::pipeline
