// Stages 7 and 8: every requested fixture exists; strict mode decides what runs.
#include <fmt/format.h>

#include "config/edit_distance.h"
#include "pipeline/pipeline.h"

namespace velmora::pipeline {

Stage<state::Collected> validate(Pipeline<state::Collected> p) {
    auto unknown = p.state.session->validate_fixture_names(p.state.items);
    if (!unknown) return std::unexpected(3);
    if (unknown->empty()) return p;

    auto registered = p.state.session->registered_fixture_names();
    std::vector<std::string> names = registered ? std::move(*registered) : std::vector<std::string>{};
    std::string lines;
    for (const auto& [id, fixture] : *unknown) {
        if (!lines.empty()) lines += '\n';
        if (auto suggestion = closest_match(fixture, names, 2)) {
            lines += fmt::format("  {} - fixture '{}' not found (did you mean '{}'?)", id.view(), fixture, *suggestion);
        } else {
            lines += fmt::format("  {} - fixture '{}' not found", id.view(), fixture);
        }
    }
    return std::unexpected(
        early_report(p.shared, {CollectError{collect_error::Message{"ERROR collecting tests\n" + lines}}}));
}

Stage<state::PreFilter> strict_or_skip(Pipeline<state::Collected> p) {
    // Strict mode is not built yet: every collected test runs.
    return Pipeline<state::PreFilter>{std::move(p.shared),
                                      {std::move(p.state.files), std::move(p.state.conftests),
                                       std::move(p.state.items), {}, {}, std::move(p.state.session)}};
}

} // namespace velmora::pipeline
