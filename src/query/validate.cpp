/*
 * Walks the compiled expression and reports the first predicate the resource lacks, or the first
 * whose regex failed to compile.
 */
#include "query/validate.h"

#include <re2/re2.h>

#include "query/resource.h"

namespace velmora::query {

std::expected<void, DslError> validate_predicates(const Expr& expr, config::ResourceKind resource) {
    std::optional<DslError> error;
    for_each_predicate(expr, [&](const expr::Predicate& p) {
        if (!is_valid_predicate(resource, p.name)) {
            error = DslError{dsl_error::InvalidPredicate{p.name, resource}};
        } else if (p.matcher == Matcher::Regex && !p.regex->ok()) {
            error = DslError{dsl_error::InvalidRegex{p.argument, p.regex->error()}};
        }
        // Returning false stops the walk, so `error` keeps the first problem rather than the last.
        return !error;
    });
    if (error) return std::unexpected(std::move(*error));
    return {};
}

}  // namespace velmora::query
