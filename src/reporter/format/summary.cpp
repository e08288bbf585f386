/*
 * Builds the closing section of a run. fmt_summary turns the RunStats counts and the collection
 * error count into one line framed above and below by rule(). The tip and warning blocks give
 * either a one-line count with a hint or an expanded listing. The blocks return an empty string
 * for an empty list and otherwise end with a line break. Every styling helper gets `color` passed
 * through.
 */
#include "reporter/format/summary.h"

#include <fmt/format.h>

#include "reporter/format/color.h"
#include "reporter/format/text.h"
#include "reporter/width.h"

namespace velmora::reporter::format {

std::string fmt_summary(const RunStats& s, std::size_t error_count, bool color) {
    std::vector<std::string> parts;
    // A zero count adds nothing, so the line names only outcomes that occurred, in the order of
    // the add calls with failures first.
    auto add = [&](std::uint64_t count, std::string text) {
        if (count != 0) parts.push_back(std::move(text));
    };
    add(s.failed, color_fail(fmt::format("{} failed", s.failed), color));
    add(s.errors, color_error_token(fmt::format("{} {}{}", s.errors, "error", plural(s.errors)), color));
    std::string xpassed = fmt::format("{} xpassed", s.xpassed);
    // One strict xpass is enough to style the whole xpassed count as a failure. For example, 3
    // xpassed with strict_xpassed 1 prints "3 xpassed" in the fail style; with 0 strict it uses
    // the warn style.
    add(s.xpassed, s.strict_xpassed != 0 ? color_fail(xpassed, color) : color_warn(xpassed, color));
    add(s.timeouts, color_timeout(fmt::format("{} timeout{}", s.timeouts, plural(s.timeouts)), color));
    add(s.passed, color_pass(fmt::format("{} passed", s.passed), color));
    add(s.skipped, color_skip(fmt::format("{} skipped", s.skipped), color));
    add(s.xfailed, color_dim(fmt::format("{} xfailed", s.xfailed), color));
    add(s.warned, color_warn(fmt::format("{} warning{}", s.warned, plural(s.warned)), color));
    add(s.flaky, color_warn(fmt::format("{} flaky", s.flaky), color));
    // Collection errors are the only part left unstyled.
    add(error_count, fmt::format("{} collection error{}", error_count, plural(error_count)));
    // When every count is zero, for example an empty selection, the line reads "no tests ran"
    // instead of being blank.
    if (parts.empty()) parts.push_back("no tests ran");
    std::string line = rule(color);
    // There is no line break after the closing rule; the caller adds it.
    return fmt::format("{}\n  {}\n{}", line, fmt::join(parts, " · "), line);
}

std::string fmt_tip_block(std::span<const Tip> tips, bool expand, bool color) {
    if (tips.empty()) return {};
    std::string label = color_cyan("tip", color);
    if (!expand) {
        // The collapsed form gives only the count and the flag that expands it.
        return fmt::format("  {}   {} assertions without messages  {}\n", label, tips.size(),
                           color_dim("(--tips to expand)", color));
    }
    std::vector<std::string> lines;
    lines.reserve(tips.size());
    // Each tip is one dimmed "path:line" row, indented eight spaces to sit under the label.
    for (const Tip& tip : tips) lines.push_back(color_dim(fmt::format("        {}:{}", tip.path, tip.line), color));
    return fmt::format("  {}   {} assertions without messages:\n{}\n", label, tips.size(), fmt::join(lines, "\n"));
}

std::string fmt_warning_block(std::span<const Warning> warnings, bool expand, bool color) {
    if (warnings.empty()) return {};
    std::string label = color_warn("warn", color);
    if (!expand) {
        return fmt::format("  {}  {} warning{}  {}\n", label, warnings.size(), plural(warnings.size()),
                           color_dim("(--warnings to expand)", color));
    }
    std::string out = fmt::format("  {}  {} warnings:\n", label, warnings.size());
    std::string gutter = color_dim("│", color);
    for (const Warning& warning : warnings) {
        out += fmt::format("        {} {}\n", color_dim("┌─", color), color_dim(warning.name, color));
        // split_lines adds no row for a final "\n", so a message "a\n" draws one gutter row. An
        // empty message draws only the top and bottom corners.
        for (std::string_view line : split_lines(warning.message)) {
            out += fmt::format("        {}  {}\n", gutter, color_warn(line, color));
        }
        out += fmt::format("        {}\n", color_dim("└─", color));
    }
    return out;
}

}  // namespace velmora::reporter::format
