#pragma once

#include "query/entry.h"
#include "query/expr.h"

namespace velmora::query {

// Whether the entry satisfies the expression. Meant for validated expressions; a predicate whose
// field the entry lacks, or whose regex did not compile, is simply false.
bool eval(const Expr& expr, const QueryEntry& entry);

}  // namespace velmora::query
