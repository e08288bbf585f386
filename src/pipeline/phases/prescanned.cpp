// Stage 4: file-level selection, so that files which cannot hold a selected test are never
// imported.
#include <algorithm>

#include <tbb/parallel_for.h>

#include "discovery/file_discovery.h"
#include "discovery/selection.h"
#include "pipeline/pipeline.h"
#include "support/log.h"
#include "types/signal_guard.h"

namespace velmora::pipeline {

namespace {

// Whether one prescanned file may hold a selected test.
bool keep_record(const PrescanRecord& record, const PipelineShared& shared,
                 const std::optional<std::string>& expression, const std::unordered_set<std::string>& failed,
                 const std::map<fs::path, std::vector<std::string>>& module_marks) {
    if (record.dynamic) return true;  // tests made at import time are invisible here
    const config::Config& config = shared.config;
    const std::string path = record.path.string();
    // A file a node id names is always collected: the prescan cannot see every test (inherited
    // methods, tests made at import time), and the item-level selection decides.
    if (!config.node_ids.empty() && config.node_id_files.empty() &&
        !discovery::file_matches_node_ids(record.items, path, config.node_ids)) {
        return false;
    }
    if (expression) {
        auto marks = module_marks.find(record.path);
        if (!discovery::file_matches_expression(record.items, path, *expression,
                                                marks == module_marks.end() ? nullptr : &marks->second)) {
            return false;
        }
    }
    if (config.failed == config::FailedMode::Only && !failed.empty()) {
        if (!discovery::file_matches_failed(record.items, path, failed)) return false;
    }
    return true;
}

// The recorded failures when one of them lies in these files; none otherwise, so that --lf over
// tests with no recorded failure runs them all instead of nothing.
std::unordered_set<std::string> recorded_failures_in(const std::vector<PrescanRecord>& records,
                                                     std::unordered_set<std::string> failed) {
    std::unordered_set<std::string_view> failed_files;
    for (const auto& id : failed) failed_files.insert(std::string_view(id).substr(0, id.find("::")));
    bool in_scope = std::any_of(records.begin(), records.end(), [&](const PrescanRecord& record) {
        return failed_files.contains(record.path.native());
    });
    if (!in_scope) failed.clear();
    return failed;
}

}  // namespace

Stage<state::MetadataFiltered> keep_every_file(Pipeline<state::FilesCollected> p) {
    std::vector<fs::path> files = p.state.test_files;
    return Pipeline<state::MetadataFiltered>{
        std::move(p.shared), {std::move(p.state.test_files), std::move(p.state.conftests), std::move(files), false}};
}

bool metadata_filter_applies(const PipelineShared& shared) {
    const config::Config& config = shared.config;
    return !config.node_ids.empty() || shared.expression() || config.failed == config::FailedMode::Only ||
        config.affected.has_value();
}

Stage<state::MetadataFiltered> filter_metadata(Pipeline<state::Prescanned> p) {
    const config::Config& config = p.shared.config;
    auto expression = p.shared.expression();
    state::MetadataFiltered next{std::move(p.state.test_files), std::move(p.state.conftests), {}, false};
    const auto& records = p.state.records;
    if (!metadata_filter_applies(p.shared)) {
        for (const auto& record : records) next.files.push_back(record.path);
        return Pipeline<state::MetadataFiltered>{std::move(p.shared), std::move(next)};
    }

    std::unordered_set<std::string> failed;
    if (config.failed == config::FailedMode::Only)
        failed = recorded_failures_in(records, p.shared.cache.last_failed_ids());
    std::vector<char> keep(records.size(), 0);
    SignalsBlocked blocked;  // pool threads may start here and must not take Ctrl-C
    tbb::parallel_for(std::size_t{0}, records.size(), [&](std::size_t i) {
        keep[i] = keep_record(records[i], p.shared, expression, failed, p.state.module_marks);
    });
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (keep[i]) next.files.push_back(records[i].path);
    }
    next.conftests = discovery::conftests_for_modules(next.conftests, next.files);
    support::log::info("_velmora::pipeline", "lazy collection: filtered by prescan metadata",
                       {{"total_files", std::to_string(records.size())},
                        {"matched_files", std::to_string(next.files.size())},
                        {"conftests", std::to_string(next.conftests.size())}});
    next.lazy = true;
    return Pipeline<state::MetadataFiltered>{std::move(p.shared), std::move(next)};
}

}  // namespace velmora::pipeline
