/*
 * Translates the -k and -m selection expressions of other test runners into query-language text.
 * Translator is a recursive-descent parser with one token of lookahead. advance tokenizes lazily
 * from text_, and disjunction, conjunction and negation give `or` the lowest precedence and `not`
 * the highest. Each word goes to a function pointer that builds its predicate. Only the first
 * error is kept in error_, and once it is set the parsing functions stop building.
 * combined_expression joins -E, -k and -m with &, silently dropping an invalid -k or -m, and
 * habit_option_error reports exactly those dropped errors.
 */
#include "query/habit_options.h"

#include <fmt/format.h>

namespace velmora::query {

namespace {

// A word of these expressions: letters, digits and the characters test names and ids are made of.
bool is_word_char(char c) {
    // Bytes at or above 0x80 count as word characters, so UTF-8 names pass through whole. Only
    // space and tab separate words; any other character, such as '=' or ',', is an error in
    // advance.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("_:+-.[]\\/").find(c) != std::string_view::npos || static_cast<unsigned char>(c) >= 0x80;
}

struct Token {
    enum class Kind { Word, And, Or, Not, Open, Close, End } kind = Kind::End;
    std::string_view text;
    // Always the byte offset plus one, so columns in error messages count bytes, not characters.
    std::size_t column = 0;  // 1-based
};

std::string describe(const Token& token) {
    switch (token.kind) {
        case Token::Kind::End: return "the end of the expression";
        case Token::Kind::Open: return "'('";
        case Token::Kind::Close: return "')'";
        default: return fmt::format("'{}'", token.text);
    }
}

// Recursive descent over `or` / `and` / `not` / parentheses / words, as Python reads a boolean
// expression; the result is fully parenthesized query-language text, since there `&` and `|`
// bind alike. `word` turns one word into a predicate.
class Translator {
public:
    Translator(std::string_view text, std::string (*word)(std::string_view)) : text_(text), word_(word) {}

    std::expected<std::string, std::string> run() {
        advance();
        auto result = disjunction();
        if (!error_.empty()) return std::unexpected(error_);
        if (current_.kind != Token::Kind::End) {
            return std::unexpected(fmt::format("unexpected {} at column {}", describe(current_), current_.column));
        }
        return result;
    }

private:
    // Folds to the left: "a or b or c" becomes "((a | b) | c)".
    std::string disjunction() {
        std::string left = conjunction();
        while (error_.empty() && current_.kind == Token::Kind::Or) {
            advance();
            left = fmt::format("({} | {})", left, conjunction());
        }
        return left;
    }

    std::string conjunction() {
        std::string left = negation();
        // Since conjunction sits below disjunction, "a and b or c" becomes "((a & b) | c)".
        while (error_.empty() && current_.kind == Token::Kind::And) {
            advance();
            left = fmt::format("({} & {})", left, negation());
        }
        return left;
    }

    std::string negation() {
        if (!error_.empty()) return {};
        // Recurses for repeated negation: "not not a" becomes "!!a".
        if (current_.kind == Token::Kind::Not) {
            advance();
            return fmt::format("!{}", negation());
        }
        if (current_.kind == Token::Kind::Open) {
            // The column is saved here because the error for a missing ')' points back at the
            // opening parenthesis, not at where parsing stopped.
            std::size_t column = current_.column;
            advance();
            std::string inner = disjunction();
            if (!error_.empty()) return {};
            if (current_.kind != Token::Kind::Close) {
                fail(fmt::format("expected ')' to close the '(' of column {}", column));
                return {};
            }
            advance();
            return fmt::format("({})", inner);
        }
        if (current_.kind == Token::Kind::Word) {
            // The word's predicate is built before advance replaces current_; the view points into
            // text_, which run's caller keeps alive.
            std::string predicate = word_(current_.text);
            advance();
            return predicate;
        }
        fail("expected a name, 'not' or '('");
        return {};
    }

    // Keeps only the first error, so messages from later failures that it caused never replace it.
    void fail(std::string_view expected) {
        if (error_.empty())
            error_ = fmt::format("{} at column {}, got {}", expected, current_.column, describe(current_));
    }

    void advance() {
        while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t')) ++position_;
        // The default End token carries the column after skipped whitespace, so in "a and" (5
        // bytes) a missing operand is reported at column 6.
        current_ = Token{Token::Kind::End, {}, position_ + 1};
        if (position_ >= text_.size()) return;
        char c = text_[position_];
        if (c == '(' || c == ')') {
            current_ =
                Token{c == '(' ? Token::Kind::Open : Token::Kind::Close, text_.substr(position_, 1), position_ + 1};
            ++position_;
            return;
        }
        std::size_t start = position_;
        while (position_ < text_.size() && is_word_char(text_[position_])) ++position_;
        if (position_ == start) {
            // On a character that cannot start a token, the error is recorded and the position
            // jumps to the end. Every later advance then yields End, and run reports this error in
            // preference to any other.
            if (error_.empty()) {
                error_ = fmt::format("unexpected character '{}' at column {}", text_.substr(start, 1), start + 1);
            }
            position_ = text_.size();
            return;
        }
        std::string_view word = text_.substr(start, position_ - start);
        // Only the exact lowercase words are operators; "AND" or "Not" is an ordinary word.
        Token::Kind kind = word == "and" ? Token::Kind::And
            : word == "or"               ? Token::Kind::Or
            : word == "not"              ? Token::Kind::Not
                                         : Token::Kind::Word;
        current_ = Token{kind, word, start + 1};
    }

    std::string_view text_;
    std::string (*word_)(std::string_view);
    std::size_t position_ = 0;
    Token current_;
    std::string error_;
};

// The word as a regular expression matching itself literally; "/" is written \x2f, since the
// query language ends a pattern at the first "/".
std::string literal_pattern(std::string_view word) {
    // Each regex metacharacter is escaped with a backslash, so "a.b/c" becomes "a\.b\x2fc".
    std::string out;
    for (char c : word) {
        if (c == '/') {
            out += "\\x2f";
        } else if (std::string_view("\\.+[](){}*?^$|").find(c) != std::string_view::npos) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

// A name substring, ignoring case, within the file name or what follows it in the node id (not in
// the directories above it): after the first "::", or followed by no "/" before it. Or a mark
// containing it.
std::string keyword_predicate(std::string_view word) {
    std::string pattern = literal_pattern(word);
    // For "add" this is name(/(?i)::.*add|add[^\x2f]*::/) | mark(/(?i)add/). The second
    // alternative needs no "/" between the match and the first "::", which keeps directory names
    // out.
    return fmt::format("(name(/(?i)::.*{0}|{0}[^\\x2f]*::/) | mark(/(?i){0}/))", pattern);
}

// The word is inserted unescaped as an Equals predicate, so it must equal a mark name exactly.
std::string mark_predicate(std::string_view word) { return fmt::format("mark(={})", word); }

// True for an empty text, and for one made only of spaces and tabs.
bool blank(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

std::expected<std::string, std::string> keyword_expression(std::string_view text) {
    return Translator(text, keyword_predicate).run();
}

std::expected<std::string, std::string> mark_expression(std::string_view text) {
    return Translator(text, mark_predicate).run();
}

std::optional<std::string> combined_expression(const config::FilteringArgs& filtering) {
    std::vector<std::string> parts;
    // -E is wrapped in parentheses because & and | bind alike in the query language; without them,
    // "a | b" followed by "& k" would group differently.
    if (filtering.expression) parts.push_back(fmt::format("({})", *filtering.expression));
    if (filtering.keyword && !blank(*filtering.keyword)) {
        // A -k or -m that fails to translate is skipped here; habit_option_error is where it is
        // reported.
        if (auto translated = keyword_expression(*filtering.keyword)) parts.push_back(*translated);
    }
    if (filtering.markexpr && !blank(*filtering.markexpr)) {
        if (auto translated = mark_expression(*filtering.markexpr)) parts.push_back(*translated);
    }
    if (parts.empty()) return std::nullopt;
    // When -E is the only part it is returned as given, without the added parentheses.
    if (parts.size() == 1 && filtering.expression) return filtering.expression;
    std::string out = parts.front();
    // Joins the parts left to right, so -E, -k and -m give "(E) & K & M". Every part is
    // parenthesized or is a single predicate, so the fold cannot regroup them.
    for (std::size_t i = 1; i < parts.size(); ++i) out = fmt::format("{} & {}", out, parts[i]);
    return out;
}

std::optional<std::string> habit_option_error(const config::FilteringArgs& filtering) {
    // -k is checked before -m, and only the first error is returned, so an invalid -k hides an
    // invalid -m.
    if (filtering.keyword && !blank(*filtering.keyword)) {
        if (auto translated = keyword_expression(*filtering.keyword); !translated) {
            return fmt::format("invalid -k expression \"{}\": {}", *filtering.keyword, translated.error());
        }
    }
    if (filtering.markexpr && !blank(*filtering.markexpr)) {
        if (auto translated = mark_expression(*filtering.markexpr); !translated) {
            return fmt::format("invalid -m expression \"{}\": {}", *filtering.markexpr, translated.error());
        }
    }
    return std::nullopt;
}

}  // namespace velmora::query
