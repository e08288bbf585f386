/*
 * Builds the framed diagnostic text for a failed or errored test. fmt_diagnostic_block turns the
 * outcome into a FailureView, which holds references into the Failed or Error alternative. It then
 * runs the write_* steps in a fixed order through one BlockWriter, which accumulates the text and
 * holds the color flag and the styled gutter. That order is the layout: top corner with the
 * location, parameters, source line with locals, comparison sides (Failed only), trace, hint, and
 * the bottom corner with the message. fmt_failure_block sends a timeout down the same path as an
 * error that carries only its message.
 */
#include "reporter/format/diagnostic.h"

#include <fmt/format.h>

#include "reporter/format/color.h"
#include "reporter/format/diff.h"
#include "reporter/format/suggestions.h"
#include "reporter/format/text.h"

namespace velmora::reporter::format {

namespace {

// Six spaces of indent start every line of the block, including the lines render_locals builds
// itself.
constexpr std::string_view kIndent = "      ";

// The fields of `Failed` and `Error` the block reads; an error has no comparison sides.
struct FailureView {
    // These are references into the outcome, so a view must not outlive the TestOutcome it was
    // built from.
    const std::string& message;
    const std::string& file;
    const std::string& source_line;
    const std::vector<Frame>& frames;
    std::uint64_t lineno;
    const outcome::Failed* failed;  // null for an error
};

// Appends the lines of one block, each starting with the indent.
class BlockWriter {
public:
    // The gutter is styled once here and reused by every line and spacer.
    explicit BlockWriter(bool color) : color_(color), gutter_(color_dim("│", color)) {}

    // indent + gutter + `text`
    void line(std::string_view text) { out_ += fmt::format("{}{}{}\n", kIndent, gutter_, text); }
    // indent + `text`, for the corner lines
    void bare(std::string_view text) { out_ += fmt::format("{}{}\n", kIndent, text); }
    // A gutter-only line; most section writers end with one so that sections never run together.
    void spacer() { out_ += fmt::format("{}{}\n", kIndent, gutter_); }
    // Adds text as is, with no indent or newline, so the caller must pass complete lines, as
    // render_locals produces.
    void append(std::string_view text) { out_ += text; }

    bool color() const { return color_; }
    // Moves the buffer out, so call take once, after the last section.
    std::string take() { return std::move(out_); }

private:
    bool color_;
    std::string gutter_;
    std::string out_;
};

// A frame matches only when both file and line equal the failure's. Such a frame is the failure
// site, already shown by write_source_line, so write_trace skips it.
bool at_failure_location(const Frame& frame, const FailureView& failure) {
    return frame.file == failure.file && frame.lineno == failure.lineno;
}

void write_location(BlockWriter& w, const FailureView& failure) {
    // Without a file no location is known, so the top corner is omitted and the block starts with
    // the next section.
    if (failure.file.empty()) return;
    w.bare(fmt::format("{} {}", color_dim("┌", w.color()),
                       color_dim_cyan(fmt::format("{}:{}", failure.file, failure.lineno), w.color())));
    w.spacer();
}

void write_parameters(BlockWriter& w, const TestItem& item) {
    if (item.param_values.empty()) return;
    std::string pairs;
    std::string separator = color_dim(", ", w.color());
    for (std::size_t i = 0; i < item.param_values.size(); ++i) {
        const auto& [name, value] = item.param_values[i];
        if (i > 0) pairs += separator;
        pairs += fmt::format("{} {} {}", color_dim(name, w.color()), color_dim("=", w.color()), value);
    }
    // With parameters (x, "1") and (y, "2") and color off, this line reads "  x = 1, y = 2".
    // Names, "=" and separators are dim; values are unstyled.
    w.line("  " + pairs);
    w.spacer();
}

void write_source_line(BlockWriter& w, const FailureView& failure, bool show_locals) {
    if (failure.source_line.empty()) return;
    w.line("  " + color_bold_white(failure.source_line, w.color()));
    if (show_locals) {
        for (const Frame& frame : failure.frames) {
            // Locals come from the first frame at the failure site that has any. write_trace skips
            // every such frame, so this is the only place those locals appear.
            if (at_failure_location(frame, failure) && !frame.locals.empty()) {
                w.append(render_locals(frame.locals, 4, w.color()));
                break;
            }
        }
    }
    w.spacer();
}

void write_sides(BlockWriter& w, const outcome::Failed& failed) {
    const bool color = w.color();
    // A diff needs an operator and both sides. With an operator but an empty side, only the left
    // side is printed. With no operator, a lone left value is printed as "value".
    if (!failed.op.empty() && !failed.left.empty() && !failed.right.empty()) {
        std::string diff = fmt_diff(failed.left, failed.right, failed.op, color);
        for (std::string_view line : split_lines(diff)) w.line(fmt::format("  {}", line));
        // fmt_diff returns nothing for equal sides, so the spacer appears only when a diff was
        // printed.
        if (!diff.empty()) w.spacer();
        if (failed.op == "==" && !failed.field_diffs.empty()) {
            std::string fields = fmt_field_diffs(failed.field_diffs, failed.left, color);
            if (!fields.empty()) {
                // Together with the spacer after the diff, this leaves two gutter lines between
                // the diff and the field table.
                w.spacer();
                for (std::string_view line : split_lines(fields)) w.line(fmt::format("  {}", line));
            }
        }
    } else if (!failed.op.empty()) {
        // Padding "left:" to 7 columns matches the "left:  " label of the diff form.
        w.line(fmt::format("  {:<7}{}", "left:", color_dim(failed.left, color)));
        w.spacer();
    } else if (!failed.left.empty()) {
        w.line(fmt::format("  value: {}", color_dim(failed.left, color)));
        w.spacer();
    }
}

void write_trace(BlockWriter& w, const FailureView& failure, bool show_locals) {
    const bool color = w.color();
    bool first = true;
    for (const Frame& frame : failure.frames) {
        if (at_failure_location(frame, failure)) continue;
        // The "trace" heading goes before the first kept frame, and a spacer between later frames.
        // If every frame sits at the failure site, no trace section is printed at all.
        if (first) {
            w.line("  " + color_dim("trace", color));
        } else {
            w.spacer();
        }
        first = false;
        w.line("    " + color_dim(fmt::format("{}:{} in {}", frame.file, frame.lineno, frame.name), color));
        if (!frame.line.empty()) w.line("      " + color_bold_white(frame.line, color));
        if (show_locals && !frame.locals.empty()) w.append(render_locals(frame.locals, 8, color));
    }
    // Only a printed trace gets its closing spacer.
    if (!first) w.spacer();
}

void write_hint(BlockWriter& w, const TestOutcome& outcome) {
    if (auto hint = suggest_fix(outcome)) {
        w.line("  " + color_blue(fmt::format("hint: {}", *hint), w.color()));
        w.spacer();
    }
}

void write_message(BlockWriter& w, const FailureView& failure) {
    const bool color = w.color();
    std::vector<std::string_view> lines = split_lines(failure.message);
    // The bottom corner is written in every case, so the frame is always closed.
    if (lines.empty()) {  // an empty message: the block still closes
        w.bare(color_dim("└", color));
        return;
    }
    // The first message line shares the bottom corner; later lines continue on the gutter.
    w.bare(fmt::format("{} {}", color_dim("└", color), color_dim(lines.front(), color)));
    for (std::size_t i = 1; i < lines.size(); ++i) w.line("  " + color_dim(lines[i], color));
}

// Any other outcome yields no view, which makes fmt_diagnostic_block return an empty string.
std::optional<FailureView> failure_view(const TestOutcome& outcome) {
    if (const auto* f = std::get_if<outcome::Failed>(&outcome)) {
        return FailureView{f->message, f->file, f->source_line, f->frames, f->lineno, f};
    }
    if (const auto* e = std::get_if<outcome::Error>(&outcome)) {
        return FailureView{e->message, e->file, e->source_line, e->frames, e->lineno, nullptr};
    }
    return std::nullopt;
}

}  // namespace

std::string render_locals(const std::vector<std::pair<std::string, std::string>>& locals, std::size_t indent,
                          bool color) {
    std::string out;
    for (const auto& [name, value] : locals) {
        // The same indent and gutter as BlockWriter::line, so these lines align with the block.
        out += fmt::format("{}{}{}{} = {}\n", kIndent, color_dim("│", color), std::string(indent, ' '),
                           color_dim(name, color), color_dim(value, color));
    }
    return out;
}

std::string fmt_diagnostic_block(const TestItem& item, const TestOutcome& outcome, config::TbStyle tb, bool show_locals,
                                 bool color) {
    if (tb != config::TbStyle::Detail) return {};
    std::optional<FailureView> failure = failure_view(outcome);
    if (!failure) return {};

    BlockWriter w(color);
    write_location(w, *failure);
    write_parameters(w, item);
    write_source_line(w, *failure, show_locals);
    // An Error has no comparison sides, so only a Failed outcome gets this section.
    if (failure->failed != nullptr) write_sides(w, *failure->failed);
    write_trace(w, *failure, show_locals);
    write_hint(w, outcome);
    write_message(w, *failure);
    return w.take();
}

std::string fmt_failure_block(const TestItem& item, const TestOutcome& outcome, config::TbStyle tb, bool show_locals,
                              bool color) {
    if (const auto* timeout = std::get_if<outcome::Timeout>(&outcome)) {
        // Only the message is copied; the other fields keep their defaults, so the block is built
        // around the message alone.
        outcome::Error as_error;
        as_error.message = timeout->message;
        return fmt_diagnostic_block(item, as_error, tb, show_locals, color);
    }
    return fmt_diagnostic_block(item, outcome, tb, show_locals, color);
}

}  // namespace velmora::reporter::format
