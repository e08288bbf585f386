/*
 * Renders the two sides of a failed comparison. fmt_diff picks one form. Identical sides give
 * nothing. For "==" with two collection reprs that still differ after pretty-printing, it diffs
 * the pretty-printed lines. A multi-line side gives a line diff. Otherwise it prints a left/right
 * pair and, for "==", a caret under the first differing character. The collection helpers work
 * only on repr text, splitting at top-level commas by tracking bracket depth and quotes.
 * fmt_field_diffs separately lays out per-field differences as an aligned table.
 */
#include "reporter/format/diff.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "reporter/format/color.h"
#include "reporter/format/line_diff.h"
#include "reporter/format/text.h"
#include "types/utf8.h"

namespace velmora::reporter::format {

namespace {

constexpr std::string_view kFrozensetPrefix = "frozenset(";

// The part between "frozenset(" and ")" when `text` is a frozenset repr.
std::optional<std::string_view> frozenset_inner(std::string_view text) {
    if (text.starts_with(kFrozensetPrefix) && text.ends_with(')')) {
        // For "frozenset({1, 2})" this returns "{1, 2}": the 10-byte prefix and the final
        // parenthesis are cut off.
        return text.substr(kFrozensetPrefix.size(), text.size() - kFrozensetPrefix.size() - 1);
    }
    return std::nullopt;
}

// Only ASCII whitespace counts; other bytes, including UTF-8 sequences, are kept.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Splits at commas outside brackets and string literals.
std::vector<std::string_view> split_top_level(std::string_view inner) {
    std::vector<std::string_view> elements;
    int depth = 0;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (quote != 0) {
            // A backslash skips the next byte, so an escaped quote does not end the literal.
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        switch (c) {
            case '"':
            case '\'': quote = c; break;
            case '(':
            case '[':
            case '{': ++depth; break;
            case ')':
            case ']':
            // Depth stops at zero, so a stray closing bracket cannot make later top-level commas
            // look nested.
            case '}': depth = std::max(depth - 1, 0); break;
            case ',':
                // For "1, [2, 3], 'a,b'" the elements are "1", "[2, 3]" and "'a,b'".
                if (depth == 0) {
                    elements.push_back(trim(inner.substr(start, i - start)));
                    start = i + 1;
                }
                break;
            default: break;
        }
    }
    // An empty final piece, as after the trailing comma in "1, 2,", is dropped, which gives two
    // elements. Empty pieces between commas are kept.
    std::string_view last = trim(inner.substr(std::min(start, inner.size())));
    if (!last.empty()) elements.push_back(last);
    return elements;
}

// The byte length of the UTF-8 character starting at `text[i]` (1 for a stray byte).
std::size_t char_len(std::string_view text, std::size_t i) {
    std::size_t len = 1;
    while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
    return len;
}

// The number of leading characters `a` and `b` have in common.
std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < a.size() && i < b.size()) {
        std::size_t len_a = char_len(a, i);
        // Whole characters are compared, so the count never ends inside a multi-byte sequence.
        if (len_a != char_len(b, i) || a.substr(i, len_a) != b.substr(i, len_a)) break;
        i += len_a;
        ++chars;
    }
    return chars;
}

}  // namespace

std::string fmt_diff(std::string_view left, std::string_view right, std::string_view op, bool color) {
    if (left == right) return {};
    if (op == "==" && is_collection_repr(left) && is_collection_repr(right)) {
        std::string pretty_left = pretty_print_collection(left);
        std::string pretty_right = pretty_print_collection(right);
        // If pretty-printing makes the sides equal, for example when only spacing differed, the
        // plain forms below are used instead.
        if (pretty_left != pretty_right) return fmt_multi_line_diff(pretty_left, pretty_right, color);
    }
    if (left.find('\n') != std::string_view::npos || right.find('\n') != std::string_view::npos) {
        return fmt_multi_line_diff(left, right, color);
    }
    std::string out = fmt::format("- left:  {}\n+ right: {}\n", color_fail(left, color), color_pass(right, color));
    if (op == "==") {
        // One space per common character, then "^". For "abc" against "abd" the prefix is 2, so
        // the caret sits under "c". The 9-space lead equals the width of "- left:  ", and this
        // lines up only if each character takes one column.
        std::string caret(common_prefix_chars(left, right), ' ');
        caret += '^';
        out += fmt::format("{}{}\n", std::string(9, ' '), color_dim(caret, color));
    }
    return out;
}

std::string fmt_multi_line_diff(std::string_view left, std::string_view right, bool color) {
    std::vector<std::string_view> left_lines = split_lines(left);
    std::vector<std::string_view> right_lines = split_lines(right);
    std::string out;
    for (const DiffLine& line : diff_lines(left_lines, right_lines)) {
        switch (line.tag) {
            case DiffTag::equal: out += color_dim(fmt::format("  {}", left_lines[line.index]), color); break;
            case DiffTag::removed: out += color_fail(fmt::format("- {}", left_lines[line.index]), color); break;
            case DiffTag::added: out += color_pass(fmt::format("+ {}", right_lines[line.index]), color); break;
        }
        out += '\n';
    }
    return out;
}

bool is_collection_repr(std::string_view text) {
    // A repr containing "..." anywhere is taken as truncated and gets no collection treatment.
    if (text.size() < 2 || text.find("...") != std::string_view::npos) return false;
    if (auto inner = frozenset_inner(text)) {
        // "frozenset()" has nothing inside, so it is not treated as a collection.
        if (inner->empty()) return false;
        text = *inner;
    }
    char first = text.front();
    char last = text.back();
    return (first == '(' && last == ')') || (first == '[' && last == ']') || (first == '{' && last == '}');
}

std::string pretty_print_collection(std::string_view text) {
    if (auto inner = frozenset_inner(text)) {
        // The wrapper is kept and only the inner set is laid out.
        return fmt::format("frozenset({})", pretty_print_collection(*inner));
    }
    if (text.size() < 2) return std::string(text);
    std::string_view inner = trim(text.substr(1, text.size() - 2));
    // Empty collections such as "[]" or "{ }" are returned unchanged.
    if (inner.empty()) return std::string(text);
    std::string out;
    out += text.front();
    out += '\n';
    // Every element, the last one included, is followed by a comma.
    for (std::string_view element : split_top_level(inner)) out += fmt::format("  {},\n", element);
    out += text.back();
    return out;
}

std::string fmt_field_diffs(std::span<const FieldDiff> field_diffs, std::string_view left, bool color) {
    if (field_diffs.empty()) return {};
    std::size_t paren = left.find('(');
    // For "Point(x=1, y=2)" the type name is "Point"; text without "(" falls back to "dataclass".
    std::string_view type_name = paren == std::string_view::npos ? "dataclass" : left.substr(0, paren);
    std::size_t name_width = 0;
    for (const FieldDiff& diff : field_diffs) name_width = std::max(name_width, utf8_char_count(diff.field));
    // A list, tuple or dict compared with `approx(...)` lists its elements that are not close.
    const bool elements = !left.empty() && (left.front() == '[' || left.front() == '(' || left.front() == '{');
    std::string out =
        elements ? std::string("elements not within tolerance:\n") : fmt::format("field diffs ({}):\n", type_name);
    for (const FieldDiff& diff : field_diffs) {
        // name_width is the longest field name, so padding never goes negative. With fields "x"
        // and "long", "x" gets 3 spaces.
        std::string padding(name_width - utf8_char_count(diff.field), ' ');
        out += fmt::format("  {}{}  {} != {}\n", diff.field, padding, color_fail(diff.left, color),
                           color_pass(diff.right, color));
    }
    return out;
}

}  // namespace velmora::reporter::format
