/*
 * Fans each run event out to the inner reporters in order, while keeping its own ReporterSession.
 * Outcomes, timings and teardown warnings are recorded in that session before the inner reporters
 * see the event, and fixture cache figures and timings are only stored there. finish adds the
 * strict-suite violations and passes this session to every reporter. make_reporter chooses the
 * primary reporter by terminal use and appends the extras; make_file_reporters builds JSON and
 * JUnit reporters for the paths given.
 */
#include "reporter/composite.h"

#include <algorithm>

#include "reporter/ci.h"
#include "reporter/json.h"
#include "reporter/junit.h"
#include "reporter/print.h"
#include "reporter/tty.h"

namespace velmora::reporter {

void CompositeReporter::test_started(const TestItem& item) {
    for (auto& reporter : reporters_) reporter->test_started(item);
}

void CompositeReporter::test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                                       DurationMs duration) {
    // Only completed outcomes enter the statistics; test_retried forwards its event without
    // recording it.
    session_.record(item, outcome);
    session_.record_timing(item.id, duration);
    for (auto& reporter : reporters_) reporter->test_completed(item, outcome, context, duration);
}

void CompositeReporter::test_retried(const TestItem& item, const TestOutcome& outcome, DurationMs duration) {
    for (auto& reporter : reporters_) reporter->test_retried(item, outcome, duration);
}

std::optional<ExitCode> CompositeReporter::finish(std::span<const CollectError> errors, bool stopped_early,
                                                  const ReporterSession&) {
    // The strict-suite count given at construction is added here, so every reporter sees it in the
    // totals.
    session_.strict_violations += strict_violation_count_;
    std::optional<ExitCode> combined;
    for (auto& reporter : reporters_) {
        std::optional<ExitCode> status = reporter->finish(errors, stopped_early, session_);
        // Keeps the highest status by ExitCode order: one reporter returning Success and another
        // TestsFailed gives TestsFailed. Reporters that return no status are ignored.
        if (status) combined = std::max(combined.value_or(ExitCode::Success), *status);
    }
    // When no reporter returns a status, the result is Success.
    return combined.value_or(ExitCode::Success);
}

void CompositeReporter::record_teardown_warning(std::string_view name, std::string_view message) {
    session_.warnings.push_back({std::string(name), std::string(message)});
    for (auto& reporter : reporters_) reporter->record_teardown_warning(name, message);
}

void CompositeReporter::set_fixture_cache_stats(std::uint64_t hits, std::uint64_t misses,
                                                std::vector<FixtureCacheEntry> entries) {
    // Not forwarded: inner reporters read these figures from the session they receive at finish.
    session_.cache_hits = hits;
    session_.cache_misses = misses;
    session_.fixture_cache = std::move(entries);
}

void CompositeReporter::set_fixture_timings(std::vector<FixtureTimingEntry> entries) {
    session_.fixture_timings = std::move(entries);
}

std::unique_ptr<CompositeReporter> make_reporter(const ReporterOpts& opts, bool use_terminal,
                                                 std::vector<std::unique_ptr<Reporter>> extra, std::FILE* out) {
    std::vector<std::unique_ptr<Reporter>> reporters;
    reporters.reserve(extra.size() + 1);
    if (use_terminal) {
        reporters.push_back(std::make_unique<TtyReporter>(opts, out));  // prints the "collected" line itself
    } else {
        // The plain reporter does not print the "collected" line itself, so it is printed here
        // first, unless output is quiet.
        if (opts.quietness == Quietness::Off) print_collected(out, opts.total, opts.function_count, opts.async_count);
        reporters.push_back(std::make_unique<CiReporter>(opts, out));
    }
    for (auto& reporter : extra) reporters.push_back(std::move(reporter));
    ReporterSession session;
    session.timings.reserve(opts.total);  // one entry per test; avoids regrowing on large runs
    // The strict-violation count is the number of violations listed in the options.
    return std::make_unique<CompositeReporter>(std::move(reporters), std::move(session),
                                               opts.strict_suite_violations.size());
}

std::vector<std::unique_ptr<Reporter>> make_file_reporters(const std::optional<std::filesystem::path>& json_path,
                                                           const std::optional<std::filesystem::path>& junit_xml_path,
                                                           const ReportContext& context) {
    std::vector<std::unique_ptr<Reporter>> reporters;
    if (json_path) reporters.push_back(std::make_unique<JsonReporter>(*json_path, context));
    if (junit_xml_path) {
        // The JUnit report's clock starts when this reporter is built.
        reporters.push_back(
            std::make_unique<JunitReporter>(*junit_xml_path, context, std::chrono::steady_clock::now()));
    }
    return reporters;
}

}  // namespace velmora::reporter
