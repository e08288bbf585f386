/*
 * Gives each kind of DslError its message, optional span label and optional help line by visiting
 * the kind variant. Only unterminated strings and regexes label a span, and only four kinds offer
 * help.
 */
#include "query/dsl_error.h"

#include <fmt/format.h>

#include "query/resource.h"
#include "types/overloaded.h"

namespace velmora::query {

using namespace dsl_error;

// One lambda per alternative and no catch-all, so a new alternative without a message here stops
// std::visit from compiling.
std::string DslError::message() const {
    return std::visit(
        overloaded{
            [](const UnterminatedString&) { return std::string("unterminated string literal"); },
            [](const UnterminatedRegex&) { return std::string("unterminated regex literal"); },
            [](const EmptyExpression&) { return std::string("empty expression"); },
            [](const UnmatchedParen&) { return std::string("unmatched ')'"); },
            [](const MissingParens& e) { return fmt::format("expected '(' after predicate name '{}'", e.name); },
            [](const ParseError& e) { return fmt::format("parse error: {}", e.message); },
            [](const InvalidPredicate& e) {
                return fmt::format("predicate '{}' is not valid for resource '{}'", e.predicate,
                                   config::enum_word(e.resource));
            },
            [](const InvalidRegex& e) { return fmt::format("invalid regex pattern '{}': {}", e.pattern, e.reason); },
        },
        kind);
}

// The label texts are string literals, so the string_view in Label stays valid for as long as the
// program runs.
std::optional<Label> DslError::label() const {
    if (const auto* e = std::get_if<UnterminatedString>(&kind)) return Label{e->span, "string starts here"};
    if (const auto* e = std::get_if<UnterminatedRegex>(&kind)) return Label{e->span, "regex starts here"};
    return std::nullopt;
}

// The generic lambda gives every other kind no help line, so a new kind compiles here without
// adding one.
std::optional<std::string> DslError::help() const {
    return std::visit(overloaded{
                          [](const UnterminatedString&) -> std::optional<std::string> {
                              return "close the string with a matching quote character";
                          },
                          [](const UnterminatedRegex&) -> std::optional<std::string> {
                              return "close the regex with a matching '/'";
                          },
                          [](const MissingParens& e) -> std::optional<std::string> {
                              return fmt::format("predicates require parentheses: {}() or {}(value)", e.name, e.name);
                          },
                          [](const InvalidPredicate& e) -> std::optional<std::string> {
                              // Lists every predicate of the error's resource, joined by ", ",
                              // e.g. "valid predicates: a, b".
                              return fmt::format("valid predicates: {}",
                                                 fmt::join(resource_predicates(e.resource), ", "));
                          },
                          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                      },
                      kind);
}

}  // namespace velmora::query
