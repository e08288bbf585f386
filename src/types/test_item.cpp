#include "types/test_item.h"

namespace velmora {

TestItem TestItem::make(std::filesystem::path path, std::string fn_name, std::optional<std::string> param_id) {
    TestItem item;
    item.id =
        NodeId::make(path.string(), fn_name, param_id ? std::optional<std::string_view>(*param_id) : std::nullopt);
    item.path = std::move(path);
    item.fn_name = std::move(fn_name);
    item.param_id = std::move(param_id);
    return item;
}

}  // namespace velmora
