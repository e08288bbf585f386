// The terminal reporter, used when standard output is a terminal: a live progress bar with the
// tests running now, failures kept aside and shown with their diagnostics at the end, and one
// line per test at verbosity above normal. Quiet, it shows neither the "collected" line nor the
// bar, and at -qq gives each failure one line instead of its diagnostics.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "reporter/progress_bar.h"
#include "reporter/reporter.h"

namespace velmora::reporter {

class TtyReporter final : public Reporter {
public:
    // Prints the "collected" line on `out`, then shows the bar on `bar_stream` (drawn only when
    // that stream is a terminal) and registers it with the log writer. Test lines, failures and
    // the closing sections go to `out`.
    explicit TtyReporter(ReporterOpts opts, std::FILE* out = stdout, std::FILE* bar_stream = stderr);
    TtyReporter(const TtyReporter&) = delete;
    TtyReporter& operator=(const TtyReporter&) = delete;
    // A run that ends without `finish` still takes its bar off the screen and the log writer.
    ~TtyReporter() override;

    void test_started(const TestItem& item) override;
    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    std::optional<ExitCode> finish(std::span<const CollectError> errors, bool stopped_early,
                                   const ReporterSession& session) override;

    const ProgressBar& bar() const { return *bar_; }
    const std::vector<std::string>& running() const { return running_; }

private:
    // A failure-like result kept for the end of the run.
    struct Kept {
        TestItem item;
        TestOutcome outcome;
        DurationMs duration = 0.0;
        std::optional<ParallelContext> context;
    };

    void print_result(const TestItem& item, const TestOutcome& outcome, DurationMs duration);
    void dispatch_group();
    void flush_group();
    void forget_failures_of(const TestItem& item);
    void update_message();
    void close_bar();

    ReporterOpts opts_;
    std::FILE* out_;
    std::vector<Kept> failures_;
    std::vector<std::string> running_;  // fn_name of each started, unfinished test, in start order
    std::optional<ParametrizeBuffer> group_;  // consecutive results of one parametrized function
    std::shared_ptr<ProgressBar> bar_;
    bool bar_closed_ = false;
};

// The names of the running tests joined by ", "; beyond three, the first three and "+N more".
std::string running_message(std::span<const std::string> running);

// One parametrized function's results as a block of lines (no final line break): a single
// summary line when every case is fine, otherwise a "FAIL" line with the counts followed by the
// diagnostics of each case that neither passed nor was skipped.
std::string format_group(const ParametrizeBuffer& group, const ReporterOpts& opts);

}  // namespace velmora::reporter
