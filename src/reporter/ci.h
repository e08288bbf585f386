// The plain reporter, used when standard output is not a terminal: nothing while tests run, then
// one progress character per test, the failure blocks and the closing sections. Quiet, it leaves
// out the progress characters, and at -qq gives each failure one line instead of a block.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "reporter/reporter.h"

namespace velmora::reporter {

class CiReporter final : public Reporter {
public:
    explicit CiReporter(ReporterOpts opts, std::FILE* out = stdout) : opts_(std::move(opts)), out_(out) {}

    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    std::optional<ExitCode> finish(std::span<const CollectError> errors, bool stopped_early,
                                   const ReporterSession& session) override;

private:
    // One kept failure; the node id lets a later flaky retry of the same test take it back.
    struct Block {
        NodeId id;
        std::string text;
    };

    std::string failure_block(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context) const;

    ReporterOpts opts_;
    std::FILE* out_;
    std::vector<Block> blocks_;
    std::string progress_;
};

// The progress character of an outcome: "." passed, "·" passed with assertions without
// messages, "F" failed, "E" error, "s" skipped, ...
std::string_view progress_char(const TestOutcome& outcome);

}  // namespace velmora::reporter
