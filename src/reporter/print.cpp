/*
 * Writes the plain-text pieces around a run to a FILE stream: the collected line, collection
 * errors, strict findings and the closing summary. The summary covers the slowest tests and
 * fixtures, the shared fixture cache figures, tips and warnings. print_summary_section flushes the
 * stream and returns the status from summary_status, which ranks collection errors above an early
 * stop and both above failed tests.
 */
#include "reporter/print.h"

#include <algorithm>

#include <fmt/format.h>

#include "reporter/format/color.h"
#include "reporter/format/summary.h"
#include "reporter/format/text.h"
#include "reporter/width.h"

namespace velmora::reporter {

using format::color_dim;
using format::plural;

namespace {

// Writes raw bytes with no added newline and no flush; print_summary_section flushes at its end.
void write(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// Integer percentage, rounded down; 0 when nothing was counted.
std::uint64_t percent(std::uint64_t part, std::uint64_t whole) { return whole == 0 ? 0 : part * 100 / whole; }

std::string fixture_detail(const FixtureTimingEntry& f) {
    // For example "setup 12.50ms (3) + teardown 1.00ms (3)"; the teardown part is left out when no
    // teardown ran.
    std::string detail = fmt::format("setup {:.2f}ms ({})", f.total_setup_ms, f.setup_count);
    if (f.teardown_count != 0) {
        detail += fmt::format(" + teardown {:.2f}ms ({})", f.total_teardown_ms, f.teardown_count);
    }
    return detail;
}

void print_slowest(std::FILE* out, const RunStats& stats, std::uint64_t n, bool color) {
    // Each heading states how many entries were actually returned, which can be fewer than n.
    std::vector<TestDuration> tests = stats.slowest(n);
    if (!tests.empty()) {
        write(out, fmt::format("\n{}\n", color_dim(fmt::format("slowest {} tests", tests.size()), color)));
        for (const TestDuration& t : tests) write(out, fmt::format("  {:>8.2f}ms  {}\n", t.duration, t.id));
    }
    std::vector<FixtureTimingEntry> fixtures = stats.slowest_fixtures(n);
    if (!fixtures.empty()) {
        write(out, fmt::format("\n{}\n", color_dim(fmt::format("slowest {} fixtures", fixtures.size()), color)));
        for (const FixtureTimingEntry& f : fixtures) {
            write(out, fmt::format("  {:>8.2f}ms  {} — {}\n", f.total_ms(), f.name, fixture_detail(f)));
        }
    }
}

void print_fixture_cache(std::FILE* out, const RunStats& stats, const ReporterOpts& opts) {
    // Shows hits over all uses, e.g. 3 hits and 4 misses print "3/7 hits (42%)", with the
    // percentage rounded down. Nothing is printed when the cache was never used.
    const std::uint64_t uses = stats.cache_hits + stats.cache_misses;
    if (uses == 0) return;
    write(out,
          fmt::format("\n{}\n",
                      color_dim(fmt::format("shared fixture cache: {}/{} hits ({}%)", stats.cache_hits, uses,
                                            percent(stats.cache_hits, uses)),
                                opts.color)));
    // Per-fixture lines appear at any verbosity but Normal.
    if (opts.verbosity == config::Verbosity::Normal) return;
    std::vector<FixtureCacheEntry> entries = stats.fixture_cache;
    // A copy is sorted by total uses, most used first; the stable sort keeps fixtures with equal
    // totals in their recorded order.
    std::stable_sort(entries.begin(), entries.end(), [](const FixtureCacheEntry& a, const FixtureCacheEntry& b) {
        return a.hits + a.misses > b.hits + b.misses;
    });
    for (const FixtureCacheEntry& e : entries) {
        write(out,
              fmt::format("    {:<14} {}/{} ({}%)\n", e.name, e.hits, e.hits + e.misses,
                          percent(e.hits, e.hits + e.misses)));
    }
}

}  // namespace

void print_collected(std::FILE* out, std::uint64_t total, std::uint64_t function_count, std::uint64_t async_count) {
    std::string from;
    // The "from" part appears only when functions were counted and there are fewer of them than
    // items, e.g. 5 items from 2 functions. One item per function adds nothing.
    if (function_count != 0 && function_count < total) {
        from = fmt::format(" from {} function{}", function_count, plural(function_count));
    }
    if (async_count == 0) {
        write(out, fmt::format("collected {} item{}{}\n\n", total, plural(total), from));
    } else {
        write(out, fmt::format("collected {} item{}{} ({} async)\n\n", total, plural(total), from, async_count));
    }
}

void print_collect_errors(std::FILE* out, std::span<const CollectError> errors, bool color) {
    if (errors.empty()) return;
    write(out, fmt::format("\nCOLLECTION ERRORS\n{}\n", rule(color)));
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // A blank line separates consecutive errors.
        if (i > 0) write(out, "\n");
        write(out, fmt::format("{}\n", errors[i].display()));
    }
}

void print_strict_suite_section(std::FILE* out, const ReporterOpts& opts) {
    if (opts.strict_suite_violations.empty()) return;
    // The heading "STRICT " takes seven columns, so the rule gets the rest of WIDTH, or zero when
    // WIDTH is smaller.
    std::size_t run = WIDTH >= 7 ? WIDTH - 7 : 0;
    write(out, fmt::format("\nSTRICT {}\n", rule(run, opts.color)));
    for (const std::string& violation : opts.strict_suite_violations) write(out, fmt::format("  {}\n", violation));
}

ExitCode print_summary_section(std::FILE* out, const ReporterSession& session, const ReporterOpts& opts,
                               std::span<const CollectError> errors, bool stopped_early) {
    write(out, fmt::format("\n{}\n", format::fmt_summary(session, errors.size(), opts.color)));
    if (opts.durations) print_slowest(out, session, *opts.durations, opts.color);
    // Quiet output keeps what was asked for and what needs attention; the fixture cache figures and
    // the tips are neither.
    const bool quiet = opts.quietness != Quietness::Off;
    if (!quiet) print_fixture_cache(out, session, opts);

    std::string tips = quiet ? std::string() : format::fmt_tip_block(session.tips, opts.expand_tips, opts.color);
    std::string warnings = format::fmt_warning_block(session.warnings, opts.expand_warnings, opts.color);
    write(out, tips);
    write(out, warnings);
    // A closing rule follows only when tips or warnings were printed.
    if (!tips.empty() || !warnings.empty()) write(out, fmt::format("{}\n", rule(opts.color)));
    std::fflush(out);
    return summary_status(session, errors.size(), stopped_early);
}

ExitCode summary_status(const RunStats& s, std::size_t error_count, bool stopped_early) {
    // Collection errors win over an early stop, and both win over failing counts; strict xpasses,
    // timeouts and strict violations count as failures.
    if (error_count != 0) return ExitCode::CollectionErrors;
    if (stopped_early) return ExitCode::StoppedEarly;
    if (s.failed != 0 || s.errors != 0 || s.strict_xpassed != 0 || s.timeouts != 0 || s.strict_violations != 0) {
        return ExitCode::TestsFailed;
    }
    return ExitCode::Success;
}

}  // namespace velmora::reporter
