#include "query/parser.h"

#include <fmt/format.h>

namespace velmora::query {
namespace {

using Result = std::expected<Expr, DslError>;

std::unexpected<DslError> parse_error(std::string message) {
    return std::unexpected(DslError{dsl_error::ParseError{std::move(message)}});
}

class Parser {
public:
    explicit Parser(std::span<const Token> tokens) : tokens_(tokens) {}

    Result parse_all() {
        if (tokens_.empty()) return std::unexpected(DslError{dsl_error::EmptyExpression{}});
        Result expr = parse_expr();
        if (!expr) return expr;
        if (const Token* extra = peek()) return parse_error(fmt::format("unexpected token {}", debug_form(*extra)));
        return expr;
    }

private:
    const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }

    bool next_is(TokenKind kind) const {
        const Token* t = peek();
        return t && t->kind == kind;
    }

    // expr: term (("&" | "and" | "|" | "or") term)*
    Result parse_expr() {
        Result left = parse_term();
        if (!left) return left;
        while (const Token* op = peek()) {
            bool is_and = op->kind == TokenKind::Amp || op->kind == TokenKind::And;
            bool is_or = op->kind == TokenKind::Pipe || op->kind == TokenKind::Or;
            if (!is_and && !is_or) break;
            ++pos_;
            Result right = parse_term();
            if (!right) return right;
            left = is_and ? make_and(std::move(*left), std::move(*right)) : make_or(std::move(*left), std::move(*right));
        }
        return left;
    }

    Result parse_term() {
        const Token* t = peek();
        if (!t) return std::unexpected(DslError{dsl_error::EmptyExpression{}});
        switch (t->kind) {
        case TokenKind::Bang:
        case TokenKind::Not: return nested([&]() -> Result {
                ++pos_;
                Result operand = parse_term();
                if (!operand) return operand;
                return make_not(std::move(*operand));
            });
        case TokenKind::LParen: return nested([&]() -> Result {
                ++pos_;
                Result inner = parse_expr();
                if (!inner) return inner;
                if (!next_is(TokenKind::RParen)) return std::unexpected(DslError{dsl_error::UnmatchedParen{}});
                ++pos_;
                return inner;
            });
        case TokenKind::RParen: return std::unexpected(DslError{dsl_error::UnmatchedParen{}});
        case TokenKind::Ident: return parse_predicate();
        default: return parse_error(fmt::format("unexpected token {}", debug_form(*t)));
        }
    }

    // Runs `parse_inner` one nesting level deeper, refusing to go past kMaxNesting.
    template <class F>
    Result nested(F parse_inner) {
        if (depth_ == kMaxNesting) {
            return parse_error(
                fmt::format("expression nested too deeply (more than {} levels of '(' and '!')", kMaxNesting));
        }
        ++depth_;
        Result result = parse_inner();
        --depth_;
        return result;
    }

    // Ident "(" [ Str | Regex | "~" Str | "=" Str ] ")"
    Result parse_predicate() {
        std::string name = tokens_[pos_++].text;
        if (!next_is(TokenKind::LParen)) return std::unexpected(DslError{dsl_error::MissingParens{name}});
        ++pos_;

        Matcher matcher = Matcher::Truthy;
        std::string argument;
        if (const Token* t = peek(); t && t->kind != TokenKind::RParen) {
            switch (t->kind) {
            case TokenKind::Str: matcher = Matcher::Contains; break;
            case TokenKind::Regex: matcher = Matcher::Regex; break;
            case TokenKind::Tilde:
            case TokenKind::Eq: {
                std::string_view op = t->kind == TokenKind::Tilde ? "~" : "=";
                matcher = t->kind == TokenKind::Tilde ? Matcher::Contains : Matcher::Equals;
                ++pos_;
                if (!next_is(TokenKind::Str)) {
                    return parse_error(fmt::format("expected string after '{}', got {}", op, debug_form(peek())));
                }
                break;
            }
            default: return parse_error(fmt::format("unexpected token in predicate argument: {}", debug_form(*t)));
            }
            argument = tokens_[pos_++].text;
        }
        if (!next_is(TokenKind::RParen)) return parse_error(fmt::format("expected RParen, got {}", debug_form(peek())));
        ++pos_;
        return make_predicate(std::move(name), matcher, std::move(argument));
    }

    std::span<const Token> tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

} // namespace

std::expected<Expr, DslError> parse(std::span<const Token> tokens) { return Parser(tokens).parse_all(); }

} // namespace velmora::query
