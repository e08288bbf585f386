/*
 * Implements the plain reporter. test_completed appends a progress character and stores a
 * formatted block for each failed, erroring or timed-out test, and removes the block again when
 * the test comes back flaky. finish writes the progress line, then the FAILURES section with the
 * blocks in completion order, then the strict-suite, collection-error and summary sections, and
 * returns the summary's status. failure_block chooses one of three forms from the quietness and
 * the traceback style.
 */
#include "reporter/ci.h"

#include <fmt/format.h>

#include "reporter/format/color.h"
#include "reporter/format/diagnostic.h"
#include "reporter/format/test_line.h"
#include "reporter/print.h"
#include "reporter/width.h"
#include "types/overloaded.h"

namespace velmora::reporter {

using namespace format;

namespace {

// Writes the bytes unformatted, so braces in the text are never read as format fields.
void write(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

std::string_view trim_spaces(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// `message` refers into the outcome, so a summary must not outlive it.
struct LineSummary {
    std::string_view label;
    std::uint64_t lineno;
    const std::string& message;
};

LineSummary line_summary(const TestOutcome& outcome) {
    if (const auto* f = std::get_if<outcome::Failed>(&outcome)) return {"FAILED", f->lineno, f->message};
    if (const auto* e = std::get_if<outcome::Error>(&outcome)) return {"ERROR", e->lineno, e->message};
    // Only failed, error and timeout outcomes reach this function, so the remaining case is
    // Timeout; it carries no line number, which prints as 0.
    return {"TIMEOUT", 0, std::get<outcome::Timeout>(outcome).message};
}

}  // namespace

// A pass shows "·" instead of "." when its no_message_lines list is non-empty; a warned test
// prints "." as well.
std::string_view progress_char(const TestOutcome& outcome) {
    return std::visit(
        overloaded{
            [](const outcome::Passed& o) -> std::string_view { return o.no_message_lines.empty() ? "." : "·"; },
            [](const outcome::Failed&) -> std::string_view { return "F"; },
            [](const outcome::Error&) -> std::string_view { return "E"; },
            [](const outcome::Skipped&) -> std::string_view { return "s"; },
            [](const outcome::Warned&) -> std::string_view { return "."; },
            [](const outcome::XFailed&) -> std::string_view { return "x"; },
            [](const outcome::XPassed&) -> std::string_view { return "X"; },
            [](const outcome::Timeout&) -> std::string_view { return "T"; },
            [](const outcome::Flaky&) -> std::string_view { return "f"; },
        },
        outcome);
}

void CiReporter::test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                                DurationMs) {
    // Progress characters are gathered only when not quiet, and they are printed together at
    // finish.
    if (opts_.quietness == Quietness::Off) progress_ += progress_char(outcome);
    switch (kind_of(outcome)) {
        case OutcomeKind::failed:
        case OutcomeKind::error:
        case OutcomeKind::timeout:
            // An empty block is not kept, so a failure without a diagnostic adds nothing to
            // FAILURES.
            if (std::string block = failure_block(item, outcome, context); !block.empty()) {
                blocks_.push_back({item.id, std::move(block)});
            }
            break;
        case OutcomeKind::flaky:
            // The retry passed: the block of the earlier failing attempt is taken back.
            std::erase_if(blocks_, [&](const Block& block) { return block.id == item.id; });
            break;
        default: break;
    }
}

std::string CiReporter::failure_block(const TestItem& item, const TestOutcome& outcome,
                                      const ParallelContext* context) const {
    const bool color = opts_.color;
    // The one-line form at -qq takes precedence over the traceback style.
    if (opts_.quietness == Quietness::OneLine) return format_failure_line(item, outcome, color);
    if (opts_.tb == config::TbStyle::Line) {
        LineSummary s = line_summary(outcome);
        // The label is padded to seven columns so the ids line up: `FAILED  t.py::a   :12   boom`,
        // where TIMEOUT fills all seven columns and gets a single space.
        std::string line = fmt::format("{:<7} {}   :{}   {}", s.label, item.id, s.lineno, s.message);
        // The parallel context is trimmed so it fits on the same line.
        if (context != nullptr) line += fmt::format("  {}", trim_spaces(context->fmt_line(color)));
        return line;
    }

    std::string diagnostic = fmt_failure_block(item, outcome, opts_.tb, opts_.show_locals, color);
    // Without a diagnostic there is no block at all.
    if (diagnostic.empty()) return {};

    const bool failed = std::holds_alternative<outcome::Failed>(outcome);
    auto paint = [&](std::string_view text) {
        // Failed outcomes use the failure color; errors and timeouts use the error color.
        return failed ? color_fail(text, color) : color_error_token(text, color);
    };
    std::string header;
    if (item.param_id) {
        // A parametrized test leads with its parameter id, then the dimmed function name,
        // separated by " · " with color or " - " without.
        header = fmt::format("{}{}{}", paint(*item.param_id), color ? " · " : " - ", color_dim(item.fn_name, color));
    } else {
        header = paint(fmt::format("{}{}", failed ? "FAILED  " : "ERROR   ", item.id));
    }
    std::string block = fmt::format("{}\n{}", header, diagnostic);
    if (context != nullptr) block += fmt::format("\n{}", context->fmt_line(color));
    return block;
}

std::optional<ExitCode> CiReporter::finish(std::span<const CollectError> errors, bool stopped_early,
                                           const ReporterSession& session) {
    if (!progress_.empty()) write(out_, fmt::format("{}\n", progress_));
    if (!blocks_.empty()) {
        // The width leaves room for the "FAILURES" label in front of the rule and is clamped at
        // zero on very narrow widths.
        std::size_t run = WIDTH >= 8 ? WIDTH - 8 : 0;
        write(out_, fmt::format("\nFAILURES {}\n", rule(run, opts_.color)));
        for (const Block& block : blocks_) write(out_, fmt::format("{}\n", block.text));
    }
    print_strict_suite_section(out_, opts_);
    print_collect_errors(out_, errors, opts_.color);
    return print_summary_section(out_, session, opts_, errors, stopped_early);
}

}  // namespace velmora::reporter
