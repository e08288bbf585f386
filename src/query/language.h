// The query language as one include: tokens, tree, errors, and the three steps every caller runs
// in order — lex, parse, validate — before evaluating entries.
#pragma once

#include <expected>
#include <string_view>

#include "config/enums.h"
#include "query/diagnostic.h"
#include "query/dsl_error.h"
#include "query/entry.h"
#include "query/eval.h"
#include "query/expr.h"
#include "query/lexer.h"
#include "query/parser.h"
#include "query/resource.h"
#include "query/validate.h"

namespace velmora::query {

// Lex and parse, without checking predicates against a resource.
std::expected<Expr, DslError> parse_expression(std::string_view text);

// Lex, parse and validate for `resource`: an expression ready for `eval`, or the first error.
std::expected<Expr, DslError> compile_query(std::string_view text, config::ResourceKind resource);

}  // namespace velmora::query
