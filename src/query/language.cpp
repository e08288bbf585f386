/*
 * Chains the query steps: lex, parse, then, in compile_query, a predicate check against the
 * resource. The first failing step's error is returned unchanged.
 */
#include "query/language.h"

namespace velmora::query {

std::expected<Expr, DslError> parse_expression(std::string_view text) {
    auto tokens = lex(text);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    return parse(*tokens);
}

std::expected<Expr, DslError> compile_query(std::string_view text, config::ResourceKind resource) {
    auto expr = parse_expression(text);
    if (!expr) return expr;
    if (auto valid = validate_predicates(*expr, resource); !valid) return std::unexpected(std::move(valid.error()));
    return expr;
}

}  // namespace velmora::query
