/*
 * Builds an expression tree from the lexer's tokens by recursive descent over one cursor, pos_.
 * parse_all runs parse_expr and then requires that no tokens remain. parse_expr folds terms left
 * to right, parse_term handles negation, parentheses and predicates, and parse_predicate reads a
 * name, its parentheses and an optional argument. A failing rule stores its error in error_ and
 * returns null, and every caller returns null on a null child, so the first error recorded is the
 * one reported. depth_ counts open "(" and "!" levels to bound recursion.
 */
#include "query/parser.h"

#include <fmt/format.h>

namespace velmora::query {
namespace {

// Recursive descent. Each rule returns the subtree, or null after recording the error; keeping
// the error out of the return value keeps every recursion level's stack frame small.
class Parser {
public:
    explicit Parser(std::span<const Token> tokens) : tokens_(tokens) {}

    std::expected<Expr, DslError> parse_all() {
        if (tokens_.empty()) return std::unexpected(DslError{dsl_error::EmptyExpression{}});
        ExprPtr expr = parse_expr();
        if (expr) {
            // Example: "a() b()" leaves Ident "b", which is no operator, so it is reported as an
            // unexpected token; a stray ")" is reported the same way, not as an unmatched paren.
            if (const Token* extra = peek()) fail_unexpected(*extra);
        }
        // A null expr always comes with error_ set, so *expr below is read only after success.
        if (error_) return std::unexpected(std::move(*error_));
        return std::move(*expr);
    }

private:
    const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }

    bool next_is(TokenKind kind) const {
        const Token* t = peek();
        return t && t->kind == kind;
    }

    std::nullptr_t fail(DslError error) {
        error_ = std::move(error);
        return nullptr;
    }

    std::nullptr_t fail_parse(std::string message) { return fail(DslError{dsl_error::ParseError{std::move(message)}}); }

    // expr: term (("&" | "and" | "|" | "or") term)*
    ExprPtr parse_expr() {
        ExprPtr left = parse_term();
        if (!left) return nullptr;
        while (const Token* op = peek()) {
            // "&" and "|" share one loop, so they have equal precedence and group left to right:
            // "a() | b() & c()" is And(Or(a, b), c).
            bool is_and = op->kind == TokenKind::Amp || op->kind == TokenKind::And;
            bool is_or = op->kind == TokenKind::Pipe || op->kind == TokenKind::Or;
            if (!is_and && !is_or) break;
            ++pos_;
            ExprPtr right = parse_term();
            if (!right) return nullptr;
            if (is_and) {
                left = std::make_unique<Expr>(expr::And{std::move(left), std::move(right)});
            } else {
                left = std::make_unique<Expr>(expr::Or{std::move(left), std::move(right)});
            }
        }
        return left;
    }

    // term: ("!" | "not") term | "(" expr ")" | predicate
    ExprPtr parse_term() {
        const Token* t = peek();
        // Reached for a trailing operator or "!" as well, e.g. "a() &", which is reported as an
        // empty expression.
        if (!t) return fail(DslError{dsl_error::EmptyExpression{}});
        switch (t->kind) {
            case TokenKind::Bang:
            case TokenKind::Not: {
                if (!enter_nesting()) return nullptr;
                ++pos_;
                ExprPtr operand = parse_term();
                // depth_ is restored whether or not the operand parsed, so it tracks only the
                // levels still open.
                --depth_;
                if (!operand) return nullptr;
                return std::make_unique<Expr>(expr::Not{std::move(operand)});
            }
            case TokenKind::LParen: {
                if (!enter_nesting()) return nullptr;
                ++pos_;
                ExprPtr inner = parse_expr();
                --depth_;
                if (!inner) return nullptr;
                // Example: "(a()" ends with no ")" and fails here.
                if (!next_is(TokenKind::RParen)) return fail(DslError{dsl_error::UnmatchedParen{}});
                ++pos_;
                return inner;
            }
            case TokenKind::RParen: return fail(DslError{dsl_error::UnmatchedParen{}});
            case TokenKind::Ident: return parse_predicate();
            default: return fail_unexpected(*t);
        }
    }

    [[gnu::noinline]] std::nullptr_t fail_unexpected(const Token& t) {
        return fail_parse(fmt::format("unexpected token {}", debug_form(t)));
    }

    // Steps one "(" or "!" deeper; false (with the error recorded) past kMaxNesting.
    [[gnu::noinline]] bool enter_nesting() {
        // At most kMaxNesting levels are allowed; the next "(" or "!" fails.
        if (depth_ == kMaxNesting) {
            fail_parse(fmt::format("expression nested too deeply (more than {} levels of '(' and '!')", kMaxNesting));
            return false;
        }
        ++depth_;
        return true;
    }

    // predicate: Ident "(" [ Str | Regex | "~" Str | "=" Str ] ")"
    // Kept out of line: its locals would otherwise enlarge every recursive parse_term frame.
    [[gnu::noinline]] ExprPtr parse_predicate() {
        std::string name = tokens_[pos_++].text;
        if (!next_is(TokenKind::LParen)) return fail(DslError{dsl_error::MissingParens{name}});
        ++pos_;

        // An empty argument list, as in "slow()", tests whether the field is truthy.
        Matcher matcher = Matcher::Truthy;
        std::string argument;
        if (const Token* t = peek(); t && t->kind != TokenKind::RParen) {
            switch (t->kind) {
                // The lexer turns a bare word after "name(" into Str, so "tag(slow)" is Contains
                // "slow", like "tag('slow')".
                case TokenKind::Str: matcher = Matcher::Contains; break;
                case TokenKind::Regex: matcher = Matcher::Regex; break;
                case TokenKind::Tilde:
                case TokenKind::Eq: {
                    std::string_view op = t->kind == TokenKind::Tilde ? "~" : "=";
                    // "~" means the same as a bare string, Contains; "=" asks for Equals.
                    matcher = t->kind == TokenKind::Tilde ? Matcher::Contains : Matcher::Equals;
                    ++pos_;
                    if (!next_is(TokenKind::Str)) {
                        // peek() is null once the tokens run out, as in "tag(="; debug_form
                        // receives that null.
                        return fail_parse(fmt::format("expected string after '{}', got {}", op, debug_form(peek())));
                    }
                    break;
                }
                default: return fail_parse(fmt::format("unexpected token in predicate argument: {}", debug_form(*t)));
            }
            // In every case the argument token now sits at pos_: a Str, a Regex, or the Str after
            // "~" or "=".
            argument = tokens_[pos_++].text;
        }
        if (!next_is(TokenKind::RParen)) return fail_parse(fmt::format("expected RParen, got {}", debug_form(peek())));
        ++pos_;
        return std::make_unique<Expr>(make_predicate(std::move(name), matcher, std::move(argument)));
    }

    std::span<const Token> tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::optional<DslError> error_;
};

}  // namespace

std::expected<Expr, DslError> parse(std::span<const Token> tokens) { return Parser(tokens).parse_all(); }

}  // namespace velmora::query
