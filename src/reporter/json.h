// The CTRF (Common Test Report Format) JSON report, written once when the run finishes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reporter/reporter.h"

namespace velmora::reporter {

// One completed test as the report lists it.
struct CtrfTest {
    std::string name;                    // the node id
    std::string_view status;             // "passed", "failed" or "skipped"
    double duration = 0.0;               // milliseconds
    std::optional<std::string> message;  // none when the outcome has no text

    bool operator==(const CtrfTest&) const = default;
};

CtrfTest ctrf_test(const TestItem& item, const TestOutcome& outcome, DurationMs duration);

// The whole document: tool, summary counts and the tests sorted by name (ties keep their
// order), indented by two spaces, without a final line break.
std::string render_ctrf(std::vector<CtrfTest> tests);

class JsonReporter final : public Reporter {
public:
    // Errors are printed on `err`.
    explicit JsonReporter(std::filesystem::path path, std::FILE* err = stderr)
        : path_(std::move(path)), err_(err) {}

    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    // Writes the report; no status on success, 4 (after printing the error) when it cannot.
    std::optional<ExitStatus> finish(std::span<const CollectError> errors, bool stopped_early,
                                     const ReporterSession& session) override;

private:
    std::filesystem::path path_;
    std::FILE* err_;
    std::vector<CtrfTest> tests_;
};

} // namespace velmora::reporter
