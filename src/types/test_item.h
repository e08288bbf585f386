// One collected test: a function, or one case of a parametrized function.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/node_id.h"

namespace velmora {

struct TestItem {
    std::filesystem::path path;  // the module file it was collected from
    std::string fn_name;  // "test_x", or "Class::test_x" for methods
    std::vector<std::string> markers;
    std::vector<std::pair<std::string, std::string>> param_values;  // (name, repr) of this case
    std::vector<std::string> fixture_names;
    std::vector<std::string> fixref_names;
    std::optional<std::string> param_id;
    NodeId id;
    LineNo lineno = 0;
    bool is_async = false;

    // Builds the item and its id from path, function name and parameter id.
    static TestItem make(std::filesystem::path path, std::string fn_name, std::optional<std::string> param_id);
};

// After collection items are immutable and shared; stages pass these handles around, so
// reordering, grouping and filtering never copy an item.
using SharedItem = std::shared_ptr<const TestItem>;

}  // namespace velmora
