// A test module and its tests, in run order.
#pragma once

#include <string>
#include <vector>

#include "types/test_item.h"

namespace velmora {

struct ModuleGroup {
    std::string path;
    std::vector<SharedItem> items;
};

}  // namespace velmora
