// Stages 2 and 3: narrowing to the files git changes affect, and the static prescan.
#include "module/log.h"
#include "pipeline/pipeline.h"

namespace velmora::pipeline {

Stage<state::FilesCollected> affected(Pipeline<state::FilesCollected> p) {
    // Selection by git changes is not built yet: every file stays.
    return p;
}

Stage<state::Prescanned> prescan(Pipeline<state::FilesCollected> p) {
    auto outcomes = discovery::prescan_files(p.state.test_files);
    state::Prescanned next{std::move(p.state.test_files), std::move(p.state.conftests), {}, {}};
    double total = 0.0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const fs::path& path = next.test_files[i];
        if (std::holds_alternative<discovery::NoTests>(outcomes[i])) {
            log::debug("_velmora::prescan", "prescan: no tests, skipping", {{"path", path.string()}});
            continue;
        }
        if (std::holds_alternative<discovery::ParseFailed>(outcomes[i])) {
            // Kept, so that importing it reports the real error.
            next.records.push_back(PrescanRecord{path, {}, true});
            continue;
        }
        auto& result = std::get<discovery::PrescanResult>(outcomes[i]);
        for (const auto& item : result.items) total += item.body_weight;
        if (!result.module_marks.empty()) next.module_marks[path] = std::move(result.module_marks);
        next.records.push_back(PrescanRecord{path, std::move(result.items), result.has_dynamic});
    }
    if (total > 0.0) p.shared.prescan_estimate = total;
    return Pipeline<state::Prescanned>{std::move(p.shared), std::move(next)};
}

} // namespace velmora::pipeline
