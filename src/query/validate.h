#pragma once

#include <expected>

#include "config/enums.h"
#include "query/dsl_error.h"
#include "query/expr.h"

namespace velmora::query {

// Checks, leftmost predicate first, that every predicate exists for the resource and that every
// regex compiled. Returns the first problem found.
std::expected<void, DslError> validate_predicates(const Expr& expr, config::ResourceKind resource);

}  // namespace velmora::query
