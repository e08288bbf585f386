// The predicates each queried resource offers; each is also a field of that resource's entries.
#pragma once

#include <span>
#include <string_view>

#include "config/enums.h"

namespace velmora::query {

std::span<const std::string_view> resource_predicates(config::ResourceKind resource);

bool is_valid_predicate(config::ResourceKind resource, std::string_view name);

}  // namespace velmora::query
