#include "query/highlight.h"

#include <optional>
#include <vector>

#include "discovery/python_ast/tokenizer.h"
#include "reporter/format/color.h"
#include "types/utf8.h"

namespace velmora::query {

namespace ast = velmora::discovery::python_ast;
namespace fmtc = velmora::reporter::format;

namespace {

using ast::Tok;
using ast::Token;

enum class Style { Plain, Decorator, Number, String, Keyword };

std::string styled(std::string_view text, Style style) {
    switch (style) {
        case Style::Plain: return std::string(text);
        case Style::Decorator: return fmtc::color_dim_cyan(text, true);
        case Style::Number: return fmtc::color_blue(text, true);
        case Style::String: return fmtc::color_green(text, true);
        case Style::Keyword: return fmtc::color_bold_cyan(text, true);
    }
    return std::string(text);
}

bool is_hard_keyword(Tok kind) { return ast::facts(kind).keyword; }

bool opens_bracket(Tok kind) { return kind == Tok::LPar || kind == Tok::LSqb || kind == Tok::LBrace; }
bool closes_bracket(Tok kind) { return kind == Tok::RPar || kind == Tok::RSqb || kind == Tok::RBrace; }

// Walks the tokens once and decides, for `match`, `case` and `type`, whether each acts as a
// keyword. The tokenizer leaves them names; the rules below mirror where the grammar accepts them:
// - `match` opens a statement whose first colon outside brackets ends the line, and is not
//   directly followed by that colon (which would make it an annotated name);
// - `case` opens a statement directly inside the block of a match statement;
// - `type` is directly followed by a name (`type Alias = ...`), which no expression allows.
class SoftKeywords {
public:
    SoftKeywords(std::string_view source, const std::vector<Token>& tokens) : source_(source), tokens_(tokens) {}

    // Called for every token in order; true when token `i` is a soft keyword acting as a keyword.
    bool is_keyword(std::size_t i) {
        const Token& token = tokens_[i];
        if (token.kind == Tok::Indent) {
            blocks_.push_back(indent_opens_match_);
            indent_opens_match_ = false;
            return false;
        }
        if (token.kind == Tok::Dedent) {
            if (blocks_.size() > 1) blocks_.pop_back();
            return false;
        }
        if (token.kind != Tok::Name) return false;
        std::string_view word = text(token);
        if (word == "type") return i + 1 < tokens_.size() && tokens_[i + 1].kind == Tok::Name;
        if (!starts_statement(i)) return false;
        if (word == "case") return blocks_.back();
        if (word == "match" && opens_match(i)) {
            indent_opens_match_ = true;
            return true;
        }
        return false;
    }

private:
    std::string_view text(const Token& token) const { return source_.substr(token.start, token.end - token.start); }

    bool starts_statement(std::size_t i) const {
        if (i == 0) return true;
        Tok before = tokens_[i - 1].kind;
        return before == Tok::Newline || before == Tok::Indent || before == Tok::Dedent;
    }

    bool opens_match(std::size_t i) const {
        int depth = 0;
        for (std::size_t k = i + 1; k < tokens_.size(); ++k) {
            Tok kind = tokens_[k].kind;
            if (opens_bracket(kind))
                ++depth;
            else if (closes_bracket(kind))
                --depth;
            else if (kind == Tok::Newline || kind == Tok::Semi || kind == Tok::EndMarker)
                return false;
            else if (kind == Tok::Colon && depth == 0) {
                return k > i + 1 && k + 1 < tokens_.size() && tokens_[k + 1].kind == Tok::Newline;
            }
        }
        return false;
    }

    std::string_view source_;
    const std::vector<Token>& tokens_;
    std::vector<bool> blocks_{false};  // per open block: whether it is the body of a match statement
    bool indent_opens_match_ = false;
};

// The position of the FStringEnd closing the f-string opened at `i`, or nothing when the tokens
// stop before it (a tokenizer error inside the f-string).
std::optional<std::size_t> fstring_end(const std::vector<Token>& tokens, std::size_t i) {
    int depth = 0;
    for (std::size_t k = i; k < tokens.size(); ++k) {
        if (tokens[k].kind == Tok::FStringStart) ++depth;
        if (tokens[k].kind == Tok::FStringEnd && --depth == 0) return k;
    }
    return std::nullopt;
}

}  // namespace

std::string highlight_python(std::string_view source, bool color) {
    if (!color) return std::string(source);
    // The tokenizer takes only clean UTF-8 without null bytes; anything else is shown as it is.
    if (source.find('\0') != std::string_view::npos || !is_valid_utf8(source)) return std::string(source);

    ast::TokenizeResult tokenized = ast::tokenize(source);
    const std::vector<Token>& tokens = tokenized.tokens;
    SoftKeywords soft_keywords(source, tokens);

    std::string out;
    out.reserve(source.size() * 2);
    std::size_t p = 0;
    bool in_decorator = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        if (token.kind == Tok::EndMarker) break;
        std::size_t start = token.start;
        std::size_t end = token.end;
        Style style = Style::Plain;
        bool soft_keyword = soft_keywords.is_keyword(i);

        if (token.kind == Tok::At) {
            style = Style::Decorator;
            in_decorator = true;
        } else if (token.kind == Tok::Name) {
            if (in_decorator) {
                style = Style::Decorator;
                in_decorator = false;
            } else if (soft_keyword) {
                style = Style::Keyword;
            }
        } else {
            in_decorator = false;
            if (token.kind == Tok::Number) {
                style = Style::Number;
            } else if (token.kind == Tok::String) {
                style = Style::String;
            } else if (is_hard_keyword(token.kind)) {
                style = Style::Keyword;
            } else if (token.kind == Tok::FStringStart) {
                auto last = fstring_end(tokens, i);
                if (!last) break;  // unterminated: copied unchanged with the rest
                // The tokens inside are skipped: an f-string opens no block and no statement.
                end = tokens[*last].end;
                i = *last;
                style = Style::String;
            }
        }

        if (start < p) start = p;  // tokens never overlap; kept defensive for zero-width ones
        if (end < start) end = start;
        out.append(source.substr(p, start - p));
        out += styled(source.substr(start, end - start), style);
        p = end;
    }
    out.append(source.substr(p));
    return out;
}

}  // namespace velmora::query
