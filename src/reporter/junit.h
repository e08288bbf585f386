// The JUnit XML report, written once when the run finishes, in the form CI servers read:
// the testcase's classname is the dotted module path relative to the project root plus the
// class, failures carry their block as text, and a retried test is listed once with its earlier
// attempts under it (the flakyFailure and rerunFailure elements).
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "reporter/report_context.h"
#include "reporter/reporter.h"

namespace velmora::reporter {

enum class JunitKind { passed, failure, error, skipped };

// One failed attempt of a retried test.
struct JunitAttempt {
    JunitKind kind = JunitKind::failure;  // failure or error
    std::string message;
    std::string type;
    std::string text;  // the failure block
    std::string output;  // what the test printed

    bool operator==(const JunitAttempt&) const = default;
};

// One test as the report lists it.
struct JunitResult {
    std::string classname;  // "tests.unit.test_x" for tests/unit/test_x.py, "...test_x.TestLogin" in a class
    std::string name;  // "test_x" or "test_x[param]"
    std::string file;  // relative to the project root
    std::uint64_t line = 0;  // of the test's definition; 0 when unknown (not written)
    double time = 0.0;  // seconds
    JunitKind kind = JunitKind::passed;
    std::string message;
    std::string type;  // the exception type of a failure or error
    std::string text;  // the failure block of a failure or error
    std::string output;  // what a failed test printed
    // Failed attempts: before a pass on retry (flakyFailure/flakyError), or retries that failed
    // again after the reported failure (rerunFailure/rerunError).
    std::vector<JunitAttempt> attempts;

    bool operator==(const JunitResult&) const = default;
};

JunitResult junit_result(const TestItem& item, const TestOutcome& outcome, DurationMs duration,
                         const std::filesystem::path& root = {});

// The suite around the results.
struct JunitSuite {
    std::string timestamp;  // start, UTC, "2024-05-01T12:00:00"; not written when empty
    std::string hostname;  // not written when empty
    double time = 0.0;  // seconds
    std::vector<std::pair<std::string, std::string>> properties;
};

// `text` made safe inside a double-quoted XML attribute value: the five markup characters as
// entities; tab, line feed and carriage return as character references (a parser would turn
// them into spaces otherwise); characters XML 1.0 cannot carry at all (other control characters,
// U+FFFE, U+FFFF, bytes that are not UTF-8) as U+FFFD.
std::string xml_attribute(std::string_view text);

// `text` made safe as element content: "&", "<" and ">" as entities, line breaks as they are,
// characters XML 1.0 cannot carry as U+FFFD.
std::string xml_text(std::string_view text);

// The whole document, the results in the order given, without a final line break.
std::string render_junit(std::span<const JunitResult> results, const JunitSuite& suite);
// The same with a bare suite of `elapsed_seconds`.
std::string render_junit(std::span<const JunitResult> results, double elapsed_seconds);

// "2024-05-01T12:00:00" for a UTC time.
std::string junit_timestamp(std::chrono::system_clock::time_point time);

// The suite properties that say which shard a report comes from.
std::vector<std::pair<std::string, std::string>> shard_properties(const ShardReport& shard);

class JunitReporter final : public Reporter {
public:
    // `start` is when the run began, for the suite's time. Errors are printed on `err`.
    explicit JunitReporter(std::filesystem::path path, ReportContext context = {},
                           std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(),
                           std::FILE* err = stderr)
        : path_(std::move(path)), context_(std::move(context)), start_(start), err_(err) {}

    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    void test_retried(const TestItem& item, const TestOutcome& outcome, DurationMs duration) override;
    // Writes the report; no status on success, 4 (after printing the error) when it cannot.
    std::optional<ExitCode> finish(std::span<const CollectError> errors, bool stopped_early,
                                   const ReporterSession& session) override;

private:
    std::filesystem::path path_;
    ReportContext context_;
    std::chrono::steady_clock::time_point start_;
    std::FILE* err_;
    std::vector<JunitResult> results_;
    std::unordered_map<std::string, std::size_t> index_;  // node id -> its result
};

}  // namespace velmora::reporter
