// The CTRF (Common Test Report Format) JSON report, written once when the run finishes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reporter/report_context.h"
#include "reporter/reporter.h"

namespace velmora::reporter {

// The version of the CTRF schema the report follows.
inline constexpr std::string_view kCtrfSpecVersion = "0.0.0";

// One earlier attempt of a retried test.
struct CtrfAttempt {
    std::string_view status;  // "failed"
    std::string raw_status;  // "failed", "error" or "timeout"
    std::int64_t duration = 0;
    std::optional<std::string> message;

    bool operator==(const CtrfAttempt&) const = default;
};

// One test as the report lists it.
struct CtrfTest {
    std::string name;  // the node id, relative to the project root
    std::string_view status;  // "passed", "failed" or "skipped"
    std::string raw_status;  // velmora's own outcome: "warned", "xfailed", "timeout", ...
    std::int64_t duration = 0;  // whole milliseconds
    std::optional<std::string> message;  // none when the outcome has no text
    std::optional<std::string> trace;  // the failure block of a failed test
    std::vector<std::string> stdout_lines;  // what a failed test printed
    std::string file_path;  // relative to the project root
    std::uint64_t line = 0;  // of the test's definition; 0 when unknown
    bool flaky = false;  // passed on a retry
    std::vector<CtrfAttempt> attempts;  // the attempts before the last one of a retried test

    bool operator==(const CtrfTest&) const = default;
};

CtrfTest ctrf_test(const TestItem& item, const TestOutcome& outcome, DurationMs duration,
                   const std::filesystem::path& root = {});

// The run's times as the summary gives them: milliseconds since the Unix epoch.
struct CtrfTimes {
    std::int64_t start = 0;
    std::int64_t stop = 0;
};

// The whole document: format and version, tool, summary counts and times, the tests sorted by
// name (ties keep their order), and the shard when there is one; indented by two spaces,
// without a final line break.
std::string render_ctrf(std::vector<CtrfTest> tests, CtrfTimes times = {},
                        const std::optional<ShardReport>& shard = std::nullopt);

class JsonReporter final : public Reporter {
public:
    // Errors are printed on `err`.
    explicit JsonReporter(std::filesystem::path path, ReportContext context = {}, std::FILE* err = stderr)
        : path_(std::move(path)), context_(std::move(context)), err_(err) {}

    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    void test_retried(const TestItem& item, const TestOutcome& outcome, DurationMs duration) override;
    // Writes the report; no status on success, 4 (after printing the error) when it cannot.
    std::optional<ExitCode> finish(std::span<const CollectError> errors, bool stopped_early,
                                   const ReporterSession& session) override;

private:
    std::filesystem::path path_;
    ReportContext context_;
    std::FILE* err_;
    std::vector<CtrfTest> tests_;
    std::unordered_map<std::string, std::size_t> index_;  // node id -> its test in tests_
};

// Milliseconds since the Unix epoch.
std::int64_t epoch_ms(std::chrono::system_clock::time_point time);

}  // namespace velmora::reporter
