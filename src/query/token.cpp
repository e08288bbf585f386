/*
 * Renders tokens for error messages: the kind name by table lookup, and for Ident, Str and Regex
 * tokens also their text, quoted and escaped.
 */
#include "query/token.h"

#include <fmt/format.h>

#include <array>

#include "types/utf8.h"

namespace velmora::query {
namespace {

// Indexed by the enumerator's value, so the order must match TokenKind's declaration exactly: 13
// names for 13 kinds.
constexpr std::array<std::string_view, 13> kKindNames{
    "Ident", "Str", "Regex", "LParen", "RParen", "Amp", "Pipe", "Bang", "Tilde", "Eq", "And", "Or", "Not",
};

std::string escape_debug(std::string_view text) {
    std::string out;
    std::size_t offset = 0;
    while (offset < text.size()) {
        Utf8Char d = next_utf8_char(text, offset);
        char32_t c = d.code;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    // Copy the bytes as they stand (an invalid byte stays visible as itself).
                    out.append(text.substr(offset, d.length));
                }
        }
        offset += d.length;
    }
    return out;
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

bool has_text(TokenKind kind) { return kind == TokenKind::Ident || kind == TokenKind::Str || kind == TokenKind::Regex; }

std::string debug_form(const Token& token) {
    if (!has_text(token.kind)) return std::string(token_kind_name(token.kind));
    return fmt::format("{}(\"{}\")", token_kind_name(token.kind), escape_debug(token.text));
}

// A null pointer stands for the position after the last token.
std::string debug_form(const Token* token) { return token ? debug_form(*token) : std::string("end of input"); }

}  // namespace velmora::query
