/*
 * Builds node id text, and the single empty buffer that every default NodeId shares.
 */
#include "types/node_id.h"

namespace velmora {

NodeId NodeId::make(std::string_view module, std::string_view name, std::optional<std::string_view> param_id) {
    std::string text;
    // Reserves the exact length: two bytes for "::", plus two for the brackets when there is a
    // parameter id.
    text.reserve(module.size() + name.size() + 2 + (param_id ? param_id->size() + 2 : 0));
    text.append(module).append("::").append(name);
    if (param_id) text.append("[").append(*param_id).append("]");
    return NodeId(std::move(text));
}

const std::shared_ptr<const std::string>& NodeId::empty_text() {
    static const auto empty = std::make_shared<const std::string>();
    return empty;
}

}  // namespace velmora
