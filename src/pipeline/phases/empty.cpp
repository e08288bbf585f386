// Stage 1: the test files and conftest files under the configured roots.
#include <cstdio>

#include <fmt/format.h>

#include "discovery/file_discovery.h"
#include "pipeline/pipeline.h"

namespace velmora::pipeline {

Stage<state::FilesCollected> collect_files(Pipeline<state::Empty> p) {
    auto found = discovery::collect_files(discovery_input(p.shared.config));
    if (!found) {
        fmt::print(stderr, "error: invalid glob pattern in python_files: {}\n", found.error().text());
        return std::unexpected(4);
    }
    return Pipeline<state::FilesCollected>{std::move(p.shared),
                                           {std::move(found->files), std::move(found->conftests)}};
}

} // namespace velmora::pipeline
