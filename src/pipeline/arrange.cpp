/*
 * Decides how a run is carried out and explains that choice. plan_execution first asks
 * wants_parallel whether workers pay off, and worker_count sizes the pool from an explicit count,
 * the CPU count or the time estimate. In a parallel plan, in-process items are split off for the
 * main process. When auto-arrange is on, items using a shared fixture are pulled into per-fixture
 * lists that also run in the main process, and the plan falls back to serial when one such list
 * holds too large a share. scheduling_lines prints the reasons, testing conditions in the same
 * order as those decisions.
 */
#include "pipeline/arrange.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace velmora::pipeline {

namespace {

std::size_t count_items(const std::vector<ModuleGroup>& groups) {
    std::size_t n = 0;
    for (const auto& group : groups) n += group.items.size();
    return n;
}

// Sums over every list, which is how the per-fixture buckets of a plan are counted.
std::size_t count_items(const std::vector<std::vector<ModuleGroup>>& lists) {
    std::size_t n = 0;
    for (const auto& list : lists) n += count_items(list);
    return n;
}

// Only an exact "inprocess" marker counts; other spellings stay with the workers.
bool is_inprocess(const TestItem& item) {
    return std::find(item.markers.begin(), item.markers.end(), "inprocess") != item.markers.end();
}

// Checks run in order: --serial or a single candidate always means serial, and any --workers, auto
// or not, means parallel. A cold cache compares the test count. Otherwise the estimate must beat
// one spawn per worker: 4 workers at 250ms need more than 1000ms, so 1200ms goes parallel and
// 900ms stays serial.
bool wants_parallel(std::size_t total, const PlanInputs& in) {
    if (in.candidate_workers <= 1 || in.serial) return false;
    if (in.workers) return true;
    if (!in.estimate_ms) return total >= in.min_parallel_tests;
    return *in.estimate_ms > static_cast<double>(in.candidate_workers) * in.spawn_overhead_ms;
}

// An auto worker count falls through to the estimate or CPU rules. With an estimate, one worker
// per spawn overhead is clamped to 1..cpus: 620ms / 250ms gives ceil(2.48) = 3 workers on 8 CPUs.
std::size_t worker_count(const PlanInputs& in) {
    if (in.serial) return 1;
    if (in.workers && !in.workers->is_auto) return std::min(in.workers->count, max_workers(in.cpus));
    if (!in.estimate_ms) return in.cpus;
    std::uint64_t wanted = saturating_u64(std::ceil(*in.estimate_ms / in.spawn_overhead_ms));
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, in.cpus)));
}

// The first shared-fixture group naming one of the item's fixtures, if any.
std::optional<std::size_t> shared_group_of(const TestItem& item, const std::vector<std::vector<std::string>>& groups) {
    // Shared groups are scanned in order, so an item naming fixtures from several groups lands
    // only in the earliest one.
    for (std::size_t k = 0; k < groups.size(); ++k) {
        for (const auto& name : item.fixture_names) {
            if (std::find(groups[k].begin(), groups[k].end(), name) != groups[k].end()) return k;
        }
    }
    return std::nullopt;
}

}  // namespace

// The negated comparison sends NaN as well as negatives and zero to 0. Values at or past the top
// of the uint64 range saturate, because converting an out-of-range double is undefined. Fractions
// truncate, so 2.9 gives 2.
std::uint64_t saturating_u64(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// Zero CPUs counts as one, so the cap is never below kWorkersPerCpu; 8 CPUs allow 32 workers.
std::size_t max_workers(std::size_t cpus) { return kWorkersPerCpu * std::max<std::size_t>(cpus, 1); }

// The affinity mask comes first, so a process pinned to a subset of processors counts only those.
// Online processors are the fallback, then 1.
std::size_t available_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

ExecutionPlan plan_execution(std::vector<ModuleGroup> groups, const PlanInputs& in) {
    if (!wants_parallel(count_items(groups), in)) {
        // A serial plan leaves in-process items inside their groups, with no separate in-process
        // list.
        return ExecutionPlan{PlanMode::Serial, 1, {}, {}, std::move(groups)};
    }

    ExecutionPlan plan{PlanMode::Parallel, worker_count(in), {}, {}, {}};
    std::vector<ModuleGroup> parallel;
    for (auto& group : groups) {
        ModuleGroup main_part{group.path, {}};
        ModuleGroup other_part{group.path, {}};
        // Each item moves to exactly one part, and item order within each part is kept.
        for (auto& item : group.items) (is_inprocess(*item) ? main_part : other_part).items.push_back(std::move(item));
        // Empty parts are dropped, so no module group with no items is ever scheduled.
        if (!main_part.items.empty()) plan.inprocess.push_back(std::move(main_part));
        if (!other_part.items.empty()) parallel.push_back(std::move(other_part));
    }

    const auto& shared = in.shared_fixture_groups;
    // Without shared fixtures or with auto-arrange off, every item that is not in-process goes to
    // the workers.
    if (!in.auto_arrange_enabled || shared.empty()) {
        plan.groups = std::move(parallel);
        return plan;
    }

    std::vector<std::vector<ModuleGroup>> arranged(shared.size());
    std::vector<ModuleGroup> remaining;
    for (auto& group : parallel) {
        // One bucket per shared group per module, each carrying the module path, so arranged[k]
        // stays grouped by module.
        std::vector<ModuleGroup> by_fixture(shared.size(), ModuleGroup{group.path, {}});
        ModuleGroup behind{group.path, {}};
        for (auto& item : group.items) {
            auto k = shared_group_of(*item, shared);
            (k ? by_fixture[*k] : behind).items.push_back(std::move(item));
        }
        for (std::size_t k = 0; k < shared.size(); ++k) {
            if (!by_fixture[k].items.empty()) arranged[k].push_back(std::move(by_fixture[k]));
        }
        // Items using no shared fixture are what the workers get.
        if (!behind.items.empty()) remaining.push_back(std::move(behind));
    }

    // The denominator is every item that is not in-process, arranged or not.
    std::size_t arranged_total = count_items(arranged) + count_items(remaining);
    std::size_t largest = 0;
    for (const auto& list : arranged) largest = std::max(largest, count_items(list));
    // The largest bucket's percentage. 300 of 400 items under one fixture gives 75, which exceeds
    // the default threshold of 70 and forces the serial fallback; 200 of 400 gives 50 and keeps
    // the arrangement.
    double share =
        arranged_total == 0 ? 0.0 : static_cast<double>(largest) / static_cast<double>(arranged_total) * 100.0;
    // The clamp keeps the conversion to unsigned defined.
    auto share_percent = static_cast<unsigned>(std::clamp(share, 0.0, 255.0));
    if (arranged_total == 0 || share_percent <= in.auto_arrange_threshold) {
        // arranged keeps one list per shared group, including lists left empty.
        plan.arranged = std::move(arranged);
        plan.groups = std::move(remaining);
        return plan;
    }

    // One shared fixture dominates: workers would each build it again, so run it all here.
    ExecutionPlan serial{PlanMode::Serial, 1, std::move(plan.inprocess), {}, {}};
    // Serial order: in-process groups, then each fixture's buckets in shared-group order, then the
    // remaining groups. The worker count drops to 1.
    for (auto& list : arranged) {
        for (auto& group : list) serial.groups.push_back(std::move(group));
    }
    for (auto& group : remaining) serial.groups.push_back(std::move(group));
    return serial;
}

std::string scheduling_lines(const ExecutionPlan& plan, const PlanInputs& in) {
    std::string out;
    auto to = std::back_inserter(out);
    std::size_t tests = count_items(plan.inprocess) + count_items(plan.arranged) + count_items(plan.groups);
    // Estimate and overhead are shown as whole milliseconds, truncated.
    std::uint64_t overhead = saturating_u64(in.spawn_overhead_ms);
    std::uint64_t est = in.estimate_ms ? saturating_u64(*in.estimate_ms) : 0;
    bool explicit_count = in.workers && !in.workers->is_auto;

    if (plan.mode == PlanMode::Parallel) {
        if (in.workers) {
            fmt::format_to(to, "scheduling: parallel (explicit --workers)\n");
        } else if (!in.estimate_ms) {
            fmt::format_to(to, "scheduling: parallel (cold cache, {} tests >= min_parallel_tests {})\n", tests,
                           in.min_parallel_tests);
        } else {
            fmt::format_to(to, "scheduling: parallel (est. {}ms > spawn overhead {}ms x {} workers)\n", est, overhead,
                           in.candidate_workers);
        }
        // The cap is detected by the planned count falling below the requested one.
        if (explicit_count && plan.workers < in.workers->count) {
            fmt::format_to(to, "scheduling: {} workers (explicit --workers {}, capped to {} per CPU on {} CPUs)\n",
                           plan.workers, in.workers->count, kWorkersPerCpu, in.cpus);
        } else if (explicit_count) {
            // {0} prints the requested count in both places.
            fmt::format_to(to, "scheduling: {0} workers (explicit --workers {0})\n", in.workers->count);
        } else if (!in.estimate_ms) {
            fmt::format_to(to, "scheduling: {} workers (cold cache, using {} CPUs)\n", plan.workers, in.cpus);
        } else {
            fmt::format_to(to, "scheduling: {} workers (est. {}ms / {}ms overhead, capped to {} CPUs)\n", plan.workers,
                           est, overhead, in.cpus);
        }
    } else if (in.serial) {
        fmt::format_to(to, "scheduling: serial (--serial flag)\n");
    } else if (!in.estimate_ms) {
        fmt::format_to(to, "scheduling: serial (cold cache, {} tests < min_parallel_tests {})\n", tests,
                       in.min_parallel_tests);
    } else {
        // Names the explicit count when one was given, otherwise the CPU count.
        fmt::format_to(to, "scheduling: serial (est. {}ms <= spawn overhead {}ms x {} workers)\n", est, overhead,
                       explicit_count ? in.workers->count : in.cpus);
    }

    if (!plan.arranged.empty()) {
        std::vector<std::string_view> names;
        // Fixture names from all shared groups are flattened into one comma-separated list.
        for (const auto& group : in.shared_fixture_groups) names.insert(names.end(), group.begin(), group.end());
        fmt::format_to(to, "scheduling: auto-arranged {} tests by shared fixtures ({})\n", count_items(plan.arranged),
                       fmt::join(names, ", "));
    }
    if (std::size_t inprocess = count_items(plan.inprocess); inprocess > 0) {
        fmt::format_to(to, "scheduling: {} inprocess tests (main), {} parallel\n", inprocess, count_items(plan.groups));
    }
    return out;
}

}  // namespace velmora::pipeline
