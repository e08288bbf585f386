/*
 * Turns test events into terminal output around a shared progress bar. test_started adds the
 * test's name to running_; test_completed removes it and then does one of three things, chosen by
 * verbosity and whether the item has a param_id: print a line at once, keep a failure-like result
 * in failures_, or buffer consecutive cases of one parametrized function in group_. A flaky result
 * first drops what was kept for the same item id. finish prints the kept failures above the bar,
 * takes the bar down, then prints the closing sections.
 */
#include "reporter/tty.h"

#include <algorithm>

#include <fmt/format.h>
#include <unistd.h>

#include "reporter/format/color.h"
#include "reporter/format/diagnostic.h"
#include "reporter/format/test_line.h"
#include "reporter/format/text.h"
#include "reporter/print.h"
#include "support/pb_writer.h"

namespace velmora::reporter {

using namespace format;

namespace {

constexpr std::chrono::milliseconds kTickInterval{80};
constexpr std::size_t kShownRunning = 3;

// Drops only trailing spaces, tabs, line feeds and carriage returns, e.g. "x  \n\n" becomes "x";
// an all-blank text becomes empty.
std::string_view trim_end(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

// The test line, then the diagnostic block without its trailing white space when there is one.
std::string result_text(const ReporterOpts& opts, const TestItem& item, const TestOutcome& outcome, DurationMs duration,
                        const ParallelContext* context) {
    // The context line, when given, sits between the test line and the diagnostics; a block that
    // trims to nothing adds no line at all.
    std::string text = format_test_line(opts.name_width, opts.color, item, outcome, duration);
    if (context != nullptr) text += fmt::format("\n{}", context->fmt_line(opts.color));
    std::string block = fmt_failure_block(item, outcome, opts.tb, opts.show_locals, opts.color);
    std::string_view trimmed = trim_end(block);
    if (!trimmed.empty()) text += fmt::format("\n{}", trimmed);
    return text;
}

}  // namespace

// For ["a","b","c","d","e"] shown is 3, giving "a, b, c, +2 more"; exactly three names get no
// suffix, and an empty list gives an empty string.
std::string running_message(std::span<const std::string> running) {
    std::size_t shown = std::min(running.size(), kShownRunning);
    std::string names;
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) names += ", ";
        names += running[i];
    }
    if (running.size() > kShownRunning) return fmt::format("{}, +{} more", names, running.size() - kShownRunning);
    return names;
}

std::string format_group(const ParametrizeBuffer& group, const ReporterOpts& opts) {
    const bool color = opts.color;
    const std::size_t width = opts.name_width;
    const std::string name = truncate_name(group.fn_name, width);
    const std::size_t cases = group.items.size();
    // A group with no failure collapses to one dim line, e.g. three cases end in "(3 cases)" and
    // one in "(1 case)".
    if (!group.has_failure) {
        std::string rest = fmt::format("{} {:.1f}ms  ({} case{})", pad_chars(name, width), group.total_ms, cases,
                                       cases == 1 ? "" : "s");
        return fmt::format(" {}  {}", color_dim_green("✓    ", color), color_dim(rest, color));
    }
    std::string text =
        fmt::format(" {}  {} {} passed  {} failed   {}", color_fail("FAIL ", color), pad_to(name, width), group.passed,
                    cases - group.passed, color_dim(fmt::format("{:.1f}ms", group.total_ms), color));
    for (const ParametrizeBuffer::Entry& entry : group.items) {
        OutcomeKind kind = kind_of(entry.outcome);
        // Each remaining case gets a header of the function name and its param_id (empty when it
        // has none), then its trimmed diagnostics.
        if (kind == OutcomeKind::passed || kind == OutcomeKind::skipped) continue;
        text += fmt::format("\n\n       {}[ {} ]", color_dim(group.fn_name, color), entry.item.param_id.value_or(""));
        std::string block = fmt_failure_block(entry.item, entry.outcome, opts.tb, opts.show_locals, color);
        std::string_view trimmed = trim_end(block);
        if (!trimmed.empty()) text += fmt::format("\n{}", trimmed);
    }
    return text;
}

TtyReporter::TtyReporter(ReporterOpts opts, std::FILE* out, std::FILE* bar_stream) : opts_(std::move(opts)), out_(out) {
    const bool quiet = opts_.quietness != Quietness::Off;
    if (!quiet) {
        // Flushed before the bar is created, so this line is out before any bar output.
        print_collected(out_, opts_.total, opts_.function_count, opts_.async_count);
        std::fflush(out_);
    }
    // A quiet run keeps the bar hidden: it still passes log lines through, but draws nothing.
    bar_ = std::make_shared<ProgressBar>(opts_.total, opts_.color, bar_stream, !quiet && is_terminal(bar_stream));
    bar_->enable_steady_tick(kTickInterval);
    // From here on, log lines written through PbWriter are printed above this bar instead of
    // straight to standard error.
    support::PbWriter::register_bar(bar_);
}

TtyReporter::~TtyReporter() { close_bar(); }

// Both finish and the destructor call this; bar_closed_ turns the second call into a no-op, so the
// bar is cleared and deregistered once.
void TtyReporter::close_bar() {
    if (bar_closed_) return;
    bar_closed_ = true;
    bar_->finish_and_clear();
    support::PbWriter::deregister();
}

void TtyReporter::test_started(const TestItem& item) {
    running_.push_back(item.fn_name);
    update_message();
}

void TtyReporter::test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                                 DurationMs duration) {
    // Only the first matching name is removed, leaving one entry for each case of the same
    // function still running.
    if (auto it = std::find(running_.begin(), running_.end(), item.fn_name); it != running_.end()) running_.erase(it);
    // Done before the result is filed, so the earlier failed attempt is gone before this result is
    // kept or buffered.
    if (std::holds_alternative<outcome::Flaky>(outcome)) forget_failures_of(item);

    const bool verbose = opts_.verbosity != config::Verbosity::Normal && opts_.quietness == Quietness::Off;
    if (verbose) {
        flush_group();
        bar_->print_above(out_, result_text(opts_, item, outcome, duration, nullptr));
    } else if (!item.param_id) {
        dispatch_group();
        if (is_failure_like(outcome)) {
            failures_.push_back({item, outcome, duration, context ? std::optional(*context) : std::nullopt});
        }
    } else {
        // Consecutive cases of one function share a group: for a[1], a[2], b[1], the a group is
        // dispatched when b[1] arrives and b starts a new one.
        if (group_ && group_->fn_name != item.fn_name) dispatch_group();
        if (!group_) {
            group_.emplace();
            group_->fn_name = item.fn_name;
        }
        group_->push(item, outcome, duration);
    }

    // Every completed test advances the bar by one; the running message is built only while the
    // bar is visible.
    bar_->advance(1, bar_->visible() ? std::optional(running_message(running_)) : std::nullopt);
}

// A flaky result means an earlier attempt of the same test failed and its retry passed: that
// attempt is no longer a failure, whether it is already kept or still waiting in the group.
void TtyReporter::forget_failures_of(const TestItem& item) {
    // Matched by item id, so other cases of the same function stay.
    std::erase_if(failures_, [&](const Kept& kept) { return kept.item.id == item.id; });
    if (!group_) return;
    // The group is rebuilt through push, so whatever push gathers per entry is computed again from
    // the entries left.
    ParametrizeBuffer rest;
    rest.fn_name = group_->fn_name;
    for (ParametrizeBuffer::Entry& entry : group_->items) {
        if (entry.item.id != item.id) rest.push(entry.item, entry.outcome, entry.duration);
    }
    group_ = std::move(rest);
}

// At normal verbosity only the group's failure-like results are kept; the rest are dropped.
void TtyReporter::dispatch_group() {
    if (!group_) return;
    for (ParametrizeBuffer::Entry& entry : group_->items) {
        if (is_failure_like(entry.outcome)) {
            failures_.push_back({std::move(entry.item), std::move(entry.outcome), entry.duration, std::nullopt});
        }
    }
    group_.reset();
}

void TtyReporter::flush_group() {
    if (!group_) return;
    bar_->print_above(out_, format_group(*group_, opts_));
    group_.reset();
}

// A hidden bar is never drawn, so its message is not worth building.
void TtyReporter::update_message() {
    if (bar_->visible()) bar_->set_message(running_message(running_));
}

std::optional<ExitCode> TtyReporter::finish(std::span<const CollectError> errors, bool stopped_early,
                                            const ReporterSession& session) {
    // The last group may still be pending, so its failures are added before the kept list is
    // printed.
    dispatch_group();
    for (const Kept& kept : failures_) {
        const ParallelContext* context = kept.context ? &*kept.context : nullptr;
        bar_->print_above(out_,
                          opts_.quietness == Quietness::OneLine
                              ? format_failure_line(kept.item, kept.outcome, opts_.color)
                              : result_text(opts_, kept.item, kept.outcome, kept.duration, context));
    }
    // The bar is taken down before the closing sections, which are then written to out_ directly.
    close_bar();
    print_strict_suite_section(out_, opts_);
    print_collect_errors(out_, errors, opts_.color);
    return print_summary_section(out_, session, opts_, errors, stopped_early);
}

}  // namespace velmora::reporter
