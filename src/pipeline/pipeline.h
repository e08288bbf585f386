// A run as a typed state machine: each stage consumes the pipeline in one state and returns it in
// the next, or the exit code that ends the run early. A stage exists only on its own state, so
// the stages cannot be reordered or skipped by mistake.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/fixture_session.h"
#include "cache/test_cache.h"
#include "config/args.h"
#include "config/config.h"
#include "discovery/file_discovery.h"
#include "discovery/prescan.h"
#include "pipeline/collection.h"
#include "pipeline/execution.h"
#include "pipeline/shard.h"
#include "reporter/composite.h"
#include "reporter/reporter.h"
#include "types/exit_code.h"

namespace velmora::pipeline {

namespace fs = std::filesystem;

// The run context, built once by the run driver and read by every stage.
struct PipelineShared {
    config::Config config;
    reporter::ReporterOpts reporter_opts;  // what is known before collection; counts come later
    std::optional<double> prescan_estimate;  // expected run time of the prescanned tests in ms, when above 0
    config::Command command;
    fs::path rootdir;
    std::string python_executable;
    cache::TestCache cache;
    bool use_terminal = false;
    bool color = false;
    std::optional<ShardRun> shard;  // set by item-level selection in a sharded run
    // Files the prescan stage left unread: collection serves them from the module cache and no
    // metadata filter applies. Only the planner's estimate may still want them read.
    std::vector<fs::path> prescan_deferred;

    bool is_debug() const { return std::holds_alternative<config::DebugArgs>(command); }
    // The -E expression of run or debug.
    std::optional<std::string> expression() const;
    // The paths and node ids as typed on the command line (`config` holds their resolved forms,
    // in the same order).
    std::vector<std::string> typed_paths() const;
    std::vector<NodeId> typed_node_ids() const;
    // --shard and --durations-from of run, debug or query.
    config::ShardArgs sharding() const;
};

// What the prescan stage keeps of one file.
struct PrescanRecord {
    fs::path path;
    std::vector<discovery::PrescanItem> items;
    bool dynamic = false;  // may define tests at import time, or could not be parsed
};

namespace state {

struct Empty {};

struct FilesCollected {
    std::vector<fs::path> test_files;
    std::vector<fs::path> conftests;
};

struct Prescanned {
    std::vector<fs::path> test_files;
    std::vector<fs::path> conftests;
    std::vector<PrescanRecord> records;
    std::map<fs::path, std::vector<std::string>> module_marks;
};

struct MetadataFiltered {
    std::vector<fs::path> test_files;
    std::vector<fs::path> conftests;
    std::vector<fs::path> files;  // to collect
    bool lazy = false;  // file-level selection was applied
};

struct SessionReady {
    std::vector<fs::path> files;
    std::vector<fs::path> conftests;
    std::vector<bridge::RawViolation> violations;
    std::unique_ptr<bridge::FixtureSession> session;
    std::uint64_t session_us = 0;  // importing the conftests and plugins
};

struct Collected {
    std::vector<fs::path> files;
    std::vector<fs::path> conftests;
    std::vector<SharedItem> items;
    std::vector<bridge::RawViolation> violations;
    std::optional<CollectionProfile> profile;
    std::unique_ptr<bridge::FixtureSession> session;
    std::map<std::string, std::vector<std::string>> cached_fixtures;  // see CollectResult
};

struct PreFilter {
    std::vector<fs::path> files;
    std::vector<fs::path> conftests;
    std::vector<SharedItem> items;  // the tests to run
    std::vector<HeldBack> held_back;  // tests that will not run, with their outcome
    std::vector<std::string> suite_violations;  // suite-level strict findings
    std::unique_ptr<bridge::FixtureSession> session;
};

struct Ready : PreFilter {};

struct Executed {
    std::vector<fs::path> files;
    std::vector<fs::path> conftests;
    std::vector<SharedItem> items;
    std::vector<TestTiming> timings;
    std::unique_ptr<reporter::CompositeReporter> reporter;
    bool stopped_early = false;
    bool interrupted = false;  // Ctrl-C: no retries, no cache write
    std::unique_ptr<bridge::FixtureSession> session;
};

}  // namespace state

template <class S>
struct Pipeline {
    PipelineShared shared;
    S state;
};

// The pipeline in the next state, or the code that ends the run.
template <class S>
using Stage = std::expected<Pipeline<S>, ExitCode>;

// Runs `next` on the pipeline, or passes an early exit code along: `a(p) | b | c`.
template <class S, class N>
Stage<N> operator|(Stage<S> stage, Stage<N> (*next)(Pipeline<S>)) {
    if (!stage) return std::unexpected(stage.error());
    return next(std::move(*stage));
}

// The entry of every flow: the run's context, nothing found yet.
Stage<state::Empty> begin(PipelineShared shared);
Stage<state::FilesCollected> collect_files(Pipeline<state::Empty> p);
Stage<state::FilesCollected> affected(Pipeline<state::FilesCollected> p);
Stage<state::Prescanned> prescan(Pipeline<state::FilesCollected> p);
Stage<state::MetadataFiltered> filter_metadata(Pipeline<state::Prescanned> p);
// Whether -E, node ids, --lf/--failed-only or --affected select files by what the prescan finds.
bool metadata_filter_applies(const PipelineShared& shared);
// The prescan's estimate of the whole run, after reading the files the prescan stage deferred.
std::optional<double> complete_prescan_estimate(PipelineShared& shared);
// File-level selection for flows that look at every file found (`query`): each is kept, none is
// prescanned.
Stage<state::MetadataFiltered> keep_every_file(Pipeline<state::FilesCollected> p);
Stage<state::SessionReady> session(Pipeline<state::MetadataFiltered> p);
Stage<state::Collected> collect(Pipeline<state::SessionReady> p);
Stage<state::Collected> validate(Pipeline<state::Collected> p);
Stage<state::PreFilter> strict_or_skip(Pipeline<state::Collected> p);
Stage<state::Ready> filter(Pipeline<state::PreFilter> p);
Stage<state::Executed> execute(Pipeline<state::Ready> p);
Stage<state::Executed> retry(Pipeline<state::Executed> p);
ExitCode finalize(Pipeline<state::Executed> p);

// The durations to balance shards by: those of the --durations-from report, else the cache's;
// none (balance by counts) when the report cannot be used, after a warning on standard error.
std::optional<DurationMap> shard_durations(const PipelineShared& shared);

// The part of `ids` (node ids as the run names them) that the shard keeps, as a flag per id, and
// the plan it comes from.
std::pair<std::vector<bool>, ShardPlan> shard_selection(const PipelineShared& shared, const config::ShardSpec& spec,
                                                        std::span<const std::string> ids);

// Paths as the text the companion package and the worker protocol take.
std::vector<std::string> path_texts(const std::vector<fs::path>& paths);

// What file discovery reads from the configuration.
discovery::DiscoveryInput discovery_input(const config::Config& config);

// Ends a run at stages 5 to 7: a reporter with the options as they stand reports the errors.
ExitCode early_report(const PipelineShared& shared, std::vector<CollectError> errors);

// The stages of `run` (all twelve) and of `debug` (no retries): the code of the last stage, or
// the error holding the code of the stage that ended the run early.
std::expected<ExitCode, ExitCode> run_pipeline(PipelineShared shared);

}  // namespace velmora::pipeline
