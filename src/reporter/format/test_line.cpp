/*
 * Formats one test's result for the terminal. format_test_line picks a layout by outcome. Passes
 * go to passed_line. Skipped and xfailed results show their reason in place of a duration, and
 * warned results add their warning on one line. Every other outcome shows a cyan name and the
 * duration. format_failure_line gives the compact form: the label, the node id with a line number,
 * and the first line of the message. outcome_label fills the five-column label. pad_chars counts
 * code points, while pad_to counts terminal columns, so names carrying style escapes still line
 * up.
 */
#include "reporter/format/test_line.h"

#include <fmt/format.h>

#include "reporter/format/color.h"
#include "reporter/format/text.h"
#include "types/overloaded.h"
#include "types/text_width.h"
#include "types/utf8.h"

namespace velmora::reporter::format {

namespace {

// Shows one decimal, so 12.345 prints as "12.3ms".
std::string duration_text(DurationMs duration) { return fmt::format("{:.1f}ms", duration); }

// The warning message on one line: its lines, consecutive repeats collapsed, joined by ", ".
std::string one_line_warning(std::string_view message) {
    std::string joined;
    std::string_view previous;
    bool first = true;
    for (std::string_view line : split_lines(message)) {
        // Only a line equal to the one just before it is dropped, so "a\na\nb\na" becomes "a, b,
        // a".
        if (!first && line == previous) continue;
        if (!first) joined += ", ";
        joined += line;
        previous = line;
        first = false;
    }
    return joined;
}

std::string passed_line(std::size_t name_width, bool color, const TestItem& item, const outcome::Passed& passed,
                        DurationMs duration) {
    // A green check means every assertion had a message, and a dim dot means some did not. Both
    // are five columns wide so the name lines up with the other labels.
    std::string marker = passed.no_message_lines.empty() ? color_dim_green("✓    ", color) : color_dim("·    ", color);
    std::string rest =
        fmt::format("{} {}", pad_chars(truncate_name(item.fn_name, name_width), name_width), duration_text(duration));
    return fmt::format(" {}  {}", marker, color_dim(rest, color));
}

// lineno 0 means the outcome carries no line. The message views text inside the outcome or a
// literal, so it must not outlive the outcome.
struct FailureSummary {
    std::uint64_t lineno = 0;
    std::string_view message;
};

FailureSummary failure_summary(const TestOutcome& outcome) {
    if (const auto* failed = std::get_if<outcome::Failed>(&outcome)) return {failed->lineno, failed->message};
    if (const auto* error = std::get_if<outcome::Error>(&outcome)) return {error->lineno, error->message};
    // A timeout has a message but no line of its own.
    if (const auto* timeout = std::get_if<outcome::Timeout>(&outcome)) return {0, timeout->message};
    if (std::holds_alternative<outcome::XPassed>(outcome)) return {0, "passed although marked xfail (strict)"};
    return {};
}

std::string_view first_line(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    return lines.empty() ? std::string_view() : lines.front();
}

}  // namespace

std::string outcome_label(const TestOutcome& outcome, bool color) {
    // A pass gives an empty label; every other label is exactly five characters.
    return std::visit(overloaded{
                          [](const outcome::Passed&) { return std::string(); },
                          [&](const outcome::Failed&) { return color_fail("FAIL ", color); },
                          [&](const outcome::Error&) { return color_error_token("ERROR", color); },
                          [&](const outcome::Skipped&) { return color_skip("SKIP ", color); },
                          [&](const outcome::Warned&) { return color_warn("WARN ", color); },
                          [&](const outcome::XFailed&) { return color_dim("XFAIL", color); },
                          [&](const outcome::XPassed& o) {
                              return o.strict ? color_fail("XPASS", color) : color_warn("XPASS", color);
                          },
                          [&](const outcome::Timeout&) { return color_timeout("TIME ", color); },
                          [&](const outcome::Flaky&) { return color_warn("FLAKY", color); },
                      },
                      outcome);
}

std::string truncate_name(std::string_view name, std::size_t max) {
    if (name.size() <= max) return std::string(name);
    // For example, max 10 with a 12-byte name keeps 7 bytes plus "...", which is 10. A max below 3
    // keeps nothing, and the result "..." is then longer than max.
    std::size_t keep = max >= 3 ? max - 3 : 0;
    // Step back over continuation bytes so the cut never splits a character.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return fmt::format("{}...", name.substr(0, keep));
}

std::string pad_chars(std::string_view text, std::size_t width) {
    std::string out(text);
    // A wide character counts as one here, not as its terminal width.
    for (std::size_t n = utf8_char_count(text); n < width; ++n) out += ' ';
    return out;
}

std::string pad_to(std::string_view text, std::size_t width) {
    std::string out(text);
    for (std::size_t n = display_width(text); n < width; ++n) out += ' ';
    return out;
}

std::string format_test_line(std::size_t name_width, bool color, const TestItem& item, const TestOutcome& outcome,
                             DurationMs duration) {
    if (const auto* passed = std::get_if<outcome::Passed>(&outcome)) {
        return passed_line(name_width, color, item, *passed, duration);
    }
    const std::string label = outcome_label(outcome, color);
    const std::string name = truncate_name(item.fn_name, name_width);
    // The id is bold white inside "[ " and " ]". Without a parameter id the text is empty.
    const std::string param = item.param_id ? fmt::format("[ {} ]", color_bold_white(*item.param_id, color)) : "";
    const std::string dur = color_dim(duration_text(duration), color);

    switch (kind_of(outcome)) {
        case OutcomeKind::skipped:
        case OutcomeKind::xfailed: {
            // kind_of groups skipped and xfailed together, so the variant itself decides whose
            // message is the reason.
            const std::string& reason = std::holds_alternative<outcome::Skipped>(outcome)
                ? std::get<outcome::Skipped>(outcome).message
                : std::get<outcome::XFailed>(outcome).message;
            // pad_to rather than pad_chars, because the parameter may carry style escapes.
            return fmt::format(" {}  {} {}", label, pad_to(name + param, name_width), color_dim(reason, color));
        }
        case OutcomeKind::warned: {
            std::string warning = color_warn(one_line_warning(std::get<outcome::Warned>(outcome).message), color);
            return fmt::format(" {}  {} {}  {}", label, pad_to(name + param, name_width), dur, warning);
        }
        // This covers failed, error, timeout, xpassed and flaky. Passes returned earlier. The name
        // is colored before padding, so the width must ignore escapes.
        default: return fmt::format(" {}  {} {}", label, pad_to(color_cyan(name, color) + param, name_width), dur);
    }
}

std::string format_failure_line(const TestItem& item, const TestOutcome& outcome, bool color) {
    FailureSummary summary = failure_summary(outcome);
    std::uint64_t lineno = summary.lineno != 0 ? summary.lineno : item.lineno;
    // When neither line is known the colon is left out, not printed as ":0".
    std::string where = lineno != 0 ? fmt::format("{}:{}", item.id, lineno) : item.id.str();
    std::string line = fmt::format(" {}  {}", outcome_label(outcome, color), where);
    std::string_view message = first_line(summary.message);
    // Only the first message line is kept. An empty message leaves the line at the label and the
    // location.
    if (!message.empty()) line += fmt::format("  {}", message);
    return line;
}

}  // namespace velmora::reporter::format
