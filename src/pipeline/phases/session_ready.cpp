// Stage 6: collection through the fixture session.
#include <cstdio>

#include <fmt/format.h>

#include "discovery/file_discovery.h"
#include "discovery/selection.h"
#include "pipeline/pipeline.h"
#include "support/log.h"
#include "support/print.h"

namespace velmora::pipeline {

// Collects the items and adds doctests, then ends the run on any collection error. Next it gathers
// violations and rejects node ids that match no test, and only then narrows the items to the node
// ids.
Stage<state::Collected> collect(Pipeline<state::SessionReady> p) {
    const config::Config& config = p.shared.config;
    p.shared.cache.invalidate_modules();
    CollectResult collected = collect_items(p.state.files, config, *p.state.session, p.shared.cache);

    if (config.doctest_modules) {
        auto doctest_files = discovery::collect_doctest_files(discovery_input(config));
        auto doctests = collect_doctest_items(doctest_files);
        support::log::info("_velmora::collection", "collected doctest items",
                           {{"doctest_files", std::to_string(doctest_files.size())},
                            {"doctest_items", std::to_string(doctests.size())}});
        // Doctest items are appended after the regular ones, so the node-id check and filter below
        // see them too.
        collected.items.insert(collected.items.end(), doctests.begin(), doctests.end());
    }
    // Any collection error ends the run here, with the code that early_report returns.
    if (!collected.errors.empty()) return std::unexpected(early_report(p.shared, std::move(collected.errors)));

    std::vector<bridge::RawViolation> violations = std::move(p.state.violations);
    for (auto& violation : collected.violations) violations.push_back(std::move(violation));
    // The unused-fixture check runs only in strict, unnarrowed runs. If the lookup itself fails,
    // an error is printed and the run goes on.
    if (config.strict && !config.narrowed) {
        if (auto unused = p.state.session->find_unused_fixtures(collected.items)) {
            for (auto& violation : *unused) violations.push_back(std::move(violation));
        } else {
            support::print(stderr, "error: looking for unused fixtures failed: {}\n", unused.error().display());
        }
    }
    // A node id of a test that does not exist is a typo, not an empty selection.
    auto unmatched = discovery::unmatched_node_ids(collected.items, config.node_ids);
    if (!unmatched.empty()) {
        std::vector<NodeId> typed = p.shared.typed_node_ids();
        // unmatched holds indices into config.node_ids. Each is printed as typed when a typed
        // entry exists at that index, else in its resolved form.
        for (std::size_t i : unmatched) {
            support::print(stderr, "error: no test matches {}\n",
                           i < typed.size() ? typed[i].view() : config.node_ids[i].view());
        }
        return std::unexpected(ExitCode::UsageError);
    }
    collected.items = discovery::filter_by_node_ids(std::move(collected.items), config.node_ids, config.node_id_files);
    if (collected.profile) {
        // The profile gets the conftest import time measured by the session stage before it is
        // printed.
        collected.profile->conftest_us = p.state.session_us;
        support::print(stderr, "{}\n", format_collection_profile(*collected.profile));
        std::fflush(stderr);
    }
    return Pipeline<state::Collected>{
        std::move(p.shared),
        {std::move(p.state.files), std::move(p.state.conftests), std::move(collected.items), std::move(violations),
         std::move(collected.profile), std::move(p.state.session), std::move(collected.cached_fixtures)}};
}

}  // namespace velmora::pipeline
