// String literals and f-strings: implicit concatenation, the checks CPython's actions make on
// literals (escapes, bytes mixed with str, non-ASCII bytes), and PEP 701 f-strings with their
// replacement fields, conversions and format specs.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "discovery/python_ast/parser_internal.h"

namespace velmora::discovery::python_ast {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The literal prefix of a string token (letters before the first quote).
std::string_view string_prefix(std::string_view tok) {
    // A token with no quote at all comes back whole as its own prefix.
    size_t i = 0;
    while (i < tok.size() && tok[i] != '\'' && tok[i] != '"') i++;
    return tok.substr(0, i);
}

bool prefix_has(std::string_view prefix, char lower) {
    for (char c : prefix) {
        // lower - 32 is the ASCII upper-case form, so callers must pass a lower-case letter; 'b'
        // matches both "b" and "B".
        if (c == lower || c == lower - 32) return true;
    }
    return false;
}

// Whether `text` is nothing but backslash-newline pairs, which read as nothing.
bool only_line_continuations(std::string_view text) {
    // Empty text counts as only continuations, while a backslash as the last character does not.
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\' || i + 1 >= text.size()) return false;
        if (text[i + 1] == '\n') {
            i += 2;
        } else if (text[i + 1] == '\r') {
            // "\r\n" after a backslash is consumed as one line end, and a lone "\r" also counts as
            // one.
            i += (i + 2 < text.size() && text[i + 2] == '\n') ? 3 : 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// Checks the escapes of a non-raw literal body: \x, \u, \U and \N{...} must be complete.
// Unknown escapes are only warnings in CPython and pass here too.
bool Parser::check_escapes(std::string_view body, bool bytes, uint32_t offset) {
    // Every error is reported at `offset`, the start of the token, not at the escape itself.
    for (size_t i = 0; i < body.size(); i++) {
        if (body[i] != '\\') continue;
        if (i + 1 >= body.size()) return true;  // a trailing backslash before '{' in f-strings
        // Advancing past the escaped character means "\\\\x" reads as an escaped backslash
        // followed by a plain x, not as a \x escape.
        char c = body[++i];
        int digits = 0;
        // \x applies to bytes and str alike; in bytes, u, U and N fall through to the final branch
        // and pass unchecked.
        if (c == 'x') {
            digits = 2;
        } else if (!bytes && c == 'u') {
            digits = 4;
        } else if (!bytes && c == 'U') {
            digits = 8;
        } else if (!bytes && c == 'N') {
            if (i + 1 >= body.size() || body[i + 1] != '{') {
                return fatal_error(
                           offset,
                           "(unicode error) 'unicodeescape' codec can't decode bytes: malformed \\N character escape"),
                       false;
            }
            size_t close = body.find('}', i + 2);
            // close == i + 2 is the empty name "\N{}".
            if (close == std::string_view::npos || close == i + 2) {
                return fatal_error(
                           offset,
                           "(unicode error) 'unicodeescape' codec can't decode bytes: malformed \\N character escape"),
                       false;
            }
            // Character names use letters, digits, spaces and hyphens only. Whether the name
            // exists would need the Unicode name database, which is not consulted.
            for (size_t k = i + 2; k < close; k++) {
                char n = body[k];
                bool name_char =
                    (n >= 'A' && n <= 'Z') || (n >= 'a' && n <= 'z') || (n >= '0' && n <= '9') || n == ' ' || n == '-';
                if (!name_char) {
                    return fatal_error(offset,
                                       "(unicode error) 'unicodeescape' codec can't decode bytes: unknown Unicode "
                                       "character name"),
                           false;
                }
            }
            // The loop's own i++ then steps past the closing brace.
            i = close;
            continue;
        } else {
            // Octal escapes, the single-letter escapes and unknown escapes all pass.
            continue;
        }
        uint32_t value = 0;
        for (int d = 0; d < digits; d++) {
            // A short escape fails here; for example "\x4" at the end of the body is reported as
            // invalid in bytes and as truncated in str.
            if (i + 1 >= body.size() || !is_hex(body[i + 1])) {
                return fatal_error(offset,
                                   bytes
                                       ? "(value error) invalid \\x escape"
                                       : "(unicode error) 'unicodeescape' codec can't decode bytes: truncated escape"),
                       false;
            }
            char h = body[++i];
            // h | 32 lower-cases A to F, so 'F' gives 'f' - 'a' + 10 = 15. Only the \U value is
            // range-checked below; for example \U00110000 is 0x110000, which exceeds 0x10FFFF.
            value = value * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 32) - 'a' + 10);
        }
        if (c == 'U' && value > 0x10FFFF) {
            return fatal_error(offset,
                               "(unicode error) 'unicodeescape' codec can't decode bytes: illegal Unicode character"),
                   false;
        }
    }
    return true;
}

// strings: (STRING | fstring)+, implicitly concatenated.
Expr* Parser::strings() {
    uint32_t start = here();
    bool any_bytes = false;
    bool any_str = false;
    bool any_fstring = false;
    // Scratch sizes at entry, so this run's parts can be discarded or finished without touching
    // parts of enclosing lists.
    size_t base = exprs_.size();
    size_t empty_base = empty_parts_.size();
    while (at(Tok::String) || at(Tok::FStringStart)) {
        if (at(Tok::String)) {
            const Token& t = tok();
            std::string_view s = text(t);
            std::string_view prefix = string_prefix(s);
            bool bytes = prefix_has(prefix, 'b');
            bool raw = prefix_has(prefix, 'r');
            (bytes ? any_bytes : any_str) = true;
            // Triple quotes need at least six characters after the prefix and three identical
            // opening quotes. For example, '' has two characters and gives 1, while '''''' gives
            // 3.
            size_t quote = (s.size() - prefix.size() >= 6 && s[prefix.size()] == s[prefix.size() + 1] &&
                            s[prefix.size()] == s[prefix.size() + 2])
                ? 3
                : 1;
            std::string_view body = s.substr(prefix.size() + quote, s.size() - prefix.size() - 2 * quote);
            if (bytes) {
                for (unsigned char ch : body) {
                    // Checked even for raw bytes literals, before any escape check.
                    if (ch >= 128) return fatal_error(t.start, "bytes can only contain ASCII literal characters");
                }
            }
            if (!raw && !check_escapes(body, bytes, t.start)) return nullptr;
            auto* c = make<Constant>(ExprKind::Constant, t.start, t.end);
            c->value_kind = bytes ? ConstantKind::Bytes : ConstantKind::Str;
            // The Constant keeps the whole token, prefix and quotes included.
            c->text = s;
            exprs_.push_back(c);
            // Empty bodies are recorded so merge_literal_parts can drop runs that consist only of
            // them.
            if (body.empty()) empty_parts_.push_back(c);
            p_++;
        } else {
            // An f-string counts as str, so bytes concatenated with an f-string also fails the mix
            // check below.
            any_str = true;
            any_fstring = true;
            if (!fstring(&exprs_)) return nullptr;
        }
    }
    // The check runs after the whole run has been read and is reported at its first token.
    if (any_bytes && any_str) return fatal_error(start, "cannot mix bytes and nonbytes literals");
    uint32_t end = last_end();
    // Without f-strings, the per-token Constants are discarded and one Constant covers the source
    // from first to last token. For example, "a" "b" gives a single Constant with text "a" "b",
    // spaces included.
    if (!any_fstring) {
        truncate(exprs_, base);
        truncate(empty_parts_, empty_base);
        auto* c = make<Constant>(ExprKind::Constant, start, end);
        c->value_kind = any_bytes ? ConstantKind::Bytes : ConstantKind::Str;
        c->text = src_.substr(start, end - start);
        return c;
    }
    // Merging happens before finish copies the parts above base into the arena and pops them.
    merge_literal_parts(base);
    truncate(empty_parts_, empty_base);
    auto* j = make<JoinedStr>(ExprKind::JoinedStr, start, end);
    j->values = finish(exprs_, base);
    return j;
}

// FSTRING_START (FSTRING_MIDDLE | replacement field)* FSTRING_END; the parts go to `out`.
bool Parser::fstring(std::vector<Expr*>* out) {
    // The guard counts f-string nesting, because fields recurse into expressions that may contain
    // further f-strings.
    Level level(*this);
    if (!level.ok) return false;
    // The raw flag comes from the FSTRING_START prefix and applies to every middle and field,
    // format specs included.
    std::string_view prefix = string_prefix(text(tok()));
    bool raw = prefix_has(prefix, 'r');
    p_++;  // FSTRING_START
    for (;;) {
        if (at(Tok::FStringEnd)) {
            p_++;
            return true;
        }
        if (at(Tok::FStringMiddle)) {
            if (!fstring_middle(out, raw)) return false;
            continue;
        }
        if (at(Tok::LBrace)) {
            if (!replacement_field(out, raw)) return false;
            continue;
        }
        syntax_error("invalid syntax");
        return false;
    }
}

bool Parser::fstring_middle(std::vector<Expr*>* out, bool raw) {
    const Token& t = tok();
    // The position advances first; t still refers into the token array.
    p_++;
    // Zero-length middles add no part.
    if (t.end == t.start) return true;
    if (!raw && !check_escapes(text(t), false, t.start)) return false;
    // A middle that is only backslash-newlines adds no part.
    if (!raw && only_line_continuations(text(t))) return true;  // its value is empty
    auto* c = make<Constant>(ExprKind::Constant, t.start, t.end);
    c->value_kind = ConstantKind::Str;
    c->text = text(t);
    out->push_back(c);
    return true;
}

// '{' (yield_expr | star_expressions) ['='] ['!' NAME] [':' format_spec*] '}'. Appends the
// FormattedValue to `out`, preceded by the expression's text for the "=" form.
bool Parser::replacement_field(std::vector<Expr*>* out, bool raw) {
    uint32_t start = here();
    p_++;  // {
    // A yield expression is accepted directly inside the braces.
    Expr* value = at(Tok::KwYield) ? yield_expression() : star_expressions();
    if (!value) return false;
    bool debug = false;
    if (accept(Tok::Equal)) {
        debug = true;
        // f"{x = }" shows "x = " before the value: the text from after "{" to what follows "=".
        auto* text = make<Constant>(ExprKind::Constant, start + 1, here());
        text->value_kind = ConstantKind::Str;
        text->text = src_.substr(start + 1, here() - (start + 1));
        out->push_back(text);
    }
    int conversion = -1;
    if (at(Tok::Exclamation)) {
        // The end of "!" is remembered so that the name must follow with no space; "! r" is a
        // fatal error.
        uint32_t bang_end = tok().end;
        p_++;
        if (!at(Tok::Name)) return syntax_error("f-string: missing conversion character"), false;
        if (tok().start != bang_end) {
            return fatal_error(tok().start, "f-string: conversion type must come right after the exclamanation mark"),
                   false;
        }
        std::string_view conv = text(tok());
        if (conv != "s" && conv != "r" && conv != "a") {
            return fatal_error(
                       tok().start,
                       fmt::format("f-string: invalid conversion character '{}': expected 's', 'r', or 'a'", conv)),
                   false;
        }
        // The conversion is stored as the character code of 's', 'r' or 'a'; -1 means none.
        conversion = conv[0];
        p_++;
    }
    Expr* format_spec = nullptr;
    if (at(Tok::Colon)) {
        uint32_t spec_start = tok().start;
        p_++;
        // The spec parts go on exprs_ above the current top. Since `out` may itself be exprs_,
        // finish pops them again before the FormattedValue is pushed at the end.
        size_t base = exprs_.size();
        while (at(Tok::FStringMiddle) || at(Tok::LBrace)) {
            if (at(Tok::FStringMiddle)) {
                if (!fstring_middle(&exprs_, raw)) return false;
            } else if (!replacement_field(&exprs_, raw)) {
                return false;
            }
        }
        merge_literal_parts(base);
        // The spec JoinedStr spans from the colon to the start of the closing brace.
        auto* j = make<JoinedStr>(ExprKind::JoinedStr, spec_start, here());
        j->values = finish(exprs_, base);
        format_spec = j;
    }
    if (!expect(Tok::RBrace)) return false;
    // The "=" form with neither a conversion nor a spec defaults to repr; with a spec, the
    // conversion stays -1.
    if (debug && conversion == -1 && format_spec == nullptr) conversion = 'r';
    auto* f = make<FormattedValue>(ExprKind::FormattedValue, start, last_end());
    f->value = value;
    f->conversion = conversion;
    f->format_spec = format_spec;
    out->push_back(f);
    return true;
}

// Joins adjacent literal parts of an f-string (and of strings concatenated with it) into one
// Constant spanning them all, and drops a joined part whose value is empty, giving the parts
// `ast` shows.
void Parser::merge_literal_parts(size_t base) {
    // A linear search over empty_parts_, which holds only plain string tokens with empty bodies,
    // since empty f-string middles never become parts.
    auto is_empty = [&](const Expr* e) {
        return std::find(empty_parts_.begin(), empty_parts_.end(), e) != empty_parts_.end();
    };
    // Compaction is in place: write never passes read, so nothing unread is overwritten.
    size_t write = base;
    size_t read = base;
    while (read < exprs_.size()) {
        Expr* part = exprs_[read];
        if (!part->as<Constant>()) {
            exprs_[write++] = part;
            read++;
            continue;
        }
        size_t run_end = read;
        bool all_empty = true;
        // Collects a maximal run of consecutive Constants starting at read.
        while (run_end < exprs_.size() && exprs_[run_end]->as<Constant>()) {
            all_empty = all_empty && is_empty(exprs_[run_end]);
            run_end++;
        }
        // A run made only of empty literals is dropped entirely. For example, "" f"{x}" leaves
        // just the FormattedValue.
        if (!all_empty) {
            // A lone Constant is kept as it is, with its own text.
            if (run_end - read == 1) {
                exprs_[write++] = part;
            } else {
                Expr* last = exprs_[run_end - 1];
                auto* merged = make<Constant>(ExprKind::Constant, part->start, last->end);
                merged->value_kind = ConstantKind::Str;
                // The merged text is the source slice from the first part to the last, so quotes,
                // prefixes and spaces between tokens are part of it.
                merged->text = src_.substr(part->start, last->end - part->start);
                exprs_[write++] = merged;
            }
        }
        read = run_end;
    }
    // The slots after write held parts that were merged or dropped.
    truncate(exprs_, write);
}

}  // namespace velmora::discovery::python_ast
