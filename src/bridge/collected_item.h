// One test as the companion package reports it from collecting a module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/test_item.h"

namespace velmora::bridge {

struct CollectedItem {
    std::string fn_name;
    std::uint64_t lineno = 0;
    std::vector<std::string> markers;
    std::optional<std::string> param_id;
    std::vector<std::pair<std::string, std::string>> param_values;
    bool is_async = false;
    std::vector<std::string> fixture_names;
    std::vector<std::string> fixref_names;

    bool operator==(const CollectedItem&) const = default;

    // The test item of this record in module `path`; its id is built from path, name and case.
    TestItem to_test_item(const ModulePath& path) const& { return CollectedItem(*this).into_test_item(path); }

    // The same, taking this record's contents.
    TestItem into_test_item(const ModulePath& path) && {
        TestItem item = TestItem::make(path, std::move(fn_name), std::move(param_id));
        item.lineno = static_cast<LineNo>(lineno);
        item.markers = std::move(markers);
        item.param_values = std::move(param_values);
        item.is_async = is_async;
        item.fixture_names = std::move(fixture_names);
        item.fixref_names = std::move(fixref_names);
        return item;
    }
};

}  // namespace velmora::bridge
