// The reporter the run talks to: keeps the run's statistics and fans every event out to the
// primary reporter, the report-file reporters and plugin reporters.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "reporter/report_context.h"
#include "reporter/reporter.h"

namespace velmora::reporter {

class CompositeReporter final : public Reporter {
public:
    CompositeReporter(std::vector<std::unique_ptr<Reporter>> reporters, ReporterSession session,
                      std::size_t strict_violation_count)
        : reporters_(std::move(reporters)),
          session_(std::move(session)),
          strict_violation_count_(strict_violation_count) {}

    void test_started(const TestItem& item) override;
    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    void test_retried(const TestItem& item, const TestOutcome& outcome, DurationMs duration) override;
    // Finishes every reporter with the composite's own statistics (the `session` argument is not
    // read) and returns the largest status any of them returned; 0 when none did.
    std::optional<ExitCode> finish(std::span<const CollectError> errors, bool stopped_early,
                                   const ReporterSession& session) override;
    void record_teardown_warning(std::string_view name, std::string_view message) override;
    void set_fixture_cache_stats(std::uint64_t hits, std::uint64_t misses,
                                 std::vector<FixtureCacheEntry> entries) override;
    void set_fixture_timings(std::vector<FixtureTimingEntry> entries) override;

    const ReporterSession& session() const { return session_; }
    std::size_t reporter_count() const { return reporters_.size(); }

private:
    std::vector<std::unique_ptr<Reporter>> reporters_;
    ReporterSession session_;
    std::size_t strict_violation_count_;
};

// Builds the run's composite reporter. The primary reporter writes to `out`: the terminal
// reporter (live progress bar on standard error) when `use_terminal` is true, otherwise the plain
// reporter, preceded by the "collected" line. `extra` (report-file reporters, then plugin
// reporters) follow the primary reporter in the order given.
std::unique_ptr<CompositeReporter> make_reporter(const ReporterOpts& opts, bool use_terminal,
                                                 std::vector<std::unique_ptr<Reporter>> extra = {},
                                                 std::FILE* out = stdout);

// The report-file reporters for the paths given, in the composite's order: the CTRF JSON report,
// then the JUnit XML report, whose clock starts now.
std::vector<std::unique_ptr<Reporter>> make_file_reporters(const std::optional<std::filesystem::path>& json_path,
                                                           const std::optional<std::filesystem::path>& junit_xml_path,
                                                           const ReportContext& context = {});

}  // namespace velmora::reporter
