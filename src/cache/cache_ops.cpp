// What the cache learns from a run and what it answers: estimates, timeouts, order, last failures
// and the module item cache.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "cache/test_cache.h"

namespace velmora::cache {

namespace {

// Only failed, error and timeout outcomes count as failures; an entry with no recorded outcome is
// never one.
bool is_failure(const CacheEntry& entry) {
    if (!entry.last_outcome) return false;
    OutcomeKind kind = *entry.last_outcome;
    return kind == OutcomeKind::failed || kind == OutcomeKind::error || kind == OutcomeKind::timeout;
}

// Whether the module file a node id names still exists.
bool module_exists(std::string_view node_id) {
    // The module path is the node id up to its first "::", or the whole id when it has none; a
    // stat that fails for any reason counts as the module being gone.
    std::string path(node_id.substr(0, node_id.find("::")));
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Returns the number of items that have a recorded duration first, then the sum of those
// durations; items without an entry add nothing to either.
std::pair<std::size_t, double> TestCache::sum_and_count(std::span<const SharedItem> items) const {
    std::size_t known = 0;
    double sum = 0.0;
    if (timings.empty()) return {0, 0.0};
    for (const auto& item : items) {
        auto it = timings.find(item->id.view());
        if (it == timings.end()) continue;
        ++known;
        sum += it->second.duration_ms;
    }
    return {known, sum};
}

std::optional<DurationMs> TestCache::estimated_duration(std::span<const SharedItem> items, bool use_fallback,
                                                        double fallback_ms) const {
    if (items.empty()) return std::nullopt;
    auto [known, sum] = sum_and_count(items);
    double estimate = 0.0;
    // With at least half the items known, the known sum stands alone: 2 of 4 known gives just
    // their sum. Below half, the fallback fills in for the unknown share: 1 of 4 known at 200 ms
    // with a 100 ms fallback gives 200 + 100 × 0.75 = 275.
    if (2 * known >= items.size()) {
        estimate = sum;
    } else if (!use_fallback) {
        return std::nullopt;
    } else if (known == 0) {
        estimate = fallback_ms;
    } else {
        double unknown_share = static_cast<double>(items.size() - known) / static_cast<double>(items.size());
        estimate = sum + fallback_ms * unknown_share;
    }
    // The negated test also catches NaN, which becomes 0 like a negative estimate; any other
    // estimate is cut to whole milliseconds.
    if (!(estimate > 0.0)) return 0.0;
    return std::trunc(estimate);
}

std::optional<std::uint64_t> TestCache::suggested_timeout_secs(const TestItem& item, double multiplier) const {
    auto it = timings.find(item.id.view());
    if (it == timings.end()) return std::nullopt;
    // The recorded duration times the multiplier, rounded up to whole seconds: 1500 ms with a
    // multiplier of 3 gives ceil(4.5) = 5 seconds.
    double secs = std::ceil(multiplier * it->second.duration_ms / 1000.0);
    if (!(secs > 0.0)) return 1;  // negative or NaN
    // This constant is 2^64; casting a double at or above it would overflow, so such values clamp
    // to the largest uint64.
    if (secs >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(secs));
}

std::optional<DurationMs> TestCache::recorded_duration(const TestItem& item) const {
    auto it = timings.find(item.id.view());
    if (it == timings.end()) return std::nullopt;
    return it->second.duration_ms;
}

std::vector<ModuleGroup> TestCache::sort_groups(std::vector<ModuleGroup> groups) const {
    struct Key {
        std::optional<double> known_sum;
        std::size_t count;
    };
    std::vector<std::pair<Key, ModuleGroup>> keyed;
    keyed.reserve(groups.size());
    for (auto& group : groups) {
        auto [known, sum] = sum_and_count(group.items);
        // A group with no known item has no sum at all, rather than a sum of 0, so it sorts apart
        // from groups whose known items took no time.
        Key key{known > 0 ? std::optional(sum) : std::nullopt, group.items.size()};
        keyed.emplace_back(key, std::move(group));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        const Key& x = a.first;
        const Key& y = b.first;
        // Groups with any known duration come first, longest known sum first; the rest follow by
        // descending item count, and the stable sort keeps the given order among ties.
        if (x.known_sum.has_value() != y.known_sum.has_value()) return x.known_sum.has_value();
        if (x.known_sum) return *x.known_sum > *y.known_sum;
        return x.count > y.count;
    });
    std::vector<ModuleGroup> out;
    out.reserve(keyed.size());
    for (auto& [key, group] : keyed) out.push_back(std::move(group));
    return out;
}

void TestCache::merge_timings(std::span<const TestTiming> run_timings, std::uint32_t cache_max_age) {
    // Every entry ages by one run, then those of the tests that ran start again at 0.
    for (auto& [id, entry] : timings) {
        // Age saturates at the largest uint32 instead of wrapping back to 0, which would make a
        // stale entry look fresh.
        if (entry.age != std::numeric_limits<std::uint32_t>::max()) ++entry.age;
    }
    for (const auto& timing : run_timings) {
        auto it = timings.find(timing.id.view());
        // The lookup by view comes first so that a string key is built only for a test with no
        // entry yet.
        if (it == timings.end()) it = timings.try_emplace(timing.id.str()).first;
        it->second.duration_ms = timing.duration;
        it->second.age = 0;
    }
    // A failure is remembered until its test runs again (or its module is gone), however many
    // runs leave it out, so that --lf still finds it.
    auto removed = std::erase_if(timings, [&](const auto& entry) {
        return entry.second.age > cache_max_age && !(is_failure(entry.second) && module_exists(entry.first));
    });
    // The cache is marked for saving only when this run added timings or removed an entry.
    if (!run_timings.empty() || removed != 0) dirty = true;
}

void TestCache::invalidate(std::span<const SharedItem> items) {
    // The set holds views into the items' ids, so the items must outlive this erase.
    std::unordered_set<std::string_view> keep;
    for (const auto& item : items) keep.insert(item->id.view());
    std::size_t before = timings.size();
    // A test left out of this run keeps its entry while its module exists: a narrowed run must not
    // forget the durations and failures of the tests it did not select.
    std::erase_if(timings,
                  [&](const auto& entry) { return !keep.contains(entry.first) && !module_exists(entry.first); });
    if (timings.size() != before) dirty = true;
}

std::unordered_set<std::string> TestCache::last_failed_ids() const {
    std::unordered_set<std::string> ids;
    for (const auto& [id, entry] : timings) {
        if (is_failure(entry)) ids.insert(id);
    }
    return ids;
}

void TestCache::record_timing_outcomes(std::span<const TestTiming> run_timings) {
    bool updated = false;
    for (const auto& timing : run_timings) {
        auto it = timings.find(timing.id.view());
        // A test without an entry gets no outcome recorded, so merge_timings must already have
        // created the entries of this run's tests.
        if (it == timings.end()) continue;
        it->second.last_outcome = timing.outcome;
        // The flaky count saturates at the largest uint32 instead of wrapping.
        if (timing.outcome == OutcomeKind::flaky &&
            it->second.flaky_count < std::numeric_limits<std::uint32_t>::max()) {
            ++it->second.flaky_count;
        }
        updated = true;
    }
    if (updated) dirty = true;
}

std::optional<FileStamp> FileStamp::of(const std::filesystem::path& path) {
    struct stat st;
    // The stamp is the modification time in nanoseconds plus the size: tv_sec 2 and tv_nsec 5 give
    // 2000000005. A time before the epoch gives no stamp.
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return FileStamp{
        static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
        static_cast<std::uint64_t>(st.st_size)};
}

std::optional<CachedModule> TestCache::cached_module_items(const std::string& path, const FileStamp& stamp) const {
    const ModuleCacheEntry* entry = served_module(path, stamp);
    if (!entry) return std::nullopt;
    return CachedModule{entry->items, entry->fixture_names};
}

// A module is served only when its stamp matches exactly and its items have not been taken; an
// entry without a stamp never compares equal.
const ModuleCacheEntry* TestCache::served_module(const std::string& path, const FileStamp& stamp) const {
    auto it = modules.find(path);
    return it != modules.end() && it->second.stamp == stamp && !it->second.items_taken ? &it->second : nullptr;
}

std::vector<CachedItemData> TestCache::take_served_items(const std::string& path) {
    auto it = modules.find(path);
    if (it == modules.end() || it->second.items_taken) return {};
    ModuleCacheEntry& entry = it->second;
    // An entry that will be written from its items keeps them and hands out a copy. One written
    // back from the text read gives its items away, and items_taken stops it being served again
    // and drops it if that text is forgotten.
    if (entry.as_read.empty()) return entry.items;
    entry.items_taken = true;
    return std::move(entry.items);
}

void TestCache::update_module_cache(const std::string& path, const FileStamp& stamp, CachedModule module) {
    // Any earlier entry for the path is replaced. Its read span is empty, so the next save writes
    // it from these items rather than from the text read.
    modules[path] = ModuleCacheEntry{
        std::move(module.items), stamp.mtime_secs(), stamp, std::move(module.fixture_names), {}, false};
    dirty = true;
}

void TestCache::invalidate_modules() {
    std::size_t before = modules.size();
    // A module whose file can no longer be stat-ed loses its entry.
    std::erase_if(modules, [](const auto& entry) {
        struct stat st;
        return ::stat(entry.first.c_str(), &st) != 0;
    });
    if (modules.size() != before) dirty = true;
}

}  // namespace velmora::cache
