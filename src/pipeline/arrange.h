// Execution planning: serial or parallel, how many workers, and which tests stay in the main
// process (in-process tests and tests gathered around shared fixtures).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/args.h"
#include "types/module_group.h"

namespace velmora::pipeline {

enum class PlanMode { Serial, Parallel };

struct ExecutionPlan {
    PlanMode mode = PlanMode::Serial;
    std::size_t workers = 1;  // meaningful for Parallel only
    std::vector<ModuleGroup> inprocess;  // main process, before everything else
    std::vector<std::vector<ModuleGroup>> arranged;  // one list per shared-fixture group, main process
    std::vector<ModuleGroup> groups;  // the rest: serially, or on the workers
};

struct PlanInputs {
    bool serial = false;
    std::optional<config::WorkerCount> workers;
    std::size_t candidate_workers = 1;
    double spawn_overhead_ms = 250.0;
    std::size_t min_parallel_tests = 100;
    bool auto_arrange_enabled = true;
    std::uint8_t auto_arrange_threshold = 70;
    std::vector<std::vector<std::string>> shared_fixture_groups;
    std::optional<double> estimate_ms;  // whole milliseconds; absent with a cold cache
    std::size_t cpus = 1;
};

// An explicit worker count is capped at this many workers per processor: each worker is an
// interpreter, and `-n 100000` would otherwise flood the machine.
inline constexpr std::size_t kWorkersPerCpu = 4;
std::size_t max_workers(std::size_t cpus);

ExecutionPlan plan_execution(std::vector<ModuleGroup> groups, const PlanInputs& inputs);

// The "scheduling: ..." lines that verbose runs print on standard error.
std::string scheduling_lines(const ExecutionPlan& plan, const PlanInputs& inputs);

// Processors available to this process; 1 when unknown.
std::size_t available_cpus();

// Saturating conversion used for counts computed in floating point: negative or NaN gives 0.
std::uint64_t saturating_u64(double value);

}  // namespace velmora::pipeline
