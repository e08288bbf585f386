#include "query/diagnostic.h"

#include <fmt/color.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "types/text_width.h"
#include "types/utf8.h"

namespace velmora::query {
namespace {

// Terminal styles for the parts of the report, or plain text without colour.
class Painter {
public:
    explicit Painter(bool color) : color_(color) {}

    std::string error(std::string_view text) const {
        return paint(fmt::fg(fmt::terminal_color::red) | fmt::emphasis::bold, text);
    }
    std::string label(std::string_view text) const { return paint(fmt::fg(fmt::terminal_color::magenta), text); }
    std::string help(std::string_view text) const { return paint(fmt::fg(fmt::terminal_color::cyan), text); }
    std::string frame(std::string_view text) const { return paint(fmt::emphasis::faint, text); }

private:
    std::string paint(fmt::text_style style, std::string_view text) const {
        return color_ ? fmt::format(style, "{}", text) : std::string(text);
    }

    bool color_;
};

// A line of the expression, with the display column at which each of its bytes starts.
struct SourceLine {
    std::size_t offset;  // of its first byte in the expression
    std::string shown;  // what is printed: control characters as spaces, bad bytes as U+FFFD
    std::vector<std::size_t> columns;  // columns[i] for byte offset+i; columns.back() = total width
};

SourceLine layout_line(std::string_view expression, std::size_t begin, std::size_t end) {
    SourceLine line{begin, {}, {}};
    std::size_t column = 0;
    for (std::size_t pos = begin; pos < end;) {
        Utf8Char d = next_utf8_char(expression, pos);
        char32_t c = d.code;
        int width;
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            line.shown += ' ';
            width = 1;
        } else if (c == 0xFFFD && d.length == 1) {
            line.shown += "\uFFFD";
            width = 1;
        } else {
            line.shown.append(expression.substr(pos, d.length));
            width = static_cast<int>(char_width(c));
        }
        for (std::size_t i = 0; i < d.length; ++i) line.columns.push_back(column);
        column += width;
        pos += d.length;
    }
    line.columns.push_back(column);
    return line;
}

std::vector<SourceLine> split_lines(std::string_view expression) {
    std::vector<SourceLine> lines;
    std::size_t begin = 0;
    while (true) {
        std::size_t newline = expression.find('\n', begin);
        std::size_t end = newline == std::string_view::npos ? expression.size() : newline;
        lines.push_back(layout_line(expression, begin, end));
        if (newline == std::string_view::npos) break;
        begin = newline + 1;
        if (begin == expression.size()) break;  // a trailing newline opens no line of its own
    }
    return lines;
}

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// The display columns [first, last) the span covers on this line, if any.
std::optional<std::pair<std::size_t, std::size_t>> covered_columns(const SourceLine& line, Span span) {
    std::size_t line_end = line.offset + line.columns.size() - 1;
    std::size_t span_end = span.offset + std::max<std::size_t>(span.length, 1);
    std::size_t from = std::max(span.offset, line.offset);
    std::size_t to = std::min(span_end, line_end);
    bool starts_here = span.offset >= line.offset && span.offset <= line_end;
    if (from >= to && !starts_here) return std::nullopt;
    std::size_t first = line.columns[std::min(from, line_end) - line.offset];
    std::size_t last = line.columns[std::min(to, line_end) - line.offset];
    return std::pair{first, std::max(last, first + 1)};
}

}  // namespace

std::string render_diagnostic(std::string_view expression, const DslError& error, bool color) {
    Painter paint(color);
    std::optional<Label> label = error.label();
    std::vector<SourceLine> lines = split_lines(expression);

    std::size_t gutter = fmt::formatted_size("{}", lines.size());
    std::string margin(gutter + 2, ' ');
    std::string out = fmt::format("  {} {}\n", paint.error("×"), paint.error(error.message()));
    out += margin + paint.frame("╭────") + "\n";

    bool labelled = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const SourceLine& line = lines[i];
        out += fmt::format(" {:>{}} {} {}\n", i + 1, gutter, paint.frame("│"), line.shown);
        if (!label) continue;
        auto columns = covered_columns(line, label->span);
        if (!columns) continue;

        // The first line of the span carries the hook and the label text; later lines of a span
        // that runs on are only underlined.
        auto [first, last] = *columns;
        std::size_t width = last - first;
        std::size_t hook = width / 2;
        std::string underline = labelled ? repeat("─", width) : repeat("─", hook) + "┬" + repeat("─", width - hook - 1);
        out += margin + paint.frame("·") + " " + std::string(first, ' ') + paint.label(underline) + "\n";
        if (!labelled) {
            out += margin + paint.frame("·") + " " + std::string(first + hook, ' ') +
                paint.label(fmt::format("╰── {}", label->text)) + "\n";
            labelled = true;
        }
    }

    out += margin + paint.frame("╰────") + "\n";
    if (auto help = error.help()) out += fmt::format("  {} {}\n", paint.help("help:"), *help);
    return out;
}

}  // namespace velmora::query
