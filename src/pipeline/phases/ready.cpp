// Stage 10: the reporter is built and the tests run.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pipeline/pipeline.h"
#include "reporter/plugin.h"

namespace velmora::pipeline {

namespace {

void count_tests(reporter::ReporterOpts& opts, const std::vector<SharedItem>& items,
                 const std::vector<HeldBack>& held_back) {
    std::set<std::pair<std::string, std::string>> functions;
    std::size_t longest = 0;
    auto visit = [&](const TestItem& item) {
        functions.emplace(item.path.string(), item.fn_name);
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

} // namespace

Stage<state::Executed> execute(Pipeline<state::Ready> p) {
    PipelineShared& shared = p.shared;
    state::Ready& ready = p.state;

    reporter::ReporterOpts opts = shared.reporter_opts;
    opts.strict_suite_violations = ready.suite_violations;
    count_tests(opts, ready.items, ready.held_back);
    shared.cache.invalidate(ready.items);

    // Report files (run only), then plugin reporters.
    std::vector<std::unique_ptr<reporter::Reporter>> extra;
    if (const auto* run = std::get_if<RunArgs>(&shared.command)) {
        auto resolve = [&](const std::optional<std::string>& path) -> std::optional<fs::path> {
            if (!path) return std::nullopt;
            fs::path p(*path);
            return p.is_absolute() ? p : shared.rootdir / p;
        };
        extra = reporter::make_file_reporters(resolve(run->json), resolve(run->junit_xml));
    }
    if (!shared.config.plugins.empty()) {
        if (auto plugins = ready.session->plugin_reporters()) {
            for (auto& plugin : *plugins) extra.push_back(std::make_unique<reporter::PyPluginReporter>(std::move(plugin)));
        } else {
            fmt::print(stderr, "error: plugin reporters unavailable: {}\n", plugins.error().display());
        }
    }
    auto composite = reporter::make_reporter(opts, shared.use_terminal, std::move(extra));

    ExecuteInputs inputs{shared.config,
                         shared.cache,
                         *ready.session,
                         *composite,
                         shared.python_executable,
                         path_texts(ready.conftests),
                         shared.prescan_estimate};
    HarnessResult result = pipeline::execute(ready.items, ready.held_back, inputs);

    return Pipeline<state::Executed>{std::move(p.shared),
                                     {std::move(ready.files), std::move(ready.conftests), std::move(ready.items),
                                      std::move(result.timings), std::move(composite), result.stopped_early,
                                      result.interrupted, std::move(ready.session)}};
}

} // namespace velmora::pipeline
