// Why a filter expression was rejected. Each error has a fixed message, and may label a span of
// the expression and offer a help line; the diagnostic renderer shows all three.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/enums.h"
#include "query/span.h"

namespace velmora::query {

namespace dsl_error {
struct UnterminatedString {
    Span span;  // from the opening quote to the end of the expression
};
struct UnterminatedRegex {
    Span span;  // from the opening "/" to the end of the expression
};
struct EmptyExpression {};
struct UnmatchedParen {};
struct MissingParens {
    std::string name;
};
struct ParseError {
    std::string message;
};
struct InvalidPredicate {
    std::string predicate;
    config::ResourceKind resource;
};
struct InvalidRegex {
    std::string pattern;
    std::string reason;  // the regex compiler's explanation
};
}  // namespace dsl_error

struct Label {
    Span span;
    std::string_view text;
};

struct DslError {
    std::variant<dsl_error::UnterminatedString, dsl_error::UnterminatedRegex, dsl_error::EmptyExpression,
                 dsl_error::UnmatchedParen, dsl_error::MissingParens, dsl_error::ParseError,
                 dsl_error::InvalidPredicate, dsl_error::InvalidRegex>
        kind;

    // The plain display, e.g. "parse error: expected RParen, got end of input".
    std::string message() const;
    std::optional<Label> label() const;
    std::optional<std::string> help() const;
};

}  // namespace velmora::query
