#include "pipeline/execution.h"
#include "support/print.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "bridge/kept_tmp.h"
#include "bridge/run_settings.h"
#include "discovery/selection.h"
#include "parallel/parallel.h"
#include "reporter/session.h"
#include "support/log.h"

namespace velmora::pipeline {

std::optional<std::uint64_t> SerialHarness::timeout_for(const TestItem& item) const {
    if (!options_.timeout_multiplier) return options_.timeout;
    auto suggested = timings_.suggested_timeout_secs(item, *options_.timeout_multiplier);
    if (!suggested) return options_.timeout;
    return std::max(*suggested, options_.timeout.value_or(1));
}

void SerialHarness::end_module(const std::string& path, reporter::Reporter& reporter) {
    auto ended = session_.end_module(path);
    if (ended) return;
    std::string error = ended.error().display();
    support::log::warn("_velmora::execution", "teardown error in end_module", {{"e", error}, {"module", path}});
    reporter.record_teardown_warning(fmt::format("end_module({})", path), error);
}

void SerialHarness::end_session(reporter::Reporter& reporter) {
    auto ended = session_.end_session();
    if (ended) return;
    std::string error = ended.error().display();
    support::log::warn("_velmora::execution", "teardown error in end_session", {{"e", error}});
    reporter.record_teardown_warning("end_session", error);
}

// How long a batch of quick tests runs before the runner reports them and looks at the rest of
// the run (another batch's results, the progress shown).
constexpr double kBatchBudgetMs = 50.0;
// The most tests handed over at once: what the budget leaves unrun is handed over again, so a
// batch of a long module must not be the whole rest of it.
constexpr std::size_t kLongestBatch = 500;

// Tests that took less than this when they last ran go in batches: while a batch runs, the
// progress shown does not name the test running, and for so short a test nobody looks.
constexpr DurationMs kQuickTestMs = 10.0;

// Whether a test goes in a batch: it was quick last time, and runs with no timeout and no debugger.
bool SerialHarness::batchable(const TestItem& item) const {
    if (options_.run.debugger || timeout_for(item)) return false;
    auto last = timings_.recorded_duration(item);
    return last && *last < kQuickTestMs;
}

void SerialHarness::report(const TestItem& item, const bridge::TimedOutcome& timed, reporter::Reporter& reporter,
                           HarnessResult& result) {
    result.timings.push_back(TestTiming{item.id, timed.duration, kind_of(timed.outcome)});
    reporter.test_completed(item, timed.outcome, nullptr, timed.duration);
    if (reporter::is_failure_like(timed.outcome)) limit_.add_failure();
}

// Whether the run goes on after `last`, the latest outcome reported.
bool SerialHarness::goes_on_after(const bridge::TimedOutcome& last, HarnessResult& result) {
    if (last.stop_after) {
        result.interrupted = true;
        return false;
    }
    if (limit_.reached() || (between_tests_ && between_tests_())) {
        result.stopped_early = true;
        return false;
    }
    return true;
}

// Runs the tests of one group from `next` on, one alone or a batch of them.
SerialHarness::Step SerialHarness::run_some(const ModuleGroup& group, std::size_t next, reporter::Reporter& reporter,
                                            HarnessResult& result) {
    const auto& items = group.items;
    const TestItem& first = *items[next];
    if (!batchable(first)) {
        reporter.test_started(first);
        bridge::TimedOutcome timed = bridge::run_timed(first, session_.object(), timeout_for(first), options_.run);
        if (timed.interrupted) {
            result.interrupted = true;  // the test in progress is abandoned, not reported
            return {1, false};
        }
        report(first, timed, reporter, result);
        return {1, goes_on_after(timed, result)};
    }
    std::size_t end = next + 1;
    while (end < items.size() && end - next < kLongestBatch && items[end]->path == first.path && batchable(*items[end]))
        ++end;
    std::span<const SharedItem> batch_items(items.data() + next, end - next);
    // Every test of the batch that finished is reported, even when the run stops after the first
    // of them: they ran.
    bridge::BatchOutcome batch = bridge::run_batch(batch_items, session_.object(), options_.run, kBatchBudgetMs);
    for (std::size_t i = 0; i < batch.finished.size(); ++i) {
        reporter.test_started(*batch_items[i]);
        report(*batch_items[i], batch.finished[i], reporter, result);
    }
    if (batch.interrupted) {
        result.interrupted = true;
        return {batch.finished.size(), false};
    }
    // Unless interrupted, a batch reports at least its first test.
    return {batch.finished.size(), goes_on_after(batch.finished.back(), result)};
}

HarnessResult SerialHarness::execute_groups(const std::vector<ModuleGroup>& groups, reporter::Reporter& reporter) {
    HarnessResult result;
    bool goes_on = true;
    for (const auto& group : groups) {
        for (std::size_t next = 0; goes_on && next < group.items.size();) {
            if (bridge::interrupt_requested()) {
                result.interrupted = true;
                goes_on = false;
                break;
            }
            Step step = run_some(group, next, reporter, result);
            next += step.ran;
            goes_on = step.goes_on;
        }
        end_module(group.path, reporter);
        if (!goes_on) break;
    }
    end_session(reporter);
    if (result.interrupted) result.stopped_early = true;
    return result;
}

SerialOptions serial_options(const config::Config& config) {
    SerialOptions options;
    options.timeout = config.timeout;
    options.timeout_multiplier = config.timeout_multiplier;
    options.maxfail = config.maxfail;
    if (config.debug_mode) options.run.debugger = *config.debug_mode ? "always" : "post-mortem";
    if (config.keep_tmp) options.run.keep_tmp = std::string(config::enum_word(*config.keep_tmp));
    options.run.show_locals = config.show_locals;
    options.run.show_internals = config.show_internals;
    return options;
}

std::string shared_fixture_warning(const std::vector<std::string>& names) {
    return fmt::format(
        "shared {} will run once per worker; session-scoped fixtures are not shared across parallel worker "
        "processes \u2014 use --serial to run them once, or remove shared=True from fixtures that can be "
        "function-scoped",
        names.size() == 1 ? "fixture" : "fixtures");
}

namespace {

std::vector<ModuleGroup> order_groups(std::vector<ModuleGroup> groups, const config::Config& config,
                                      const cache::TestCache& cache) {
    switch (config.schedule) {
        case config::ScheduleStrategy::LongestFirst: return cache.sort_groups(std::move(groups));
        case config::ScheduleStrategy::FailedFirst: {
            auto failed = cache.last_failed_ids();
            auto sorted = cache.sort_groups(std::move(groups));
            std::stable_partition(sorted.begin(), sorted.end(), [&](const ModuleGroup& group) {
                return std::any_of(group.items.begin(), group.items.end(),
                                   [&](const SharedItem& item) { return failed.contains(item->id.str()); });
            });
            return sorted;
        }
        case config::ScheduleStrategy::Random: {
            std::random_device seed;
            std::mt19937_64 rng(seed());
            std::shuffle(groups.begin(), groups.end(), rng);
            return groups;
        }
    }
    return groups;
}

std::string_view strategy_name(config::ScheduleStrategy strategy) {
    switch (strategy) {
        case config::ScheduleStrategy::LongestFirst: return "LongestFirst";
        case config::ScheduleStrategy::FailedFirst: return "FailedFirst";
        case config::ScheduleStrategy::Random: return "Random";
    }
    return "";
}

std::vector<std::vector<std::string>> shared_groups_of(bridge::FixtureSession& session, const config::Config& config) {
    if (!config.auto_arrange.enabled) return {};
    auto groups = session.shared_fixture_groups();
    return groups ? std::move(*groups) : std::vector<std::vector<std::string>>{};
}

// Sending a test to a worker and reading its result back costs the run about this much (measured
// on quick tests, -n 2 against --serial). Durations measured in a parallel run carry it too, so a
// run that went parallel once would otherwise keep choosing workers for tests that gain nothing.
constexpr double kDispatchMsPerTest = 0.1;

// The part of a run's estimated time that workers could take off this process: what the tests
// take beyond what it costs to hand them out.
std::optional<DurationMs> parallel_work_ms(std::optional<DurationMs> estimate, std::size_t tests) {
    if (!estimate) return std::nullopt;
    return std::trunc(std::max(0.0, *estimate - kDispatchMsPerTest * static_cast<double>(tests)));
}

void merge_into(HarnessResult& total, HarnessResult part) {
    total.timings.insert(total.timings.end(), std::make_move_iterator(part.timings.begin()),
                         std::make_move_iterator(part.timings.end()));
    total.stopped_early = total.stopped_early || part.stopped_early;
    total.interrupted = total.interrupted || part.interrupted;
}

}  // namespace

HarnessResult execute(const std::vector<SharedItem>& items, const std::vector<HeldBack>& held_back,
                      const ExecuteInputs& in) {
    const config::Config& config = in.config;
    for (const auto& held : held_back) {
        in.reporter.test_started(*held.item);
        in.reporter.test_completed(*held.item, held.outcome, nullptr, 0.0);
    }

    // Plan.
    PlanInputs plan_in;
    if (!items.empty()) {
        std::optional<DurationMs> estimate = in.cache.estimated_duration(items, false, 0.0);
        if (!estimate && in.prescan_estimate) {
            if (auto fallback = in.prescan_estimate()) estimate = in.cache.estimated_duration(items, true, *fallback);
        }
        plan_in.estimate_ms = parallel_work_ms(estimate, items.size());
    }
    std::vector<ModuleGroup> groups = order_groups(discovery::group_by_module(items), config, in.cache);
    bool verbose = config.verbosity != config::Verbosity::Normal;
    if (verbose) support::print(stderr, "scheduling: strategy {}\n", strategy_name(config.schedule));
    plan_in.cpus = available_cpus();
    plan_in.shared_fixture_groups = shared_groups_of(in.session, config);
    plan_in.serial = config.serial;
    plan_in.workers = config.workers;
    plan_in.candidate_workers = config.serial          ? 1
        : (config.workers && !config.workers->is_auto) ? config.workers->count
                                                       : plan_in.cpus;
    plan_in.spawn_overhead_ms = config.spawn_overhead_ms;
    plan_in.min_parallel_tests = config.min_parallel_tests;
    plan_in.auto_arrange_enabled = config.auto_arrange.enabled;
    plan_in.auto_arrange_threshold = config.auto_arrange.threshold;
    ExecutionPlan plan = plan_execution(std::move(groups), plan_in);
    if (verbose) support::print(stderr, "{}", scheduling_lines(plan, plan_in));
    if (plan.mode == PlanMode::Parallel && config.workers && !config.workers->is_auto &&
        plan.workers < config.workers->count) {
        support::log::warn("_velmora::execution",
                           fmt::format("{} workers requested; starting at most {} ({} per CPU)", config.workers->count,
                                       plan.workers, kWorkersPerCpu),
                           {{"cpus", std::to_string(plan_in.cpus)}});
    }
    std::fflush(stderr);

    // Carry it out.
    SerialHarness serial(serial_options(config), in.session, in.cache);
    HarnessResult total;
    if (!plan.inprocess.empty()) merge_into(total, serial.execute_groups(plan.inprocess, in.reporter));
    if (total.stopped_early) return total;

    if (plan.mode == PlanMode::Serial) {
        if (!plan.groups.empty()) merge_into(total, serial.execute_groups(plan.groups, in.reporter));
        return total;
    }

    // Never more processes than groups to run: a worker without a group would only start and stop.
    parallel::PoolGuard pool = parallel::start_pool(in.python_executable, std::min(plan.workers, plan.groups.size()));
    parallel::PhaseSettings settings;
    settings.workers = plan.workers;
    settings.python = in.python_executable;
    settings.timeout = config.timeout;
    settings.keep_tmp = config.keep_tmp;
    settings.show_locals = config.show_locals;
    settings.show_internals = config.show_internals;
    settings.maxfail = config.maxfail;
    settings.failure_limit = &serial.failure_limit();
    settings.conftests = in.conftests;
    settings.session_settings_json = bridge::with_run_settings(
        parallel::session_settings_json(config.plugins, config.plugin_settings, config.async_backend),
        bridge::run_settings_json(config));
    settings.interrupted = bridge::interrupt_requested;

    // The workers start on their groups right away, while this process runs the tests gathered
    // around shared fixtures; their results are reported between those tests.
    std::optional<parallel::ParallelPhase> phase;
    if (!plan.groups.empty()) phase.emplace(std::move(plan.groups), settings, pool, in.reporter);
    if (phase) {
        serial.set_between_tests([&] {
            phase->poll();
            return phase->limit_reached();
        });
    }
    for (const auto& bucket : plan.arranged) {
        if (total.stopped_early) break;
        if (!bucket.empty()) merge_into(total, serial.execute_groups(bucket, in.reporter));
    }
    if (!config.auto_arrange.enabled) {
        auto names = in.session.shared_fixture_names();
        if (names && !names->empty()) {
            std::string joined = fmt::format("{}", fmt::join(*names, ", "));
            support::log::warn("_velmora::execution", shared_fixture_warning(*names),
                               {{"fixtures", joined},
                                {"fixture_count", std::to_string(names->size())},
                                {"workers", std::to_string(plan.workers)}});
        }
    }
    if (!phase) return total;
    if (total.stopped_early) phase->stop(total.interrupted);
    parallel::PhaseResult result = phase->finish();
    bridge::remember_kept_tmp(result.kept_tmp);
    total.timings.insert(total.timings.end(), result.timings.begin(), result.timings.end());
    total.stopped_early = total.stopped_early || result.stopped_early;
    total.interrupted = total.interrupted || result.interrupted;
    return total;
}

}  // namespace velmora::pipeline
