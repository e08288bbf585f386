// What was going on around a result that a worker process produced.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmora::reporter {

struct ParallelContext {
    // Node ids handed to workers and not yet answered when the result arrived: the first few of
    // them, and how many more there were. Listing them all would copy every test in flight for
    // every result, and only a few are ever shown.
    std::vector<std::string> concurrent;
    std::size_t worker_number = 0;  // the worker's index + 1
    std::size_t unlisted = 0;  // concurrent tests beyond those in `concurrent`

    // How many of them a context lists.
    static constexpr std::size_t kListed = 3;

    // "  worker #2 | concurrent: a, b, c (+1 more)", dim when `color` is on.
    std::string fmt_line(bool color) const;
};

}  // namespace velmora::reporter
