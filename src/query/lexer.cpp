/*
 * Turns query text into tokens in one left-to-right pass over UTF-8 characters. run dispatches on
 * each character: separators are skipped, operators become one-character tokens, quoted strings
 * and /regex/ go through delimited, and word characters go through word. Any other character stops
 * with an error. Each token records its byte offset and length. Whether a word becomes a keyword,
 * a predicate name or, in value position, a string is decided from the tokens already pushed.
 */
#include "query/lexer.h"

#include <fmt/format.h>

#include "query/unicode.h"
#include "types/utf8.h"

namespace velmora::query {
namespace {

bool is_separator(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::optional<TokenKind> single_char_kind(char32_t c) {
    switch (c) {
        case '!': return TokenKind::Bang;
        case '&': return TokenKind::Amp;
        case '|': return TokenKind::Pipe;
        case '(': return TokenKind::LParen;
        case ')': return TokenKind::RParen;
        case '=': return TokenKind::Eq;
        case '~': return TokenKind::Tilde;
        default: return std::nullopt;
    }
}

// A bare word is a value, not a keyword or predicate name, right after "=", "~", or the "(" that
// opens a predicate's argument: inside `name(not)` the word "not" is the text searched for.
bool in_value_position(const std::vector<Token>& tokens) {
    if (tokens.empty()) return false;
    TokenKind last = tokens.back().kind;
    if (last == TokenKind::Eq || last == TokenKind::Tilde) return true;
    // Example: in "tag(not)" the "(" follows Ident "tag", so "not" becomes Str; in "(not x())" no
    // Ident precedes "(", so "not" stays the keyword.
    return last == TokenKind::LParen && tokens.size() >= 2 && tokens[tokens.size() - 2].kind == TokenKind::Ident;
}

TokenKind word_kind(std::string_view word) {
    if (word == "and") return TokenKind::And;
    if (word == "or") return TokenKind::Or;
    if (word == "not") return TokenKind::Not;
    return TokenKind::Ident;
}

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    std::expected<std::vector<Token>, DslError> run() {
        while (pos_ < text_.size()) {
            Utf8Char d = next_utf8_char(text_, pos_);
            char32_t c = d.code;
            if (is_separator(c)) {
                pos_ += d.length;
            } else if (auto kind = single_char_kind(c)) {
                push(*kind, {}, d.length);
            } else if (c == '"' || c == '\'') {
                if (!delimited(TokenKind::Str, static_cast<char>(c))) {
                    return std::unexpected(DslError{dsl_error::UnterminatedString{rest()}});
                }
            } else if (c == '/') {
                if (!delimited(TokenKind::Regex, '/')) {
                    return std::unexpected(DslError{dsl_error::UnterminatedRegex{rest()}});
                }
            } else if (unicode::is_word_char(c)) {
                word();
            } else {
                std::string_view character = text_.substr(pos_, d.length);
                // A single undecodable byte is shown as the replacement character rather than the
                // raw byte; a real U+FFFD in the text is three bytes long and is quoted as
                // written.
                if (c == 0xFFFD && d.length == 1) character = "\uFFFD";  // a byte that is not UTF-8
                return std::unexpected(
                    DslError{dsl_error::ParseError{fmt::format("unexpected character '{}'", character)}});
            }
        }
        return std::move(tokens_);
    }

private:
    void push(TokenKind kind, std::string text, std::size_t length) {
        // The span starts at pos_, so push must be called while pos_ still sits on the token's
        // first byte.
        tokens_.push_back(Token{kind, std::move(text), Span{pos_, length}});
        pos_ += length;
    }

    // The span from the current position to the end of the expression.
    Span rest() const { return Span{pos_, text_.size() - pos_}; }

    // A string or regex: the text up to the next `close`, with no escapes. False when unclosed.
    bool delimited(TokenKind kind, char close) {
        // Searching from pos_ + 1 skips the opening delimiter; with no escapes, 'a\'b' ends at the
        // second quote. Example: 'ab' at 0 gives end = 3, text "ab", length 4.
        std::size_t end = text_.find(close, pos_ + 1);
        if (end == std::string_view::npos) return false;
        push(kind, std::string(text_.substr(pos_ + 1, end - pos_ - 1)), end + 1 - pos_);
        return true;
    }

    void word() {
        std::size_t end = pos_;
        while (end < text_.size()) {
            Utf8Char d = next_utf8_char(text_, end);
            if (!unicode::is_word_char(d.code)) break;
            end += d.length;
        }
        std::string_view word = text_.substr(pos_, end - pos_);
        TokenKind kind = in_value_position(tokens_) ? TokenKind::Str : word_kind(word);
        // Keywords carry no text; the length is in bytes, not characters.
        push(kind, kind == TokenKind::Str || kind == TokenKind::Ident ? std::string(word) : std::string(), word.size());
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<Token> tokens_;
};

}  // namespace

std::expected<std::vector<Token>, DslError> lex(std::string_view text) { return Lexer(text).run(); }

}  // namespace velmora::query
