// The tokens of a filter expression such as `name(foo) & !mark(slow)`.
#pragma once

#include <string>
#include <string_view>

#include "query/span.h"

namespace velmora::query {

enum class TokenKind {
    Ident,  // a predicate name
    Str,  // a quoted string, or a bare word in value position
    Regex,  // the text between two "/"
    LParen,
    RParen,
    Amp,  // &
    Pipe,  // |
    Bang,  // !
    Tilde,  // ~
    Eq,  // =
    And,  // the word "and"
    Or,  // the word "or"
    Not,  // the word "not"
};

struct Token {
    TokenKind kind;
    std::string text;  // only Ident, Str and Regex carry text
    Span span;  // where the token stands in the expression
};

std::string_view token_kind_name(TokenKind kind);

bool has_text(TokenKind kind);

// The form used inside error messages: `LParen`, or `Ident("foo")` for the kinds with text, with
// quotes, backslashes and control characters escaped.
std::string debug_form(const Token& token);

// The same for a position that may be past the last token: "end of input" there.
std::string debug_form(const Token* token);

}  // namespace velmora::query
