// What was going on around a result that a worker process produced.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmora::parallel {

struct ParallelContext {
    std::vector<std::string> concurrent;  // node ids other workers were running when the result arrived
    std::size_t worker_number = 0;        // the worker's index + 1

    // "  worker #2 | concurrent: a, b, c (+1 more)", dim when `color` is on.
    std::string fmt_line(bool color) const;
};

} // namespace velmora::parallel
