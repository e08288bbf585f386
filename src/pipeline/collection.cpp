/*
 * Turns test files into shared test items. collect_items visits files in order: outside strict
 * mode, a file the cache still serves for its stamp is taken from the cache without import.
 * Otherwise a prescan may skip the file, and the rest are imported through the fixture session.
 * Imported items and fixture names go back to the cache once the stamp is settled, and in strict
 * mode bare asserts become violations. After all files, every item's markers are checked against
 * built-in and registered names. collect_doctest_items builds doctest items from a static scan,
 * and format_collection_profile renders the phase timings.
 */
#include "pipeline/collection.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "discovery/doctest_scan.h"
#include "discovery/prescan.h"
#include "support/log.h"
#include "types/clock.h"

namespace velmora::pipeline {

namespace {

// Accepted on any item without registration.
constexpr std::array<std::string_view, 5> kBuiltinMarkers = {"skip", "xfail", "timeout", "inprocess", "usefixtures"};

// Realtime rather than monotonic clock, because the value is handed to FileStamp::settled to be
// judged against the stamp.
std::uint64_t wall_clock_ns() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(now.tv_nsec);
}

// Space-separated, with no leading space: {3, 17, 42} gives "3 17 42", and an empty list gives "".
std::string join_lines(const std::vector<std::uint32_t>& lines) {
    std::string out;
    for (auto line : lines) {
        if (!out.empty()) out += ' ';
        out += std::to_string(line);
    }
    return out;
}

void append_items(std::vector<SharedItem>& to, const ModulePath& path,
                  const std::vector<bridge::CollectedItem>& items) {
    // Copies each collected item; the collected list stays usable.
    for (const auto& collected : items) to.push_back(std::make_shared<const TestItem>(collected.to_test_item(path)));
}

// Moves items out, used for items taken from the cache that nothing else reads afterwards.
void append_items(std::vector<SharedItem>& to, const ModulePath& path, std::vector<bridge::CollectedItem>&& items) {
    for (auto& collected : items) {
        to.push_back(std::make_shared<const TestItem>(std::move(collected).into_test_item(path)));
    }
}

}  // namespace

// Matching is exact. Built-ins are checked before the registered list, and the message repeats the
// marker so the hint is a ready-to-paste entry.
std::optional<CollectError> unknown_marker_error(const std::string& marker, const TestItem& item,
                                                 const std::vector<std::string>& registered) {
    if (std::find(kBuiltinMarkers.begin(), kBuiltinMarkers.end(), marker) != kBuiltinMarkers.end()) return std::nullopt;
    if (std::find(registered.begin(), registered.end(), marker) != registered.end()) return std::nullopt;
    return CollectError{
        collect_error::Message{fmt::format("unknown marker '{}' on {}\nHint: register it in pyproject.toml:\n  "
                                           "[tool.velmora]\n  markers = [\"{}: <description>\"]",
                                           marker, item.id.view(), marker)}};
}

CollectResult collect_items(const std::vector<std::filesystem::path>& files, const config::Config& config,
                            bridge::FixtureSession& session, cache::TestCache& cache) {
    // total_us covers the whole file loop plus the marker checks.
    std::uint64_t start = monotonic_ns();
    // Strict mode is on when the option is present at all, whatever its value.
    const bool strict = config.strict.has_value();
    CollectResult result;
    CollectionProfile profile;

    for (const auto& file : files) {
        const std::string path = file.string();
        // Every path through the loop pushes this entry exactly once, so profile.files has one
        // entry per file.
        FileProfile entry{path, 0, 0, false};

        // The stamp is taken before the import, so an edit made while importing is seen next time.
        // A module served by the cache held tests when it was stored and has not changed since,
        // so it needs no prescan.
        std::optional<cache::FileStamp> stamp;
        // Strict mode neither reads nor writes the cache.
        if (!strict) {
            stamp = cache::FileStamp::of(file);
            if (stamp) {
                if (const auto* cached = cache.served_module(path, *stamp)) {
                    // These fixture names are recorded because the module is not imported, so the
                    // session never learns them.
                    result.cached_fixtures.emplace(path, cached->fixture_names);
                    append_items(result.items, file, cache.take_served_items(path));
                    // A cache hit is profiled with zero prescan and collect time.
                    profile.files.push_back(entry);
                    continue;
                }
            }
        }

        std::uint64_t prescan_start = monotonic_ns();
        discovery::PrescanOutcome prescan = discovery::prescan_with_ast(file, strict);
        entry.prescan_us = elapsed_us(prescan_start);
        if (std::holds_alternative<discovery::NoTests>(prescan)) {
            support::log::debug("_velmora::collection", "pre-scan: no tests, skipping", {{"path", path}});
            profile.files.push_back(entry);
            continue;
        }
        // Kept for the bare-assert scan of strict mode, so the file is not parsed twice.
        std::shared_ptr<const discovery::python_ast::ParsedFile> tree;
        if (strict) {
            // Only a PrescanResult carries a tree; other outcomes leave it null.
            if (auto* scanned = std::get_if<discovery::PrescanResult>(&prescan)) tree = scanned->tree;
        }

        std::uint64_t collect_start = monotonic_ns();
        auto collected = bridge::collect_module_with_session_obj(path, session.object(), strict);
        entry.collect_us = elapsed_us(collect_start);
        // A failing module is recorded and skipped; the remaining files are still collected.
        if (!collected) {
            result.errors.push_back(std::move(collected.error()));
            profile.files.push_back(entry);
            continue;
        }
        // The cache is written only when the stamp counts as settled at the current wall-clock
        // time.
        if (!strict && stamp && stamp->settled(wall_clock_ns())) {
            cache.update_module_cache(path, *stamp, {collected->items, collected->fixture_names});
        }
        for (auto& violation : collected->violations) result.violations.push_back(std::move(violation));

        if (strict) {
            // Without a tree from the prescan, the file is scanned again from disk.
            auto bare =
                tree ? discovery::collect_bare_asserts_from_ast(path, *tree) : discovery::collect_bare_asserts(file);
            for (auto& finding : bare) {
                result.violations.push_back(bridge::RawViolation{
                    std::move(finding.node_id), bridge::ViolationKind::bare_assert, join_lines(finding.lines)});
            }
        }
        // The const overload is used because the same items were also handed to the cache.
        append_items(result.items, file, collected->items);
        profile.files.push_back(entry);
    }

    // Runs after every file, including cache hits. An item repeating an unknown marker yields one
    // error per occurrence.
    for (const auto& item : result.items) {
        for (const auto& marker : item->markers) {
            if (auto error = unknown_marker_error(marker, *item, config.markers))
                result.errors.push_back(std::move(*error));
        }
    }
    profile.total_us = elapsed_us(start);
    // Timing is always measured but kept only when the profile was requested.
    if (config.collection_profile) result.profile = std::move(profile);
    return result;
}

std::vector<SharedItem> collect_doctest_items(const std::vector<std::filesystem::path>& files) {
    std::vector<SharedItem> items;
    for (const auto& file : files) {
        const ModulePath path(file);
        for (const auto& location : discovery::scan_doctests(file)) {
            // Doctests are found without importing the module; the name gets a "<doctest>" prefix
            // and the scanned line.
            TestItem item = TestItem::make(path, "<doctest>" + location.name, std::nullopt);
            item.markers = {"doctest"};
            item.lineno = location.line;
            items.push_back(std::make_shared<const TestItem>(std::move(item)));
        }
    }
    return items;
}

std::string format_collection_profile(const CollectionProfile& profile) {
    double conftests = static_cast<double>(profile.conftest_us) / 1000.0;
    // total_us excludes the conftest import, so it is added here.
    double total = static_cast<double>(profile.total_us) / 1000.0 + conftests;
    double prescan = 0.0, collection = 0.0;
    std::size_t lazy = 0;
    for (const auto& file : profile.files) {
        prescan += static_cast<double>(file.prescan_us) / 1000.0;
        collection += static_cast<double>(file.collect_us) / 1000.0;
        if (file.lazy) ++lazy;
    }
    // The remainder: 100ms total with 20ms conftests, 10ms prescan and 50ms collection leaves 20ms
    // other.
    double other = total - conftests - prescan - collection;
    // Guards the division when nothing was timed.
    auto percent = [total](double value) { return total > 0.0 ? value / total * 100.0 : 0.0; };

    std::string out = fmt::format("Collection profile ({} files, {:.0f}ms total):\n", profile.files.size(), total);
    if (profile.conftest_us > 0)
        out += fmt::format("  conftests:  {:.0f}ms ({:.1f}%)\n", conftests, percent(conftests));
    out += fmt::format("  prescan:    {:.0f}ms ({:.1f}%)\n", prescan, percent(prescan));
    out += fmt::format("  collection: {:.0f}ms ({:.1f}%)\n", collection, percent(collection));
    out += fmt::format("  other:      {:.0f}ms ({:.1f}%)\n", other, percent(other));
    if (lazy > 0) {
        out += fmt::format("  lazy: {} files skipped, eager: {} files imported\n", lazy, profile.files.size() - lazy);
    }

    std::vector<const FileProfile*> slowest;
    // Pointers into profile.files, valid only while the profile is unchanged.
    for (const auto& file : profile.files) slowest.push_back(&file);
    auto cost = [](const FileProfile* f) { return f->prescan_us + f->collect_us; };
    // Descending cost; the stable sort keeps file order among ties.
    std::stable_sort(slowest.begin(), slowest.end(), [&](auto* a, auto* b) { return cost(a) > cost(b); });
    // The section is skipped when even the costliest file took 0µs, as when every file came from
    // the cache.
    if (!slowest.empty() && cost(slowest.front()) > 0) {
        out += "\nSlowest files:\n";
        for (std::size_t i = 0; i < std::min<std::size_t>(5, slowest.size()); ++i) {
            double ms = static_cast<double>(cost(slowest[i])) / 1000.0;
            // The percentage is of the total including conftests.
            out += fmt::format("  {}    {:.0f}ms ({:.1f}%)\n", slowest[i]->path, ms, percent(ms));
        }
    }
    return out;
}

}  // namespace velmora::pipeline
