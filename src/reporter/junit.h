// The JUnit XML report, written once when the run finishes.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reporter/reporter.h"

namespace velmora::reporter {

enum class JunitKind { passed, failure, error, skipped };

// One completed test as the report lists it.
struct JunitResult {
    std::string classname;  // "tests.unit.test_x" for tests/unit/test_x.py
    std::string name;       // "test_x" or "test_x[param]"
    double time = 0.0;      // seconds
    JunitKind kind = JunitKind::passed;
    std::string message;

    bool operator==(const JunitResult&) const = default;
};

JunitResult junit_result(const TestItem& item, const TestOutcome& outcome, DurationMs duration);

// `text` made safe inside a double-quoted XML attribute value: the five markup characters as
// entities; tab, line feed and carriage return as character references (a parser would turn
// them into spaces otherwise); characters XML 1.0 cannot carry at all (other control characters,
// U+FFFE, U+FFFF, bytes that are not UTF-8) as U+FFFD.
std::string xml_attribute(std::string_view text);

// The whole document, the results in arrival order, without a final line break.
std::string render_junit(std::span<const JunitResult> results, double elapsed_seconds);

class JunitReporter final : public Reporter {
public:
    // `start` is when the run began, for the suite's time. Errors are printed on `err`.
    explicit JunitReporter(std::filesystem::path path,
                           std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(),
                           std::FILE* err = stderr)
        : path_(std::move(path)), start_(start), err_(err) {}

    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    // Writes the report; no status on success, 4 (after printing the error) when it cannot.
    std::optional<ExitStatus> finish(std::span<const CollectError> errors, bool stopped_early,
                                     const ReporterSession& session) override;

private:
    std::filesystem::path path_;
    std::chrono::steady_clock::time_point start_;
    std::FILE* err_;
    std::vector<JunitResult> results_;
};

} // namespace velmora::reporter
