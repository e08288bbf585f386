/*
 * Builds test items with their ids, and the empty path every default ModulePath shares.
 */
#include "types/test_item.h"

namespace velmora {

TestItem TestItem::make(ModulePath path, std::string fn_name, std::optional<std::string> param_id) {
    TestItem item;
    item.id =
        NodeId::make(path.native(), fn_name, param_id ? std::optional<std::string_view>(*param_id) : std::nullopt);
    item.path = std::move(path);
    item.fn_name = std::move(fn_name);
    item.param_id = std::move(param_id);
    return item;
}

const std::shared_ptr<const std::filesystem::path>& ModulePath::empty_path() {
    static const auto empty = std::make_shared<const std::filesystem::path>();
    return empty;
}

}  // namespace velmora
