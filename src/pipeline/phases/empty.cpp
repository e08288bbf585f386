// Stage 1: the test files and conftest files under the configured roots.
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "discovery/file_discovery.h"
#include "pipeline/pipeline.h"
#include "support/print.h"

namespace velmora::pipeline {

Stage<state::Empty> begin(PipelineShared shared) { return Pipeline<state::Empty>{std::move(shared), {}}; }

Stage<state::FilesCollected> collect_files(Pipeline<state::Empty> p) {
    // A path typed on the command line that does not exist is a typo, not an empty selection.
    std::vector<std::string> typed = p.shared.typed_paths();
    for (std::size_t i = 0; i < typed.size() && i < p.shared.config.paths.size(); ++i) {
        std::error_code ec;
        if (!fs::exists(p.shared.config.paths[i], ec)) {
            support::print(stderr, "error: file or directory not found: {}\n", typed[i]);
            return std::unexpected(ExitCode::UsageError);
        }
    }
    auto found = discovery::collect_files(discovery_input(p.shared.config));
    if (!found) {
        support::print(stderr, "error: invalid glob pattern in python_files: {}\n", found.error().text());
        return std::unexpected(ExitCode::UsageError);
    }
    return Pipeline<state::FilesCollected>{std::move(p.shared), {std::move(found->files), std::move(found->conftests)}};
}

}  // namespace velmora::pipeline
