// Stages 2 and 3: narrowing to the files git changes affect, and the static prescan.
#include <cstdio>

#include <fmt/format.h>

#include "discovery/affected.h"
#include "pipeline/pipeline.h"
#include "support/log.h"

namespace velmora::pipeline {

Stage<state::FilesCollected> affected(Pipeline<state::FilesCollected> p) {
    const auto& reference = p.shared.config.affected;
    // When no --affected reference is configured, every file stays.
    if (!reference) return p;
    auto result = discovery::filter_affected_test_files(p.state.test_files, p.shared.config.rootdir, *reference);
    // If the git-based filter fails, only a warning is logged and the run falls back to all
    // collected files.
    if (auto* error = std::get_if<AffectedError>(&result)) {
        support::log::warn("_velmora::pipeline",
                           fmt::format("--affected filtering failed ({}), running all tests", error->display()));
        return p;
    }
    // RunEverything keeps every file, which the log reports as a pyproject.toml change.
    if (std::holds_alternative<discovery::RunEverything>(result)) {
        support::log::info("_velmora::pipeline", "pyproject.toml changed \u2014 running all tests");
        return p;
    }
    auto& files = std::get<std::vector<fs::path>>(result);
    // An empty affected set ends the run with success before anything is imported.
    if (files.empty()) {
        std::fputs("no changes detected \u2014 nothing to test\n", stdout);
        std::fflush(stdout);
        return std::unexpected(ExitCode::Success);
    }
    support::log::info("_velmora::pipeline", "running affected tests only",
                       {{"affected", std::to_string(files.size())},
                        {"total", std::to_string(p.state.test_files.size())},
                        {"base", *reference}});
    p.state.test_files = std::move(files);
    return p;
}

namespace {

// Whether reading `file` can wait: collection will serve it from the module cache (strict mode
// reads every file itself) and no metadata filter looks at what the prescan finds.
bool prescan_can_wait(const PipelineShared& shared, const fs::path& file) {
    // A file that cannot be stamped is never deferred. Otherwise the file is deferred only when
    // the cache serves the module for exactly this stamp.
    auto stamp = cache::FileStamp::of(file);
    return stamp && shared.cache.serves_module(file.string(), *stamp);
}

double expected_ms(const discovery::PrescanOutcome& outcome) {
    double total = 0.0;
    // NoTests and ParseFailed outcomes add nothing to the estimate.
    if (const auto* result = std::get_if<discovery::PrescanResult>(&outcome)) {
        for (const auto& item : result->items) total += item.expected_ms;
    }
    return total;
}

}  // namespace

Stage<state::Prescanned> prescan(Pipeline<state::FilesCollected> p) {
    std::vector<fs::path> files = std::move(p.state.test_files);
    // There is one flag per file, in file order. The flags let the loop below tell deferred files
    // from those actually read.
    std::vector<char> deferred(files.size(), 0);
    std::vector<fs::path> to_read;
    // Deferral is off when a metadata filter applies or strict mode is set, because both need what
    // the prescan finds.
    const bool may_defer = !metadata_filter_applies(p.shared) && !p.shared.config.strict.has_value();
    for (std::size_t i = 0; i < files.size(); ++i) {
        deferred[i] = may_defer && prescan_can_wait(p.shared, files[i]);
        if (deferred[i]) {
            p.shared.prescan_deferred.push_back(files[i]);
        } else {
            to_read.push_back(files[i]);
        }
    }
    auto outcomes = discovery::prescan_files(to_read);
    state::Prescanned next{std::move(files), std::move(p.state.conftests), {}, {}};
    double total = 0.0;
    // The outcomes line up with to_read, so `read` advances only for files that were read. For
    // example, with files [a, b, c] and b deferred, to_read is [a, c]: a uses outcomes[0], b is
    // skipped, and c uses outcomes[1].
    for (std::size_t i = 0, read = 0; i < next.test_files.size(); ++i) {
        const fs::path& path = next.test_files[i];
        if (deferred[i]) {
            // A deferred file stays as a record with no items and no dynamic flag. Its time is
            // added later by complete_prescan_estimate.
            next.records.push_back(PrescanRecord{path, {}, false});
            continue;
        }
        auto& outcome = outcomes[read++];
        // A file with no tests gets no record, so later stages never see it.
        if (std::holds_alternative<discovery::NoTests>(outcome)) {
            support::log::debug("_velmora::prescan", "prescan: no tests, skipping", {{"path", path.string()}});
            continue;
        }
        if (std::holds_alternative<discovery::ParseFailed>(outcome)) {
            // Kept, so that importing it reports the real error.
            next.records.push_back(PrescanRecord{path, {}, true});
            continue;
        }
        total += expected_ms(outcome);
        auto& result = std::get<discovery::PrescanResult>(outcome);
        if (!result.module_marks.empty()) next.module_marks[path] = std::move(result.module_marks);
        next.records.push_back(PrescanRecord{path, std::move(result.items), result.has_dynamic});
    }
    // The estimate is stored only when it is positive. A total of zero leaves the previous value,
    // possibly empty.
    if (total > 0.0) p.shared.prescan_estimate = total;
    return Pipeline<state::Prescanned>{std::move(p.shared), std::move(next)};
}

std::optional<double> complete_prescan_estimate(PipelineShared& shared) {
    // With nothing deferred, the stored estimate is returned as it is.
    if (shared.prescan_deferred.empty()) return shared.prescan_estimate;
    // One file after the other on this thread: user code runs by now, and no thread of ours may.
    double total = shared.prescan_estimate.value_or(0.0);
    for (const auto& path : shared.prescan_deferred) total += expected_ms(discovery::prescan_with_ast(path, false));
    // Clearing the list makes a second call return the stored estimate without reading the files
    // again.
    shared.prescan_deferred.clear();
    if (total > 0.0) shared.prescan_estimate = total;
    return shared.prescan_estimate;
}

}  // namespace velmora::pipeline
