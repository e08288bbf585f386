// GitHub Actions: an `::error` annotation per failure, which the run's page shows on the failing
// line, and a Markdown summary of the run appended to the job's step summary.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reporter/report_context.h"
#include "reporter/reporter.h"

namespace velmora::reporter {

struct GithubSettings {
    std::filesystem::path root;
    std::optional<std::filesystem::path> step_summary;  // $GITHUB_STEP_SUMMARY
    std::string blob_url;  // "{server}/{repository}/blob/{sha}", empty when unknown: no links then

    // From GITHUB_STEP_SUMMARY, GITHUB_SERVER_URL, GITHUB_REPOSITORY and GITHUB_SHA.
    static GithubSettings from_environment(std::filesystem::path root);
};

// One failure as the annotation and the summary name it.
struct GithubFailure {
    std::string id;  // relative node id
    std::string file;  // relative to the project root
    std::uint64_t line = 0;
    std::string label;  // "FAILED", "ERROR", "TIMEOUT"
    std::string message;  // without the captured output

    bool operator==(const GithubFailure&) const = default;
};

// "::error file=tests/a.py,line=3,title=FAILED tests/a.py%3A%3At::AssertionError: no"
std::string github_annotation(const GithubFailure& failure);

// The Markdown summary: counts, failures (linked to their file and line when `blob_url` is set),
// and the slowest tests.
std::string github_summary(const std::vector<GithubFailure>& failures, const ReporterSession& session,
                           const std::string& blob_url, const std::filesystem::path& root = {});

class GithubReporter final : public Reporter {
public:
    explicit GithubReporter(GithubSettings settings, std::FILE* out = stdout)
        : settings_(std::move(settings)), out_(out) {}

    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    // Prints the annotations and appends the summary; never changes the exit status.
    std::optional<ExitCode> finish(std::span<const CollectError> errors, bool stopped_early,
                                   const ReporterSession& session) override;

private:
    GithubSettings settings_;
    std::FILE* out_;
    std::vector<GithubFailure> failures_;
};

}  // namespace velmora::reporter
