/*
 * Reads the command-specific options out of the command variant, with defaults for commands that
 * lack them, turns recorded durations into a keep-flag per node id for a shard, and drives a whole
 * run. run_pipeline chains the stages with `|`, so the first stage to return an exit code skips
 * all later ones. The thread pool is released between the static stages and the session stage.
 * Retries run only in a run that was neither interrupted nor stopped early.
 */
#include "pipeline/pipeline.h"
#include "support/print.h"

#include <fmt/format.h>

#include "pipeline/pool_threads.h"
#include "query/habit_options.h"
#include "support/log.h"
#include "types/overloaded.h"

namespace velmora::pipeline {

std::optional<std::string> PipelineShared::expression() const {
    // Only run and debug carry a filter expression; every other command gives none.
    if (const auto* run = std::get_if<config::RunArgs>(&command)) return query::combined_expression(run->filtering);
    if (const auto* debug = std::get_if<config::DebugArgs>(&command))
        return query::combined_expression(debug->filtering);
    return std::nullopt;
}

std::vector<std::string> PipelineShared::typed_paths() const {
    return std::visit(overloaded{
                          [](const config::RunArgs& args) { return args.paths; },
                          [](const config::DebugArgs& args) { return args.paths; },
                          [](const config::QueryArgs& args) { return args.paths; },
                          [](const auto&) { return std::vector<std::string>{}; },
                      },
                      command);
}

std::vector<NodeId> PipelineShared::typed_node_ids() const {
    if (const auto* run = std::get_if<config::RunArgs>(&command)) return run->node_ids;
    if (const auto* debug = std::get_if<config::DebugArgs>(&command)) return debug->node_ids;
    return {};
}

config::ShardArgs PipelineShared::sharding() const {
    return std::visit(overloaded{
                          [](const config::RunArgs& args) { return args.sharding; },
                          [](const config::DebugArgs& args) { return args.sharding; },
                          [](const config::QueryArgs& args) { return args.sharding; },
                          [](const auto&) { return config::ShardArgs{}; },
                      },
                      command);
}

std::optional<DurationMap> shard_durations(const PipelineShared& shared) {
    config::ShardArgs args = shared.sharding();
    // A --durations-from report replaces the cache entirely: when it cannot be used, the shards
    // are balanced by counts, not by cached timings.
    if (args.durations_from) {
        fs::path path(*args.durations_from);
        if (path.is_relative()) path = shared.rootdir / path;
        auto durations = durations_from_ctrf(path, shared.rootdir);
        if (durations) return std::move(*durations);
        support::print(stderr, "warning: --durations-from {} {}; balancing the shards by test counts\n",
                       *args.durations_from, durations.error());
        return std::nullopt;
    }
    DurationMap durations;
    for (const auto& [id, entry] : shared.cache.timings) {
        // Cache ids are made relative to rootdir, as shard_selection does with the ids it plans,
        // so the two match. An empty cache gives an empty map, which plan_shards treats as having
        // no durations.
        durations.emplace(relative_id(id, shared.rootdir), entry.duration_ms);
    }
    return durations;
}

std::pair<std::vector<bool>, ShardPlan> shard_selection(const PipelineShared& shared, const config::ShardSpec& spec,
                                                        std::span<const std::string> ids) {
    std::vector<std::string> relative;
    relative.reserve(ids.size());
    for (const auto& id : ids) relative.emplace_back(relative_id(id, shared.rootdir));
    std::optional<DurationMap> durations = shard_durations(shared);
    ShardPlan plan = plan_shards(relative, spec.count, durations ? &*durations : nullptr);
    std::vector<bool> kept(ids.size());
    // spec.index is 1-based and shard_of is 0-based: for shard 2 of 3, the ids with shard_of 1 are
    // kept. The flags follow the order of `ids`.
    for (std::size_t i = 0; i < ids.size(); ++i) kept[i] = plan.shard_of[i] == spec.index - 1;
    return {std::move(kept), std::move(plan)};
}

std::vector<std::string> path_texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& path : paths) out.push_back(path.string());
    return out;
}

discovery::DiscoveryInput discovery_input(const config::Config& config) {
    return discovery::DiscoveryInput{config.rootdir, config.paths, config.python_files, config.norecursedirs,
                                     config.use_gitignore};
}

ExitCode early_report(const PipelineShared& shared, std::vector<CollectError> errors) {
    auto reporter = reporter::make_reporter(shared.reporter_opts, shared.use_terminal);
    auto status = reporter->finish(errors, false, reporter::ReporterSession{});
    // A reporter that returns no status makes the run succeed.
    return status.value_or(ExitCode::Success);
}

std::expected<ExitCode, ExitCode> run_pipeline(PipelineShared shared) {
    const bool debug = shared.is_debug();
    PoolThreads pool;
    auto filtered = begin(std::move(shared)) | collect_files | affected | prescan | filter_metadata;
    // The static stages are done: no thread of ours may outlive them into user code.
    if (!pool.release()) support::log::warn("_velmora::pipeline", "the thread pool's threads could not be released");
    auto executed = std::move(filtered) | session | collect | validate | strict_or_skip | filter | execute;
    if (!executed) return std::unexpected(executed.error());
    // Retries are skipped in debug and after an interrupt or an early stop.
    if (!debug && !executed->state.interrupted && !executed->state.stopped_early) {
        executed = retry(std::move(*executed));
        if (!executed) return std::unexpected(executed.error());
    }
    return finalize(std::move(*executed));
}

}  // namespace velmora::pipeline
