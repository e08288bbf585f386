/*
 * Renders the dim line shown under a worker's result: the worker's number and at most three node
 * ids still in flight, plus a count of the rest. For example, five ids give "a, b, c (+2 more)",
 * and none gives "(none)".
 */
#include "parallel/parallel_context.h"

#include <fmt/format.h>

#include "reporter/format/color.h"

namespace velmora::parallel {

namespace {
constexpr std::size_t kShownConcurrent = 3;
}

std::string ParallelContext::fmt_line(bool color) const {
    std::string list;
    if (concurrent.empty()) {
        list = "(none)";
    } else {
        std::size_t shown = std::min(concurrent.size(), kShownConcurrent);
        for (std::size_t i = 0; i < shown; ++i) {
            if (i > 0) list += ", ";
            list += concurrent[i];
        }
        if (concurrent.size() > kShownConcurrent) {
            list = fmt::format("{} (+{} more)", list, concurrent.size() - kShownConcurrent);
        }
    }
    return reporter::format::color_dim(fmt::format("  worker #{} | concurrent: {}", worker_number, list), color);
}

} // namespace velmora::parallel
