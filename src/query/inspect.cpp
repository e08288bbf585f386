/*
 * Builds the inspect text for one query entry. The text has a title from the entry's "name"
 * between dim rules, then the resource's non-empty fields, then, when the entry has both "source"
 * and "name", the named function's source, highlighted. format_inspect calls function_name, which
 * trims the entry name down to a bare function name. function_source then parses the file, splits
 * it into lines and asks find_function_lines for a 1-based [first, end) range. next_stmt_line
 * supplies that range's end from the statement that follows. A failure at any step only drops the
 * source block.
 */
#include "query/inspect.h"

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "query/highlight.h"
#include "reporter/format/color.h"

namespace velmora::query {

namespace ast = velmora::discovery::python_ast;
namespace fmtc = velmora::reporter::format;

namespace {

constexpr std::string_view kRule = "───";
// Column where values start, counted from just after the two-space indent; a label of 14 or more
// characters, colon included, gets no padding and its value follows it directly.
constexpr std::size_t kLabelWidth = 14;

// The fields shown for each resource, in display order; the name is the title.
std::span<const std::string_view> inspect_fields(config::ResourceKind resource) {
    static constexpr std::array<std::string_view, 4> tests{"source", "mark", "async", "note"};
    static constexpr std::array<std::string_view, 5> fixtures{"description", "source", "shared", "autouse", "async"};
    static constexpr std::array<std::string_view, 1> marks{"used_in"};
    static constexpr std::array<std::string_view, 1> helpers{"source"};
    static constexpr std::array<std::string_view, 1> plugins{"protocol"};
    switch (resource) {
        case config::ResourceKind::Tests: return tests;
        case config::ResourceKind::Fixtures: return fixtures;
        case config::ResourceKind::Marks: return marks;
        case config::ResourceKind::Helpers: return helpers;
        case config::ResourceKind::Plugins: return plugins;
    }
    // Reached only for a value outside the enum's named cases; the empty span shows no fields.
    return {};
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // Example: "  a, b \n" has first = 2 and last non-space = 5, giving length 4 and "a, b".
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string styled_value(std::string_view field, const std::string& value, bool color) {
    // Only the source field and the exact words "true" and "false" are styled; "True" or "yes"
    // pass through plain.
    if (field == "source") return fmtc::color_blue(value, color);
    if (value == "true") return fmtc::color_dim_green(value, color);
    if (value == "false") return fmtc::color_dim(value, color);
    return value;
}

// One field: "label  value" on one line, or for a list ("a,b") the label alone and one bullet
// line per element.
void append_field(std::string& out, std::string_view field, const std::string& value, bool color) {
    std::string label = fmt::format("{}:", field);
    // Any comma makes the value a list, so "a," prints two bullets, the second one empty.
    if (value.find(',') != std::string::npos) {
        out += fmt::format("  {}\n", fmtc::color_dim(label, color));
        std::string bullet = fmtc::color_dim("-", color);
        std::string_view rest = value;
        for (;;) {
            std::size_t comma = rest.find(',');
            // On the last element comma is npos and substr(0, npos) takes the whole rest, so it
            // prints before the break; "x, y" gives bullets "x" and "y".
            out += fmt::format("    {} {}\n", bullet, trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return;
    }
    // Padded on the visible label, so values line up whether or not escape codes surround it.
    std::string padding(label.size() < kLabelWidth ? kLabelWidth - label.size() : 0, ' ');
    // Example: "async:" is 6 characters, so 8 spaces put the value 14 columns after the indent.
    out += fmt::format("  {}{}{}\n", fmtc::color_dim(label, color), padding, styled_value(field, value, color));
}

// The source lines split at "\n", each without one trailing "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // One "\r" is dropped so CRLF files give the same lines as LF files. Text ending in "\n"
        // yields a final empty line: "a\nb\n" gives ["a", "b", ""].
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

bool is_blank(std::string_view line) { return trim(line).empty(); }

// The function's source lines ended by "\n", or nothing when the file does not parse, has no
// such function, or its range holds only blank lines.
std::optional<std::string> function_source(const std::string& path, std::string_view function_name) {
    auto parsed = ast::parse_file(path);
    if (!parsed) return std::nullopt;
    std::string_view source = parsed->source();
    ast::LineIndex index = ast::build_line_index(source);
    std::vector<std::string_view> lines = split_lines(source);
    auto range = find_function_lines(parsed->body, function_name, index);
    if (!range) return std::nullopt;
    std::size_t first = range->first;
    // The range end is exclusive and 1-based, so lines.size() + 1 means "through the last line".
    std::size_t end = std::min<std::size_t>(range->second, lines.size() + 1);
    // first < 1 would make lines[first - 1] underflow.
    if (first < 1 || first >= end) return std::nullopt;
    while (end > first && is_blank(lines[end - 2])) --end;
    // The loop above drops blank lines between the function and the next statement; lines[end - 2]
    // is the last included line, 0-based. When every line was blank, end meets first.
    if (end == first) return std::nullopt;
    std::string text;
    // Example: range [3, 6) copies lines[2], lines[3] and lines[4].
    for (std::size_t line = first; line < end; ++line) {
        text += lines[line - 1];
        text += '\n';
    }
    return text;
}

// The function an entry names: the last "::" part of the name after its source path, without a
// parametrize case's "[id]" (an id may itself hold "::" or "[").
std::string_view function_name(std::string_view name, std::string_view source) {
    // The path is stripped only when "::" follows it. Example: "t/a.py::TestX::f[1::2]" with
    // source "t/a.py" becomes "TestX::f[1::2]", then "TestX::f", then "f".
    if (name.starts_with(source) && name.substr(source.size()).starts_with("::")) {
        name.remove_prefix(source.size() + 2);
    }
    // The cut at '[' comes before rfind, so a "::" inside the case id is never taken as a
    // separator.
    name = name.substr(0, name.find('['));
    std::size_t separator = name.rfind("::");
    return separator == std::string_view::npos ? name : name.substr(separator + 2);
}

}  // namespace

std::optional<uint32_t> next_stmt_line(const ast::Span<ast::Stmt*>& body, std::size_t i, const ast::LineIndex& index) {
    if (i + 1 >= body.size()) return std::nullopt;
    const ast::Stmt& next = *body[i + 1];
    uint32_t line = ast::offset_to_line(index, next.start);
    const ast::Span<ast::Expr*>* decorators = nullptr;
    if (const auto* function = next.as<ast::FunctionDef>()) decorators = &function->decorator_list;
    if (const auto* cls = next.as<ast::ClassDef>()) decorators = &cls->decorator_list;
    if (decorators && !decorators->empty())
        line = std::min(line, ast::offset_to_line(index, decorators->front()->start));
    return line;
}

std::optional<std::pair<uint32_t, uint32_t>> find_function_lines(const ast::Span<ast::Stmt*>& body,
                                                                 std::string_view name, const ast::LineIndex& index) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        const ast::Stmt& statement = *body[i];
        if (const auto* function = statement.as<ast::FunctionDef>(); function && function->name == name) {
            uint32_t first = ast::offset_to_line(index, statement.start);
            if (auto next = next_stmt_line(body, i, index)) return std::pair{first, *next};
            // The last statement of its body: through the line of its last byte.
            uint32_t last_byte = statement.end > statement.start ? statement.end - 1 : statement.start;
            return std::pair{first, ast::offset_to_line(index, last_byte) + 1};
        }
        // Only classes named "Test..." are searched, and a match inside one ends at that class
        // body's next statement, not at the next module statement.
        if (const auto* cls = statement.as<ast::ClassDef>(); cls && cls->name.starts_with("Test")) {
            if (auto found = find_function_lines(cls->body, name, index)) return found;
        }
    }
    return std::nullopt;
}

std::string format_inspect(const QueryEntry& entry, config::ResourceKind resource, bool color) {
    // A missing name gives the "<unknown>" title and, at the check below, no source block.
    const std::string* name = entry.get("name");
    std::string out =
        fmt::format("{} {} {}\n\n", fmtc::color_dim(kRule, color),
                    fmtc::color_bold_cyan(name ? *name : "<unknown>", color), fmtc::color_dim(kRule, color));
    for (std::string_view field : inspect_fields(resource)) {
        const std::string* value = entry.get(field);
        if (value && !value->empty()) append_field(out, field, *value, color);
    }

    const std::string* source = entry.get("source");
    if (!source || !name) return out;
    auto text = function_source(*source, function_name(*name, *source));
    if (!text) return out;
    out += '\n';
    out += highlight_python(*text, color);
    return out;
}

}  // namespace velmora::query
