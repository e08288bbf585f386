// Stages 2 and 3: narrowing to the files git changes affect, and the static prescan.
#include <cstdio>

#include <fmt/format.h>

#include "discovery/affected.h"
#include "pipeline/pipeline.h"
#include "support/log.h"

namespace velmora::pipeline {

Stage<state::FilesCollected> affected(Pipeline<state::FilesCollected> p) {
    const auto& reference = p.shared.config.affected;
    if (!reference) return p;
    auto result = discovery::filter_affected_test_files(p.state.test_files, p.shared.config.rootdir, *reference);
    if (auto* error = std::get_if<AffectedError>(&result)) {
        support::log::warn("_velmora::pipeline",
                           fmt::format("--affected filtering failed ({}), running all tests", error->display()));
        return p;
    }
    if (std::holds_alternative<discovery::RunEverything>(result)) {
        support::log::info("_velmora::pipeline", "pyproject.toml changed \u2014 running all tests");
        return p;
    }
    auto& files = std::get<std::vector<fs::path>>(result);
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

Stage<state::Prescanned> prescan(Pipeline<state::FilesCollected> p) {
    auto outcomes = discovery::prescan_files(p.state.test_files);
    state::Prescanned next{std::move(p.state.test_files), std::move(p.state.conftests), {}, {}};
    double total = 0.0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const fs::path& path = next.test_files[i];
        if (std::holds_alternative<discovery::NoTests>(outcomes[i])) {
            support::log::debug("_velmora::prescan", "prescan: no tests, skipping", {{"path", path.string()}});
            continue;
        }
        if (std::holds_alternative<discovery::ParseFailed>(outcomes[i])) {
            // Kept, so that importing it reports the real error.
            next.records.push_back(PrescanRecord{path, {}, true});
            continue;
        }
        auto& result = std::get<discovery::PrescanResult>(outcomes[i]);
        for (const auto& item : result.items) total += item.expected_ms;
        if (!result.module_marks.empty()) next.module_marks[path] = std::move(result.module_marks);
        next.records.push_back(PrescanRecord{path, std::move(result.items), result.has_dynamic});
    }
    if (total > 0.0) p.shared.prescan_estimate = total;
    return Pipeline<state::Prescanned>{std::move(p.shared), std::move(next)};
}

}  // namespace velmora::pipeline
