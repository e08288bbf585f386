#include "module/dispatch.h"

#include <cstdio>

namespace velmora::pipeline {

py::Result<int> run(const std::vector<std::string>&) {
    std::fputs("error: velmora is not built far enough to run yet\n", stderr);
    return 4;
}

} // namespace velmora::pipeline
