// Stages 7 and 8: every requested fixture exists; strict mode decides what runs.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include "config/edit_distance.h"

#include "pipeline/pipeline.h"
#include "pipeline/strict/strict.h"

namespace velmora::pipeline {

namespace {

// A module served from the cache was not imported, so the session does not know its own fixtures;
// the cache remembers their names.
bool defined_by_cached_module(const NodeId& id, const std::string& fixture,
                              const std::map<std::string, std::vector<std::string>>& cached_fixtures) {
    // The module path is the id's text before the first "::"; with no "::", find returns npos and
    // substr keeps the whole id. For example, "tests/test_a.py::test_x" is looked up as
    // "tests/test_a.py".
    auto view = id.view();
    auto module = cached_fixtures.find(std::string(view.substr(0, view.find("::"))));
    if (module == cached_fixtures.end()) return false;
    return std::find(module->second.begin(), module->second.end(), fixture) != module->second.end();
}

}  // namespace

Stage<state::Collected> validate(Pipeline<state::Collected> p) {
    // Either the check itself failed, which is reported as a collection error, or the result lists
    // (node id, fixture name) pairs that the session could not resolve.
    auto unknown = p.state.session->validate_fixture_names(p.state.items);
    if (!unknown) {
        return std::unexpected(early_report(
            p.shared,
            {CollectError{collect_error::Message{"fixture validation failed: " + unknown.error().display()}}}));
    }
    // A pair is dropped when a module served from the cache defines that fixture. The session
    // never imported such a module, so it could not see the fixture.
    std::erase_if(*unknown, [&](const auto& missing) {
        return defined_by_cached_module(missing.first, missing.second, p.state.cached_fixtures);
    });
    // When nothing is left unresolved, the collected state passes on unchanged.
    if (unknown->empty()) return p;

    auto registered = p.state.session->registered_fixture_names();
    // If the registered names cannot be read, the suggestions search an empty list, so every line
    // gets the plain "not found" form.
    std::vector<std::string> names = registered ? std::move(*registered) : std::vector<std::string>{};
    std::string lines;
    for (const auto& [id, fixture] : *unknown) {
        if (!lines.empty()) lines += '\n';
        auto suggestion = config::closest_match(fixture, names, config::kSuggestionMaxDistance);
        // A match equal to the name means the fixture is registered but not visible to this test.
        // A different match is a spelling hint within kSuggestionMaxDistance edits.
        if (suggestion && *suggestion == fixture) {
            lines += fmt::format(
                "  {} - fixture '{}' not found (a fixture of that name exists, but not in this "
                "test's scope)",
                id.view(), fixture);
        } else if (suggestion) {
            lines += fmt::format("  {} - fixture '{}' not found (did you mean '{}'?)", id.view(), fixture, *suggestion);
        } else {
            lines += fmt::format("  {} - fixture '{}' not found", id.view(), fixture);
        }
    }
    // All unresolved pairs go into one collection error, one line each, and the run ends before
    // any test runs.
    return std::unexpected(
        early_report(p.shared, {CollectError{collect_error::Message{"ERROR collecting tests\n" + lines}}}));
}

Stage<state::PreFilter> strict_or_skip(Pipeline<state::Collected> p) {
    const config::Config& config = p.shared.config;
    // The empty members (items, held-back tests and suite findings) are filled by whichever branch
    // below applies.
    state::PreFilter next{std::move(p.state.files),  std::move(p.state.conftests), {}, {}, {},
                          std::move(p.state.session)};
    // Without strict mode, every collected item goes on, and the recorded violations are not
    // looked at.
    if (!config.strict) {
        next.items = std::move(p.state.items);
        return Pipeline<state::PreFilter>{std::move(p.shared), std::move(next)};
    }

    std::vector<strict::StrictViolation> violations;
    for (const auto& marker : config.markers_without_description) {
        violations.push_back(strict::marker_without_description(marker));
    }
    // Raw violations for which from_raw yields nothing are skipped. The findings list starts with
    // the marker ones, then follows the session's order.
    for (const auto& raw : p.state.violations) {
        if (auto violation = strict::from_raw(raw)) violations.push_back(std::move(*violation));
    }

    // config.strict is known to be set here because of the early return above. Abort prints every
    // finding and ends the run, or lets everything run when there are none.
    if (*config.strict == config::StrictMode::Abort) {
        if (!violations.empty()) {
            std::vector<std::string> lines;
            for (const auto& v : violations) lines.push_back(strict::format_violation_line(v));
            strict::print_strict_abort(lines, p.shared.color);
            return std::unexpected(ExitCode::CollectionErrors);
        }
        next.items = std::move(p.state.items);
        return Pipeline<state::PreFilter>{std::move(p.shared), std::move(next)};
    }

    // Enforce: tests with a finding are held back and reported as errors; the rest run. A finding
    // that names no collected test (a fixture's, a module's) concerns the suite: it is listed
    // before the summary and fails the run, as it would have aborted it.
    std::unordered_set<std::string_view> collected_ids;
    // This set is used only to tell whether a per-test finding names a test that was actually
    // collected.
    for (const auto& item : p.state.items) collected_ids.insert(item->id.view());
    for (const auto& v : violations) {
        if (!v.per_test()) {
            // Findings that are not per test are listed by their marker text. A per-test finding
            // whose node id was not collected is listed as a formatted line.
            next.suite_violations.push_back(strict::marker_text(v.detail));
        } else if (!collected_ids.contains(v.node_id)) {
            next.suite_violations.push_back(strict::format_violation_line(v));
        }
    }
    for (auto& item : p.state.items) {
        // Only the first per-test finding for an item decides its reported error. For example, two
        // findings on one test give a single held-back entry built from the earlier one.
        auto first = std::find_if(violations.begin(), violations.end(), [&](const strict::StrictViolation& v) {
            return v.per_test() && v.node_id == item->id.view();
        });
        if (first == violations.end()) {
            // Tests without findings keep their collected order.
            next.items.push_back(std::move(item));
        } else {
            next.held_back.push_back(HeldBack{std::move(item), strict::per_test_error(*first)});
        }
    }
    return Pipeline<state::PreFilter>{std::move(p.shared), std::move(next)};
}

}  // namespace velmora::pipeline
