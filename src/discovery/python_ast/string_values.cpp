/*
 * Turns the source text of Python str and bytes literals into their values. decode_string_literal
 * walks the text one literal at a time, skipping the whitespace, backslashes and comments that may
 * sit between implicitly concatenated parts. For each literal it reads the prefix and quote, finds
 * the closing quote, then either copies a raw body or hands it to decode_escapes. Both paths copy
 * plain characters through copy_char, so line ends written in the source come out as "\n". Code
 * points from escapes in str literals are written as UTF-8 by append_utf8, while bytes escapes are
 * written as single bytes.
 */
#include "discovery/python_ast/string_values.h"

#include "discovery/python_ast/ast.h"

namespace velmora::discovery::python_ast {

namespace {

// Encodes a code point as 1 to 4 UTF-8 bytes, choosing the branch by range. For example U+00E9
// takes the two-byte branch: 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
void append_utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Value of one hexadecimal digit in either case, or -1 when the character is not one.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends one character of a literal body, reading "\r\n" and "\r" as "\n"; returns the next
// index.
size_t copy_char(std::string_view body, size_t i, std::string* out) {
    if (body[i] == '\r') {
        out->push_back('\n');
        return (i + 1 < body.size() && body[i + 1] == '\n') ? i + 2 : i + 1;
    }
    out->push_back(body[i]);
    return i + 1;
}

bool decode_escapes(std::string_view body, bool bytes, std::string* out) {
    size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '\\' || i + 1 >= body.size()) {
            i = copy_char(body, i, out);
            continue;
        }
        char c = body[i + 1];
        i += 2;
        switch (c) {
            // A backslash before a line end joins the lines: nothing is written, and for "\r\n"
            // both characters are dropped.
            case '\n': break;
            case '\r':
                if (i < body.size() && body[i] == '\n') i++;
                break;
            case '\\': out->push_back('\\'); break;
            case '\'': out->push_back('\''); break;
            case '"': out->push_back('"'); break;
            case 'a': out->push_back('\a'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'v': out->push_back('\v'); break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7': {
                // Reads up to three octal digits in total; for example "\101" gives 1*64 + 0*8 + 1
                // = 65. Bytes keep the low eight bits, so "\777" becomes 0xFF, and str literals
                // encode the value as UTF-8.
                uint32_t value = static_cast<uint32_t>(c - '0');
                for (int k = 0; k < 2 && i < body.size() && body[i] >= '0' && body[i] <= '7'; k++) {
                    value = value * 8 + static_cast<uint32_t>(body[i++] - '0');
                }
                if (bytes) {
                    out->push_back(static_cast<char>(value & 0xFF));
                } else {
                    append_utf8(out, value);
                }
                break;
            }
            case 'x':
            case 'u':
            case 'U': {
                if (c != 'x' && bytes) {
                    out->push_back('\\');
                    out->push_back(c);
                    break;
                }
                // Exactly 2, 4 or 8 hex digits must follow; fewer, or a non-hex character among
                // them, fails the whole literal.
                int digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
                uint32_t value = 0;
                for (int k = 0; k < digits; k++) {
                    if (i >= body.size() || hex_value(body[i]) < 0) return false;
                    value = value * 16 + static_cast<uint32_t>(hex_value(body[i++]));
                }
                if (value > 0x10FFFF) return false;
                if (bytes) {
                    out->push_back(static_cast<char>(value));
                } else {
                    append_utf8(out, value);
                }
                break;
            }
            // In a str literal \N{...} would need a Unicode name lookup, so it gives no value; in
            // bytes it is not an escape and is kept as written.
            case 'N':
                if (bytes) {
                    out->push_back('\\');
                    out->push_back('N');
                    break;
                }
                return false;
            default:
                // Unknown escapes keep their backslash.
                out->push_back('\\');
                // i - 1 is the escaped character itself, re-read through copy_char so that a "\r"
                // there still becomes "\n".
                i = copy_char(body, i - 1, out);
                break;
        }
    }
    return true;
}

}  // namespace

// Decodes each literal in turn and appends the results. It returns nothing for empty text, a
// prefix letter other than r, b or u (either case), a missing or unterminated quote, or a failed
// escape. For example 'a\x41' r"\n" gives four characters: a, A, a backslash and n.
std::optional<std::string> decode_string_literal(std::string_view text) {
    std::string out;
    size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        char c = text[i];
        // Between literals: whitespace, line ends, continuations and comments.
        if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r' || c == '\\') {
            i++;
            continue;
        }
        if (c == '#') {
            while (i < text.size() && text[i] != '\n' && text[i] != '\r') i++;
            continue;
        }
        bool raw = false, bytes = false;
        while (i < text.size() && text[i] != '\'' && text[i] != '"') {
            // OR-ing 0x20 lowercases an ASCII letter, so "R", "Rb" and "bR" are all recognised.
            char p = static_cast<char>(text[i] | 0x20);
            if (p == 'r') {
                raw = true;
            } else if (p == 'b') {
                bytes = true;
            } else if (p != 'u') {
                return std::nullopt;  // an f-string or not a literal at all
            }
            i++;
        }
        if (i >= text.size()) return std::nullopt;
        char quote = text[i];
        // Three equal quotes open a triple-quoted literal; otherwise "''" is read as an empty
        // one-quote literal.
        size_t quote_size = (i + 2 < text.size() && text[i + 1] == quote && text[i + 2] == quote) ? 3 : 1;
        size_t body_start = i + quote_size;
        size_t j = body_start;
        for (;;) {
            if (j >= text.size()) return std::nullopt;
            // A backslash and the character after it are stepped over together, so an escaped
            // quote never ends the body.
            if (text[j] == '\\') {
                j += 2;
                continue;
            }
            if (text[j] == quote &&
                (quote_size == 1 || (j + 2 < text.size() && text[j + 1] == quote && text[j + 2] == quote)))
                break;
            j++;
        }
        std::string_view body = text.substr(body_start, j - body_start);
        if (raw) {
            // Raw bodies are copied unchanged except for their line ends.
            for (size_t k = 0; k < body.size();) k = copy_char(body, k, &out);
        } else if (!decode_escapes(body, bytes, &out)) {
            return std::nullopt;
        }
        i = j + quote_size;
        any = true;
    }
    if (!any) return std::nullopt;
    return out;
}

std::optional<std::string> string_value(const Constant& constant) {
    // Only Str and Bytes constants have literal text to decode; any other kind gives no value.
    if (constant.value_kind != ConstantKind::Str && constant.value_kind != ConstantKind::Bytes) return std::nullopt;
    return decode_string_literal(constant.text);
}

}  // namespace velmora::discovery::python_ast
