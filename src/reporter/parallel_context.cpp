/*
 * Renders one dim line naming the worker and at most kListed of the tests running beside it.
 */
#include "reporter/parallel_context.h"

#include <fmt/format.h>

#include "reporter/format/color.h"

namespace velmora::reporter {

std::string ParallelContext::fmt_line(bool color) const {
    std::string list;
    if (concurrent.empty()) {
        list = "(none)";
    } else {
        std::size_t shown = std::min(concurrent.size(), kListed);
        for (std::size_t i = 0; i < shown; ++i) {
            if (i > 0) list += ", ";
            list += concurrent[i];
        }
        // The extra count adds unshown listed ids and unlisted ones: five ids with two unlisted
        // give "+4 more".
        std::size_t more = concurrent.size() - shown + unlisted;
        if (more > 0) list = fmt::format("{} (+{} more)", list, more);
    }
    return format::color_dim(fmt::format("  worker #{} | concurrent: {}", worker_number, list), color);
}

}  // namespace velmora::reporter
