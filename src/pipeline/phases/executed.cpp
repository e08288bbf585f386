// Stages 11 and 12: retries, then the cache write and the final report.
#include <cstdio>

#include <fmt/format.h>

#include "bridge/fixture_stats.h"
#include "bridge/stop_signals.h"
#include "pipeline/pipeline.h"
#include "pipeline/retry/retry.h"
#include "support/print.h"

namespace velmora::pipeline {

Stage<state::Executed> retry(Pipeline<state::Executed> p) {
    const config::Config& config = p.shared.config;
    state::Executed& done = p.state;
    if (config.retries == 0 || done.stopped_early) return p;
    auto failed = identify_failed_items(done.items, done.timings);
    if (failed.empty()) return p;

    RetrySettings settings;
    settings.timeout = config.timeout;
    if (config.keep_tmp) settings.run.keep_tmp = std::string(config::enum_word(*config.keep_tmp));
    settings.run.show_locals = config.show_locals;
    settings.run.show_internals = config.show_internals;
    settings.retries = config.retries;
    settings.delay_secs = config.retries_delay;
    RetryResult result = run_retries(settings, failed, *done.session, *done.reporter);
    done.timings = merge_flaky_timings(std::move(done.timings), result.retried, std::move(result.flaky_timings));
    if (result.interrupted) {
        done.interrupted = true;
        done.stopped_early = true;
    }
    return p;
}

ExitCode finalize(Pipeline<state::Executed> p) {
    state::Executed& done = p.state;
    bridge::report_fixture_statistics(done.session->object(), *done.reporter);
    // An interrupted run keeps the cache as it was: its timings and outcomes are partial. A shard
    // leaves them to `velmora merge --cache`: every shard must plan from the same durations, and
    // shards run one after another on one machine would otherwise each see different ones.
    if (!done.interrupted) {
        if (!p.shared.shard) {
            p.shared.cache.merge_timings(done.timings, p.shared.config.cache_max_age);
            p.shared.cache.record_timing_outcomes(done.timings);
        }
        p.shared.cache.save(p.shared.rootdir);
    }
    auto status = done.reporter->finish({}, done.stopped_early, reporter::ReporterSession{});
    done.reporter.reset();
    done.session.reset();
    if (done.interrupted) {
        std::fflush(stdout);
        if (p.shared.is_debug() && bridge::received_stop_signal() == 0) {
            std::fputs(
                "interrupted: the run was stopped (the debugger was quit, or Ctrl-C); results are partial "
                "and the cache was not updated\n",
                stderr);
        } else {
            support::print(stderr,
                           "interrupted: the run was stopped {}; results are partial and the cache was not updated\n",
                           bridge::stop_cause());
        }
        std::fflush(stderr);
        return bridge::interrupted_exit_code(status.value_or(ExitCode::Success));
    }
    return status.value_or(ExitCode::Success);
}

}  // namespace velmora::pipeline
