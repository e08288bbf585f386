// Stage 10: the reporter is built and the tests run.
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/plugin_reporter.h"
#include "pipeline/pipeline.h"
#include "reporter/github.h"
#include "support/print.h"

namespace velmora::pipeline {

namespace {

// `--ci github`, or GitHub Actions detected (it sets GITHUB_ACTIONS=true) without `--ci none`.
bool on_github(std::optional<config::CiProvider> ci) {
    // An explicit --ci choice decides on its own, so `--ci none` turns the GitHub reporter off
    // even inside GitHub Actions.
    if (ci) return *ci == config::CiProvider::Github;
    const char* actions = std::getenv("GITHUB_ACTIONS");
    // Only the exact text "true" counts; an unset variable or any other value, such as "1", means
    // not on GitHub.
    return actions != nullptr && std::string_view(actions) == "true";
}

// Hashes a test function as (module path, name).
struct FunctionHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& f) const noexcept {
        std::hash<std::string_view> hash;
        // Multiplying the first hash by 31 before adding the second makes the pair ordered, so (a,
        // b) and (b, a) usually hash apart. Unsigned arithmetic wraps on overflow.
        return hash(f.first) * 31 + hash(f.second);
    }
};

// function_count is the number of distinct (path, function name) pairs, so several items of one
// function count once, while total counts every item. async_count looks only at the tests to run,
// not the held-back ones. name_width is the longest function name clamped to 30..70: a longest
// name of 12 gives 30, and one of 85 gives 70.
void count_tests(reporter::ReporterOpts& opts, const std::vector<SharedItem>& items,
                 const std::vector<HeldBack>& held_back) {
    // The views point into the items' own strings; the set lives only during this call, while the
    // vectors hold the items.
    std::unordered_set<std::pair<std::string_view, std::string_view>, FunctionHash> functions;
    functions.reserve(items.size() + held_back.size());
    std::size_t longest = 0;
    auto visit = [&](const TestItem& item) {
        functions.emplace(item.path.native(), item.fn_name);
        longest = std::max(longest, item.fn_name.size());
    };
    for (const auto& item : items) visit(*item);
    for (const auto& held : held_back) visit(*held.item);
    opts.total = items.size() + held_back.size();
    opts.function_count = functions.size();
    opts.async_count = static_cast<std::uint64_t>(
        std::count_if(items.begin(), items.end(), [](const SharedItem& item) { return item->is_async; }));
    opts.name_width = (items.empty() && held_back.empty()) ? 30 : std::clamp<std::size_t>(longest, 30, 70);
}

}  // namespace

Stage<state::Executed> execute(Pipeline<state::Ready> p) {
    PipelineShared& shared = p.shared;
    state::Ready& ready = p.state;

    // This is a copy: shared.reporter_opts keeps only what was known before collection, which is
    // what early_report builds its reporter from.
    reporter::ReporterOpts opts = shared.reporter_opts;
    opts.strict_suite_violations = ready.suite_violations;
    count_tests(opts, ready.items, ready.held_back);
    // A shard runs part of the selection: the other shards' tests are not gone.
    if (!shared.shard) shared.cache.invalidate(ready.items);

    // Report files (run only), then plugin reporters.
    std::vector<std::unique_ptr<reporter::Reporter>> extra;
    // Report files and the GitHub reporter exist only for the run command; other commands get
    // plugin reporters alone.
    if (const auto* run = std::get_if<config::RunArgs>(&shared.command)) {
        // A relative report path is taken against rootdir, an absolute one is kept, and an absent
        // option gives no file.
        auto resolve = [&](const std::optional<std::string>& path) -> std::optional<fs::path> {
            if (!path) return std::nullopt;
            fs::path p(*path);
            return p.is_absolute() ? p : shared.rootdir / p;
        };
        reporter::ReportContext context;
        context.root = shared.rootdir;
        if (shared.shard) {
            const ShardRun& shard = *shared.shard;
            context.shard = reporter::ShardReport{shard.spec.index, shard.spec.count, shard.selected, shard.suite_id,
                                                  shard.plan_id};
        }
        extra = reporter::make_file_reporters(resolve(run->json), resolve(run->junit_xml), context);
        if (on_github(run->ci)) {
            extra.push_back(
                std::make_unique<reporter::GithubReporter>(reporter::GithubSettings::from_environment(shared.rootdir)));
        }
    }
    if (!shared.config.plugins.empty()) {
        if (auto plugins = ready.session->plugin_reporters()) {
            for (auto& plugin : *plugins)
                extra.push_back(std::make_unique<bridge::PyPluginReporter>(std::move(plugin)));
        } else {
            // If getting plugin reporters fails, the error is printed and the run goes on without
            // them.
            support::print(stderr, "error: plugin reporters unavailable: {}\n", plugins.error().display());
        }
    }
    auto composite = reporter::make_reporter(opts, shared.use_terminal, std::move(extra));

    // The estimate is a callback over `shared`, so the deferred files are read only if the harness
    // calls it.
    ExecuteInputs inputs{shared.config,
                         shared.cache,
                         *ready.session,
                         *composite,
                         shared.python_executable,
                         path_texts(ready.conftests),
                         [&shared] { return complete_prescan_estimate(shared); }};
    HarnessResult result = pipeline::execute(ready.items, ready.held_back, inputs);

    // held_back and suite_violations are not carried into the executed state; the timings and the
    // early-stop and interrupt flags come from the harness result.
    return Pipeline<state::Executed>{
        std::move(p.shared),
        {std::move(ready.files), std::move(ready.conftests), std::move(ready.items), std::move(result.timings),
         std::move(composite), result.stopped_early, result.interrupted, std::move(ready.session)}};
}

}  // namespace velmora::pipeline
