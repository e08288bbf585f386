// Stage 5: the fixture session of the companion package, with plugins and the async backend.
#include <cstdio>

#include <fmt/format.h>

#include "bridge/run_settings.h"
#include "pipeline/pipeline.h"
#include "support/print.h"
#include "types/clock.h"

namespace velmora::pipeline {

namespace {

CollectError message(std::string text) { return CollectError{collect_error::Message{std::move(text)}}; }

}  // namespace

Stage<state::SessionReady> session(Pipeline<state::MetadataFiltered> p) {
    const config::Config& config = p.shared.config;
    std::uint64_t start = monotonic_ns();
    // Before any conftest is imported: `pythonpath` may be what makes its imports work. A setting
    // the companion package cannot apply is reported and left out; the run goes on.
    auto configured = bridge::configure_run(bridge::run_settings_json(config));
    if (!configured) {
        return std::unexpected(
            early_report(p.shared, {message(fmt::format("Run settings failed: {}", configured.error().display()))}));
    }
    for (const std::string& problem : *configured) support::print(stderr, "error: {}\n", problem);
    auto opened = bridge::FixtureSession::create(path_texts(p.state.conftests));
    if (!opened) {
        return std::unexpected(early_report(
            p.shared, {message(fmt::format("Failed to load conftest fixtures: {}", opened.error().display()))}));
    }
    auto fixture_session = std::make_unique<bridge::FixtureSession>(std::move(*opened));
    if (!config.plugins.empty()) {
        if (auto loaded = fixture_session->load_plugins(config.plugins, config.plugin_settings); !loaded) {
            return std::unexpected(
                early_report(p.shared, {message(fmt::format("Plugin loading failed: {}", loaded.error().display()))}));
        }
    }
    if (auto backend = fixture_session->init_async_backend(config.async_backend); !backend) {
        return std::unexpected(
            early_report(p.shared, {message(fmt::format("Async backend init failed: {}", backend.error().display()))}));
    }
    std::vector<bridge::RawViolation> violations = fixture_session->violations();
    return Pipeline<state::SessionReady>{std::move(p.shared),
                                         {std::move(p.state.files), std::move(p.state.conftests), std::move(violations),
                                          std::move(fixture_session), elapsed_us(start)}};
}

}  // namespace velmora::pipeline
