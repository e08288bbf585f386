// Stage 9: item-level selection.
#include <cstdio>

#include <fmt/format.h>

#include "discovery/selection.h"
#include "pipeline/pipeline.h"
#include "support/log.h"
#include "support/print.h"

namespace velmora::pipeline {

namespace {

// Keeps the shard's part of the selection, in the selection's order, and says so: always when
// the shard is empty (the run then succeeds with nothing to do), else at -v.
void keep_shard(PipelineShared& shared, const config::ShardSpec& spec, std::vector<SharedItem>& items) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    // The ids are taken in item order, so kept[i] refers to items[i].
    for (const auto& item : items) ids.push_back(item->id.str());
    auto [kept, plan] = shard_selection(shared, spec, ids);
    std::vector<SharedItem> part;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (kept[i]) part.push_back(std::move(items[i]));
    }
    // The shard run records the selection size before sharding and the number kept after it.
    ShardRun run{spec, items.size(), part.size(), plan.basis, plan.suite_id, plan.plan_id};
    items = std::move(part);
    // An empty shard always prints its line on stdout, and the run then goes on with no items.
    if (run.kept == 0) {
        support::print("{}\n", shard_line(run));
        std::fflush(stdout);
    } else if (shared.config.verbosity != config::Verbosity::Normal) {
        support::print(stderr, "{}\n", balance_line(spec, plan));
    }
    // Setting shard is what makes finalize skip merging timings and outcomes into the cache.
    shared.shard = std::move(run);
}

}  // namespace

Stage<state::Ready> filter(Pipeline<state::PreFilter> p) {
    const config::Config& config = p.shared.config;
    auto& items = p.state.items;
    // The filters run in this order: node ids, expression, last failures, then shard. Each one
    // narrows or reorders the result of the one before.
    items = discovery::filter_by_node_ids(std::move(items), config.node_ids, config.node_id_files);

    if (auto expression = p.shared.expression()) {
        auto selected = discovery::filter_by_expression(std::move(items), *expression);
        // An invalid expression ends the run with the rendered error as a collection error.
        if (!selected) {
            std::string rendered = discovery::format_dsl_error(*expression, selected.error());
            return std::unexpected(early_report(p.shared, {CollectError{collect_error::Message{std::move(rendered)}}}));
        }
        items = std::move(*selected);
    }

    if (config.failed == config::FailedMode::Only) {
        auto failed = p.shared.cache.last_failed_ids();
        // With no recorded failures at all, every selected test runs.
        if (failed.empty()) {
            support::log::info("_velmora::pipeline", "no recorded failures \u2014 running all tests",
                               {{"count", std::to_string(items.size())}});
        } else {
            std::size_t total = items.size();
            auto kept = discovery::filter_last_failed(items, failed);
            // When failures are recorded but none of them is among the selected tests, all
            // selected tests run instead of none.
            if (kept.empty()) {
                support::log::info("_velmora::pipeline",
                                   "no recorded failures among the selected tests \u2014 running them all",
                                   {{"count", std::to_string(items.size())}});
            } else {
                items = std::move(kept);
            }
            support::log::info("_velmora::pipeline", "running tests in --failed=only mode",
                               {{"running", std::to_string(items.size())}, {"total", std::to_string(total)}});
        }
    } else if (config.failed == config::FailedMode::First) {
        // First mode only reorders the items: previously failed tests come first and none are
        // dropped.
        items = discovery::sort_failed_first(std::move(items), p.shared.cache.last_failed_ids());
    }
    // Sharding comes after every filter, so the shards split the selection that would actually
    // run.
    if (auto spec = p.shared.sharding().shard) keep_shard(p.shared, *spec, items);

    // --collect-only: the node ids that would run, and nothing runs.
    if (const auto* run = std::get_if<config::RunArgs>(&p.shared.command); run && run->collect_only) {
        // Collect-only lists the ids left after sharding and exits with success without running
        // anything.
        for (const auto& item : items) support::print("{}\n", item->id.view());
        std::fflush(stdout);
        return std::unexpected(ExitCode::Success);
    }
    return Pipeline<state::Ready>{std::move(p.shared), state::Ready{std::move(p.state)}};
}

}  // namespace velmora::pipeline
