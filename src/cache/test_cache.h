// The persistent result cache of a project: per-test durations and last outcomes, flaky counts,
// and the items each test module produced. One JSON file, `.velmora_cache/timings.json`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/collected_item.h"
#include "support/file_text.h"
#include "types/module_group.h"
#include "types/outcome.h"
#include "types/test_item.h"

namespace velmora::cache {

struct CacheEntry {
    double duration_ms = 0.0;  // the latest run's duration
    std::uint32_t age = 0;  // saved runs since the test last ran
    std::uint32_t flaky_count = 0;
    std::optional<OutcomeKind> last_outcome;

    bool operator==(const CacheEntry&) const = default;
};

// A collected item without its module path.
using CachedItemData = bridge::CollectedItem;

// One version of a module file: modification time to the nanosecond and size. A file modified
// within `kRacyWindowNs` of the moment it was read may change again without a new time ("racy",
// as git calls it), so such a file is never stored.
struct FileStamp {
    std::uint64_t mtime_ns = 0;
    std::uint64_t size = 0;

    static constexpr std::uint64_t kRacyWindowNs = 2'000'000'000;  // coarsest common timestamp granularity

    // The stamp of a file, or nothing when its metadata cannot be read.
    static std::optional<FileStamp> of(const std::filesystem::path& path);
    // Whether the file was modified long enough before `now_ns` (wall clock) to be stored.
    bool settled(std::uint64_t now_ns) const { return mtime_ns + kRacyWindowNs <= now_ns; }
    std::uint64_t mtime_secs() const { return mtime_ns / 1'000'000'000; }

    bool operator==(const FileStamp&) const = default;
};

// What collecting a module produced: its items and the fixtures it defines.
struct CachedModule {
    std::vector<bridge::CollectedItem> items;
    std::vector<std::string> fixture_names;  // defined by the module and its test classes

    bool operator==(const CachedModule&) const = default;
};

// A stretch of the text a cache was read from.
struct TextSpan {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool empty() const { return size == 0; }
};

// The text a cache was read from, which its unchanged module entries are written back from. A
// cache parsed from memory keeps the text; one loaded from its file keeps the file open instead
// and reads those entries again when it saves, so that a run does not carry the file's text.
class ReadText {
public:
    explicit ReadText(std::shared_ptr<const std::string> text) : source_(std::move(text)) {}
    explicit ReadText(support::OpenFile file) : source_(std::move(file)) {}

    // Copies the bytes of `span` to `to`; false when they cannot be read.
    bool copy(TextSpan span, char* to) const;
    // Whether the text can still be read as it was (a file written in place since cannot).
    bool intact() const;

private:
    std::variant<std::shared_ptr<const std::string>, support::OpenFile> source_;
};

struct ModuleCacheEntry {
    std::vector<CachedItemData> items;
    std::uint64_t mtime_secs = 0;  // kept in the file for readers that know only whole seconds
    std::optional<FileStamp> stamp;  // absent in entries written before stamps: never served
    std::vector<std::string> fixture_names;
    // The entry's text in `TestCache::text_read`, when that is exactly what writing it gives;
    // empty for an entry made or changed since.
    TextSpan as_read;
    // The items were handed over to the run (`take_served_items`): the entry is written back as
    // read, and no longer served.
    bool items_taken = false;

    bool operator==(const ModuleCacheEntry& other) const {
        return items == other.items && mtime_secs == other.mtime_secs && stamp == other.stamp &&
            fixture_names == other.fixture_names;
    }
};

// Durations: estimates for planning, timeouts, ordering, and learning from a run.
class TimingCache {
public:
    virtual ~TimingCache() = default;
    virtual std::optional<DurationMs> estimated_duration(std::span<const SharedItem> items, bool use_fallback,
                                                         double fallback_ms) const = 0;
    virtual std::optional<std::uint64_t> suggested_timeout_secs(const TestItem& item, double multiplier) const = 0;
    // How long the test took when it last ran, if it is on record.
    virtual std::optional<DurationMs> recorded_duration(const TestItem& item) const = 0;
    virtual std::vector<ModuleGroup> sort_groups(std::vector<ModuleGroup> groups) const = 0;
    virtual void merge_timings(std::span<const TestTiming> timings, std::uint32_t cache_max_age) = 0;
    virtual void invalidate(std::span<const SharedItem> items) = 0;
};

// Last outcomes, for the failed-test filters and failed-first ordering.
class OutcomeCache {
public:
    virtual ~OutcomeCache() = default;
    virtual std::unordered_set<std::string> last_failed_ids() const = 0;
    virtual void record_timing_outcomes(std::span<const TestTiming> timings) = 0;
};

// The items of unchanged modules, so they need not be imported again.
class ModuleCache {
public:
    virtual ~ModuleCache() = default;
    virtual std::optional<CachedModule> cached_module_items(const std::string& path, const FileStamp& stamp) const = 0;
    virtual void update_module_cache(const std::string& path, const FileStamp& stamp, CachedModule module) = 0;
    virtual void invalidate_modules() = 0;
};

// Looks up a string key by any string_view, so that asking after a test allocates nothing.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

class TestCache final : public TimingCache, public OutcomeCache, public ModuleCache {
public:
    std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>> timings;  // by node id text
    std::unordered_map<std::string, ModuleCacheEntry> modules;  // by module path
    std::uint32_t version = 1;
    bool dirty = false;
    std::shared_ptr<const ReadText> text_read;  // the text read, while module entries are written back from it

    static TestCache empty() { return TestCache(); }
    // Never fails: an unreadable, corrupt or foreign file gives the empty cache.
    static TestCache load(const std::filesystem::path& root);
    // Writes only when something changed; failures are ignored (the run never depends on it).
    // The file is replaced atomically, so a crash or a full disk never leaves a truncated cache.
    void save(const std::filesystem::path& root);

    // Stops writing entries back from the text read, for when it can no longer be read as it was:
    // an entry whose items went to the run is dropped (its module is collected again next time),
    // every other one is written from its contents.
    void forget_text_read();

    static std::filesystem::path file_path(const std::filesystem::path& root);
    // The file's exact text: sorted keys, two-space indent, no final newline.
    std::string serialize() const;
    // The store described by `text`, or nothing when it is not a valid version 1 cache file.
    static std::optional<TestCache> parse(std::string_view text);
    // The two readers `parse` tries in turn. The quick one reads the text exactly as `serialize`
    // writes it (ASCII strings without escapes, every field present) and gives nothing for any other;
    // the full one reads any valid file. On a text both read, they give the same store.
    static std::optional<TestCache> read_quickly(std::shared_ptr<const std::string> text);
    static std::optional<TestCache> read_fully(std::string_view text);

    // (items with a stored duration, sum of those durations)
    std::pair<std::size_t, double> sum_and_count(std::span<const SharedItem> items) const;

    std::optional<DurationMs> estimated_duration(std::span<const SharedItem> items, bool use_fallback,
                                                 double fallback_ms) const override;
    std::optional<std::uint64_t> suggested_timeout_secs(const TestItem& item, double multiplier) const override;
    std::optional<DurationMs> recorded_duration(const TestItem& item) const override;
    std::vector<ModuleGroup> sort_groups(std::vector<ModuleGroup> groups) const override;
    void merge_timings(std::span<const TestTiming> timings, std::uint32_t cache_max_age) override;
    void invalidate(std::span<const SharedItem> items) override;

    std::unordered_set<std::string> last_failed_ids() const override;
    void record_timing_outcomes(std::span<const TestTiming> timings) override;

    std::optional<CachedModule> cached_module_items(const std::string& path, const FileStamp& stamp) const override;
    // The stored entry `cached_module_items` copies its answer from, or null: for readers that
    // need no copy of the items.
    const ModuleCacheEntry* served_module(const std::string& path, const FileStamp& stamp) const;
    bool serves_module(const std::string& path, const FileStamp& stamp) const {
        return served_module(path, stamp) != nullptr;
    }
    // The items of a module `served_module` serves, for a run that makes its tests of them: moved
    // out when the entry can be written back from its text (it is not served again), else copied.
    std::vector<CachedItemData> take_served_items(const std::string& path);
    void update_module_cache(const std::string& path, const FileStamp& stamp, CachedModule module) override;
    void invalidate_modules() override;
};

}  // namespace velmora::cache
