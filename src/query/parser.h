#pragma once

#include <expected>
#include <span>

#include "query/dsl_error.h"
#include "query/expr.h"
#include "query/token.h"

namespace velmora::query {

// How deeply "(" groups and "!"/"not" negations may nest (counted together). The parser and the
// evaluator recurse once per level, so the bound keeps both within a small, fixed stack; deeper
// input is rejected with a parse error instead of overflowing the stack.
inline constexpr int kMaxNesting = 200;

// Builds the tree of `a & b | !c ...`. Binary operators share one precedence level and group to
// the left.
std::expected<Expr, DslError> parse(std::span<const Token> tokens);

}  // namespace velmora::query
