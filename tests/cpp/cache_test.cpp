/*
 * Checks TestCache, the store kept in a cache file under a given root: how it serializes, saves,
 * loads and reads back, and how runs update it. Timings map node ids to CacheEntry values;
 * merge_timings ages them, record_timing_outcomes marks outcomes, and the failures among them give
 * last_failed_ids. Module entries hold collected items keyed by path and are served only for a
 * matching FileStamp. Text is read either by read_quickly, which takes only the exact form
 * serialize writes, or by read_fully. parse must accept exactly what the full reader does.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cache/test_cache.h"
#include "temp_dir.h"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;

// A plain test with no case id; its id string is module::name, as in m.py::a, which is how the
// tests below key timings.
SharedItem item(const std::string& module, const std::string& name) {
    return std::make_shared<const TestItem>(TestItem::make(module, name, std::nullopt));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates missing parent directories first, so a cache file can be planted under a fresh root.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The outcome defaults to passed, which record_timing_outcomes does not count as a failure.
TestTiming timing(const std::string& id, double ms, OutcomeKind kind = OutcomeKind::passed) {
    return TestTiming{NodeId(id), ms, kind};
}

// Keys come out sorted even though b.py::t was added first. An absent outcome is written as null,
// and 3.0 keeps its decimal point. CacheEntry's fields are duration, age, flaky count and outcome,
// but they are written in a different order.
TEST(CacheFile, SerializesWithSortedKeysTwoSpaceIndentAndNoFinalNewline) {
    TestCache cache;
    cache.timings["b.py::t"] = CacheEntry{1.5, 2, 0, OutcomeKind::failed};
    cache.timings["a.py::t"] = CacheEntry{3.0, 0, 1, std::nullopt};
    CachedItemData data;
    data.fn_name = "test_x";
    data.lineno = 4;
    data.markers = {"slow"};
    data.param_id = "1";
    data.param_values = {{"x", "1"}};
    data.fixture_names = {"db"};
    cache.modules["/p/test_a.py"] = ModuleCacheEntry{{data}, 17};
    EXPECT_EQ(cache.serialize(), R"({
  "version": 1,
  "timings": {
    "a.py::t": {
      "duration_ms": 3.0,
      "age": 0,
      "last_outcome": null,
      "flaky_count": 1
    },
    "b.py::t": {
      "duration_ms": 1.5,
      "age": 2,
      "last_outcome": "failed",
      "flaky_count": 0
    }
  },
  "modules": {
    "/p/test_a.py": {
      "mtime_secs": 17,
      "items": [
        {
          "fn_name": "test_x",
          "lineno": 4,
          "markers": [
            "slow"
          ],
          "param_id": "1",
          "param_values": [
            [
              "x",
              "1"
            ]
          ],
          "is_async": false,
          "fixture_names": [
            "db"
          ],
          "fixref_names": []
        }
      ]
    }
  }
})");
}

// Keys sharing a path, paths that extend one another, several or overlapping "::", no "::" at all,
// escapes and text beyond ASCII: the file lists them in plain byte order all the same.
TEST(CacheFile, WritesMapKeysInByteOrder) {
    // Twenty-one distinct keys, so the parsed store must hold as many.
    std::vector<std::string> keys = {
        "t.py::x", "t.py2::y", "t.py",        "t.py::",     "t.py:::a",    "t.py::x::y", "t.pyz",
        "a::b::c", "a:",       "a",           "a::",        "a::b",        ":: lead",    "",
        "q\"::x",  "tab\t::x", "\xc3\xa9::x", "z.py::t[1]", "z.py::t[10]", "z.py::t[2]", "z.py::T",
    };
    TestCache cache;
    for (const auto& key : keys) cache.timings[key] = CacheEntry{1.0, 0, 0, OutcomeKind::passed};
    // The text must also read back with every key kept.
    auto parsed = TestCache::parse(cache.serialize());
    ASSERT_TRUE(parsed.has_value());
    std::string text = cache.serialize();
    std::vector<std::string> sorted = keys;
    // std::string compares through char_traits<char>, which orders by unsigned byte value; that is
    // the byte order the file must follow.
    std::sort(sorted.begin(), sorted.end());
    std::size_t from = 0;
    for (const auto& key : sorted) {
        std::string written;
        // Rebuilds each key as written: only the quote and the tab need escapes here, and every
        // other byte appears as is.
        for (char c : key) {
            if (c == '"')
                written += "\\\"";
            else if (c == '\t')
                written += "\\t";
            else
                written += c;
        }
        // The leading newline with four-space indent and the trailing colon anchor a whole timings
        // key, so t.py cannot match inside t.py::x. Searching from just after the last match
        // forces each key to come after the one before.
        std::size_t at = text.find("\n    \"" + written + "\": {", from);
        ASSERT_NE(at, std::string::npos) << "key out of order or missing: " << key;
        from = at + 1;
    }
    EXPECT_EQ(parsed->timings.size(), keys.size());
}

TEST(CacheFile, RoundTripsThroughDiskAndSavesByteIdentically) {
    TempDir dir;
    TestCache cache;
    // 0.1 + 0.2 and 1e-300 compare equal after loading only if the written text reproduces the
    // exact double.
    cache.timings["t.py::a"] = CacheEntry{0.1 + 0.2, 0, 0, OutcomeKind::timeout};
    cache.timings["t.py::b"] = CacheEntry{1e-300, 7, 3, OutcomeKind::flaky};
    cache.modules["m.py"] = ModuleCacheEntry{{CachedItemData{"test_q", 9, {}, std::nullopt, {}, true, {}, {"f"}}}, 5};
    cache.dirty = true;
    cache.save(dir.path());
    std::string first = read_file(TestCache::file_path(dir.path()));
    TestCache loaded = TestCache::load(dir.path());
    EXPECT_EQ(loaded.timings, cache.timings);
    EXPECT_EQ(loaded.modules, cache.modules);
    EXPECT_FALSE(loaded.dirty);
    // A freshly loaded store is not dirty, so it is marked again to force the second save, which
    // must write the same bytes.
    loaded.dirty = true;
    loaded.save(dir.path());
    EXPECT_EQ(read_file(TestCache::file_path(dir.path())), first);
    EXPECT_EQ(first.back(), '}');
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / ".velmora_cache"), fs::directory_iterator()), 1);
}

// A file of many chunks, one key longer than a chunk among them: the file holds the same text.
TEST(CacheFile, SavesALargeCacheAsItsText) {
    TempDir dir;
    TestCache cache;
    // Twenty thousand keys over 97 modules plus one key of 600 KiB make a text of over 2,000,000
    // bytes.
    for (int i = 0; i < 20000; ++i) {
        cache.timings["tests/test_m" + std::to_string(i % 97) + ".py::test_" + std::to_string(i)] =
            CacheEntry{i * 0.25, 0, 0, OutcomeKind::passed};
    }
    cache.timings["t.py::" + std::string(600 * 1024, 'x')] = CacheEntry{1.0, 0, 0, std::nullopt};
    cache.dirty = true;
    cache.save(dir.path());
    std::string saved = read_file(TestCache::file_path(dir.path()));
    EXPECT_GT(saved.size(), 2'000'000u);
    // EXPECT_TRUE reports no values on failure, whereas EXPECT_EQ would print both multi-megabyte
    // texts.
    EXPECT_TRUE(saved == cache.serialize());
}

TEST(CacheFile, LoadsLeniently) {
    struct Case {
        const char* name;
        const char* text;
        std::size_t timings;  // entries expected; 0 also for "unreadable"
    };
    // A file that fails to read yields an empty store rather than an error. An entry without age,
    // version 2, a duplicated key or trailing text discards every timing, not just the bad one.
    // Unknown keys are skipped, and an unknown outcome name still keeps its entry.
    const Case cases[] = {
        {"minimal file without modules", R"({"version": 1, "timings": {}})", 0},
        {"optional keys absent", R"({"version": 1, "timings": {"a::t": {"duration_ms": 2, "age": 1}}})", 1},
        {"unknown keys ignored",
         R"({"version": 1, "extra": 3, "timings": {"a::t": {"duration_ms": 2, "age": 1, "x": 1}}})", 1},
        {"entry without age", R"({"version": 1, "timings": {"a::t": {"duration_ms": 2}}})", 0},
        {"version 2", R"({"version": 2, "timings": {"a::t": {"duration_ms": 2, "age": 1}}})", 0},
        {"truncated", R"({"version": 1, "timings": {"a::t": {"duration_ms": 2, "ag)", 0},
        {"not json", "garbage", 0},
        {"negative age", R"({"version": 1, "timings": {"a::t": {"duration_ms": 2, "age": -1}}})", 0},
        {"module item without lineno",
         R"({"version": 1, "timings": {"a::t": {"duration_ms": 2, "age": 1}}, "modules": {"m": {"mtime_secs": 1, "items": [{"fn_name": "t", "markers": [], "param_values": []}]}}})",
         0},
        {"a node id given twice",
         R"({"version": 1, "timings": {"a::t": {"duration_ms": 2, "age": 1}, "a::t": {"duration_ms": 3, "age": 1}}})",
         0},
        {"a key given twice in an entry",
         R"({"version": 1, "timings": {"a::t": {"duration_ms": 2, "age": 1, "age": 2}}})", 0},
        {"trailing garbage", R"({"version": 1, "timings": {}} x)", 0},
        {"unknown outcome name reads as unknown",
         R"({"version": 1, "timings": {"a::t": {"duration_ms": 2, "age": 1, "last_outcome": "PASSED"}}})", 1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(TestCache::file_path(dir.path()), c.text);
        TestCache cache = TestCache::load(dir.path());
        EXPECT_EQ(cache.timings.size(), c.timings) << c.name;
        // Loading never marks the store dirty, whatever it found.
        EXPECT_FALSE(cache.dirty) << c.name;
    }
    TempDir dir;
    write_file(TestCache::file_path(dir.path()),
               R"({"version": 1, "timings": {"a::t": {"duration_ms": 2, "age": 1, "last_outcome": "PASSED"}}})");
    EXPECT_EQ(TestCache::load(dir.path()).timings.at("a::t").last_outcome, OutcomeKind::unknown);
    // A root with no cache file loads as an empty store.
    TempDir empty;
    EXPECT_TRUE(TestCache::load(empty.path()).timings.empty());
}

// A cache with every kind of value the file holds, written as this program writes it.
TestCache every_kind_of_value() {
    // The full item fills every field, with its line number at the uint64 maximum; the plain item
    // leaves every optional field empty. /p/u.py has no items and a size of zero.
    TestCache cache;
    cache.timings["t.py::a"] = CacheEntry{0.1 + 0.2, 0, 0, OutcomeKind::passed};
    cache.timings["t.py::b[x-1]"] = CacheEntry{1e-05, 7, 3, std::nullopt};
    CachedItemData plain{"test_a", 3, {}, std::nullopt, {}, false, {}, {}};
    CachedItemData full{"test_b", 18446744073709551615ULL, {"slow", "db"}, "x-1", {{"x", "1"}, {"y", "'a\x7f'"}},
                        true,     {"tmp_path", "db"},      {"db"}};
    cache.modules["/p/t.py"] = ModuleCacheEntry{{plain, full}, 17, FileStamp{17'000'000'001, 640}, {"db"}, {}, false};
    cache.modules["/p/u.py"] = ModuleCacheEntry{{}, 5, FileStamp{5'000'000'000, 0}, {}, {}, false};
    return cache;
}

// The quick reader reads only the text as this program writes it and leaves every other to the
// full reader; whatever it reads, it reads as the full reader does.
TEST(CacheFile, TheQuickReaderAgreesWithTheFullOne) {
    const std::string written = every_kind_of_value().serialize();
    // Replaces the first occurrence only. When the pattern is missing, it records a failure and
    // returns the text unchanged, so a case that no longer matches shows up as a failure.
    auto edited = [&](std::string_view from, std::string_view to) {
        std::size_t at = written.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at == std::string::npos) return written;
        return written.substr(0, at) + std::string(to) + written.substr(at + from.size());
    };
    struct Case {
        std::string text;
        bool quick;  // whether the quick reader reads it
        bool full;  // whether the full reader reads it
    };
    // The quick reader takes the layout serialize writes, an exponent in either case, and any
    // outcome name. Anything else that is readable goes to the full reader alone: a final newline,
    // a blank line, an escaped or non-ASCII key, a whole or negative duration, an extra key, or a
    // module entry without stamp fields.
    const Case cases[] = {
        {written, true, true},
        {R"({
  "version": 1,
  "timings": {},
  "modules": {}
})",
         true, true},
        {edited("\"lineno\": 3", "\"lineno\": 0"), true, true},
        // Valid, but not as this program writes it.
        {written + "\n", false, true},
        {edited("\"version\": 1,\n", "\"version\": 1,\n\n"), false, true},
        {edited("t.py::a", "t.py::\\u0061"), false, true},
        {edited("t.py::a", "t.py::\xc3\xa9"), false, true},
        {edited("\"duration_ms\": 1e-05", "\"duration_ms\": 5"), false, true},
        {edited("\"duration_ms\": 1e-05", "\"duration_ms\": -0.5"), false, true},
        {edited("\"duration_ms\": 1e-05", "\"duration_ms\": 1E-05"), true, true},
        {edited("\"age\": 7,", "\"age\": 7,\n      \"extra\": [1, 2],"), false, true},
        {edited("\"mtime_ns\": 5000000000,\n      \"size\": 0,\n      \"fixture_names\": [],\n", ""), false, true},
        {edited("\"last_outcome\": \"passed\"", "\"last_outcome\": \"PASSED\""), true, true},
        // Not valid at all.
        {written.substr(0, written.size() / 2), false, false},
        {edited("\"duration_ms\": 1e-05", "\"duration_ms\": 1e400"), false, false},
        {edited("\"duration_ms\": 1e-05", "\"duration_ms\": 01.5"), false, false},
        {edited("\"age\": 7", "\"age\": 007"), false, false},
        {edited("\"age\": 7", "\"age\": 4294967296"), false, false},
        {edited("18446744073709551615", "18446744073709551616"), false, false},
        {edited("\"t.py::b[x-1]\"", "\"t.py::a\""), false, false},
        {edited("\"slow\"", "\"sl\tow\""), false, false},
        {edited("\"1\"\n", "\"1\",\n              \"2\"\n"), false, false},
        {edited("\"version\": 1", "\"version\": 2"), false, false},
        {edited("\"is_async\": true", "\"is_async\": 1"), false, false},
    };
    // Neither reader takes overflowing numbers, leading zeros, an age of 2^32, a line number past
    // the uint64 maximum, a duplicated node id, a raw tab in a string, a param_values pair grown
    // to three strings, version 2, or an integer where a bool belongs.
    for (const auto& c : cases) {
        auto quick = TestCache::read_quickly(std::make_shared<const std::string>(c.text));
        auto full = TestCache::read_fully(c.text);
        auto chosen = TestCache::parse(c.text);
        EXPECT_EQ(quick.has_value(), c.quick) << c.text;
        EXPECT_EQ(full.has_value(), c.full) << c.text;
        // parse accepts exactly what the full reader accepts, and whenever two readers both read a
        // text, their stores must match.
        ASSERT_EQ(chosen.has_value(), full.has_value()) << c.text;
        if (quick && full) {
            EXPECT_EQ(quick->timings, full->timings) << c.text;
            EXPECT_EQ(quick->modules, full->modules) << c.text;
        }
        if (full) {
            EXPECT_EQ(chosen->timings, full->timings) << c.text;
            EXPECT_EQ(chosen->modules, full->modules) << c.text;
            // Written again, any file reads as the same store, in the text this program writes.
            EXPECT_EQ(chosen->serialize(), full->serialize()) << c.text;
        }
    }
    // The file as written survives parse and serialize byte for byte.
    EXPECT_EQ(TestCache::parse(written)->serialize(), written);
}

// A module entry read quickly is written back as it was read until it changes; after that, as
// its new contents.
TEST(CacheFile, AModuleEntryIsWrittenAsItsContentsOnceItChanges) {
    TestCache expected = every_kind_of_value();
    auto read = TestCache::read_quickly(std::make_shared<const std::string>(expected.serialize()));
    ASSERT_TRUE(read.has_value());
    // Reading quickly keeps the module entry's text as it was read, and that text is checked to be
    // non-empty.
    ASSERT_FALSE(read->modules.at("/p/t.py").as_read.empty());
    CachedModule changed{{CachedItemData{"test_new", 9, {}, std::nullopt, {}, false, {}, {}}}, {"other"}};
    FileStamp stamp{17'000'000'002, 641};
    read->update_module_cache("/p/t.py", stamp, changed);
    expected.update_module_cache("/p/t.py", stamp, changed);
    // After update_module_cache both stores must serialize alike, so the changed entry is written
    // from its new items, not from the text it was read from.
    EXPECT_EQ(read->serialize(), expected.serialize());
    EXPECT_NE(read->serialize().find("test_new"), std::string::npos);
    // A copy of the store keeps the text its entries point into.
    TestCache copy = [&] {
        // inner and the string it was parsed from are both gone once the lambda returns, so only
        // the copy can hold that text.
        TestCache inner = *TestCache::parse(expected.serialize());
        return inner;
    }();
    EXPECT_EQ(copy.serialize(), expected.serialize());
}

// The items a run takes from an entry it can write back from its text are moved out, and the
// entry is not served again; an entry without such text gives a copy and stays served.
TEST(ModuleCache, ItemsTakenFromAnEntryReadQuicklyAreMovedAndTheFileIsUnchanged) {
    TestCache made = every_kind_of_value();
    const std::string text = made.serialize();
    auto read = TestCache::read_quickly(std::make_shared<const std::string>(text));
    ASSERT_TRUE(read.has_value());
    const FileStamp stamp{17'000'000'001, 640};
    ASSERT_TRUE(read->serves_module("/p/t.py", stamp));
    // Taking items from a quick-read entry moves them out. The entry stops serving, yet serialize
    // still gives the loaded text byte for byte.
    std::vector<CachedItemData> taken = read->take_served_items("/p/t.py");
    EXPECT_EQ(taken, made.modules.at("/p/t.py").items);
    EXPECT_FALSE(read->serves_module("/p/t.py", stamp));
    EXPECT_FALSE(read->cached_module_items("/p/t.py", stamp).has_value());
    EXPECT_EQ(read->serialize(), text);

    // A store built in code has no such text, so taking copies the items and the entry keeps
    // serving.
    std::vector<CachedItemData> copied = made.take_served_items("/p/t.py");
    EXPECT_EQ(copied, made.modules.at("/p/t.py").items);
    EXPECT_TRUE(made.serves_module("/p/t.py", stamp));
    EXPECT_EQ(made.serialize(), text);
}

// A loaded cache writes the entries a run took back from the file it was loaded from, which
// another run may have replaced meanwhile; when the file was written in place instead, those
// entries are dropped, to be collected again, and the others are written from their contents.
TEST(ModuleCache, EntriesTakenByARunAreWrittenBackFromTheLoadedFile) {
    enum class Meanwhile { nothing, replaced, written_in_place };
    // Each pass saves the same store, loads it, takes the items of /p/t.py, and then changes the
    // file in one of three ways before saving again.
    for (Meanwhile meanwhile : {Meanwhile::nothing, Meanwhile::replaced, Meanwhile::written_in_place}) {
        TempDir dir;
        TestCache made = every_kind_of_value();
        made.dirty = true;
        made.save(dir.path());
        const fs::path file = TestCache::file_path(dir.path());
        const std::string text = read_file(file);
        TestCache loaded = TestCache::load(dir.path());
        EXPECT_EQ(loaded.take_served_items("/p/t.py"), made.modules.at("/p/t.py").items);
        if (meanwhile == Meanwhile::replaced) {
            // rename puts a different file at the path and leaves the loaded file's bytes
            // untouched, whereas truncating writes over the very file that was loaded.
            write_file(dir.path() / "other.json", "{}");
            fs::rename(dir.path() / "other.json", file);
        } else if (meanwhile == Meanwhile::written_in_place) {
            std::ofstream(file, std::ios::trunc) << "{}";
        }
        loaded.dirty = true;
        loaded.save(dir.path());
        TestCache expected = every_kind_of_value();
        // Only after an in-place write is the taken entry missing from the result; otherwise the
        // file matches the original store exactly.
        if (meanwhile == Meanwhile::written_in_place) expected.modules.erase("/p/t.py");
        EXPECT_EQ(read_file(file), expected.serialize()) << static_cast<int>(meanwhile);
    }
}

TEST(CacheFile, SaveWritesOnlyWhenDirtyAndSurvivesAnUnwritableRoot) {
    TempDir dir;
    TestCache cache;
    // A clean store writes nothing.
    cache.save(dir.path());
    EXPECT_FALSE(fs::exists(TestCache::file_path(dir.path())));
    cache.dirty = true;
    // Saving creates the missing directories on the way to the root.
    cache.save(dir.path() / "missing" / "deeper");
    EXPECT_TRUE(fs::exists(TestCache::file_path(dir.path() / "missing" / "deeper")));
    write_file(dir.path() / "a_file", "x");
    cache.dirty = true;
    cache.save(dir.path() / "a_file");  // cannot create a directory under a file: ignored
}

TEST(TimingCache, EstimatesFromKnownDurationsWithFallback) {
    TestCache cache;
    auto a = item("m.py", "a"), b = item("m.py", "b"), c = item("m.py", "c"), d = item("m.py", "d");
    std::vector<SharedItem> four{a, b, c, d};
    cache.timings[a->id.str()] = CacheEntry{100, 0, 0, {}};
    // With one of the four durations known, the result is the fallback 400 when the flag is true,
    // and nullopt when it is false.
    EXPECT_EQ(cache.estimated_duration(four, true, 400), 400.0);
    EXPECT_EQ(cache.estimated_duration(four, false, 400), std::nullopt);
    cache.timings[b->id.str()] = CacheEntry{50, 0, 0, {}};
    cache.timings[a->id.str()] = CacheEntry{70, 0, 0, {}};
    // With two of four known, the result is their sum, 70 + 50 = 120, with a's new duration
    // replacing its first one.
    EXPECT_EQ(cache.estimated_duration(four, true, 400), 120.0);
    // No items give no estimate, even with a fallback.
    EXPECT_EQ(cache.estimated_duration({}, true, 400), std::nullopt);
    TestCache none;
    EXPECT_EQ(none.estimated_duration(four, true, 12.7), 12.0);  // truncated to whole milliseconds
    // A negative fallback clamps to 0.
    EXPECT_EQ(none.estimated_duration(four, true, -5), 0.0);
}

TEST(TimingCache, SuggestsTimeouts) {
    TestCache cache;
    auto a = item("m.py", "a");
    // A test with no stored timing gets no suggestion.
    EXPECT_EQ(cache.suggested_timeout_secs(*a, 3), std::nullopt);
    cache.timings[a->id.str()] = CacheEntry{10, 0, 0, {}};
    // 10ms times 3 is 30ms, raised to at least one second; 2500ms times 3 is 7500ms, rounded up to
    // 8.
    EXPECT_EQ(cache.suggested_timeout_secs(*a, 3), 1u);
    cache.timings[a->id.str()] = CacheEntry{2500, 0, 0, {}};
    EXPECT_EQ(cache.suggested_timeout_secs(*a, 3), 8u);
    // A negative factor still gives one second, and a huge one saturates at the uint64 maximum.
    EXPECT_EQ(cache.suggested_timeout_secs(*a, -1), 1u);
    EXPECT_EQ(cache.suggested_timeout_secs(*a, 1e300), std::numeric_limits<std::uint64_t>::max());
}

TEST(TimingCache, SortsGroupsByKnownSumThenItemCount) {
    TestCache cache;
    auto g = [](std::string path, std::size_t n) {
        ModuleGroup group{path, {}};
        for (std::size_t i = 0; i < n; ++i) group.items.push_back(item(path, "t" + std::to_string(i)));
        return group;
    };
    // Groups with known durations come first, largest sum first, with five.py ahead of
    // also_five.py as in the input. Groups with no known duration follow by item count, 10 before
    // 2.
    std::vector<ModuleGroup> groups{g("five.py", 1), g("unknown_small.py", 2), g("nine.py", 1), g("unknown_big.py", 10),
                                    g("also_five.py", 1)};
    cache.timings["five.py::t0"] = CacheEntry{5, 0, 0, {}};
    cache.timings["nine.py::t0"] = CacheEntry{9, 0, 0, {}};
    cache.timings["also_five.py::t0"] = CacheEntry{5, 0, 0, {}};
    std::vector<std::string> order;
    for (const auto& group : cache.sort_groups(groups)) order.push_back(group.path);
    EXPECT_EQ(order,
              (std::vector<std::string>{"nine.py", "five.py", "also_five.py", "unknown_big.py", "unknown_small.py"}));
}

TEST(TimingCache, AgesOutEntriesThatStopRunning) {
    TestCache cache;
    std::vector<TestTiming> first{timing("m.py::gone", 1), timing("m.py::stays", 2)};
    // With max age 3, an entry missing from a run ages by one and survives at age 3, then the
    // fourth missing run drops it. An entry present in a run takes the new duration and age 0.
    cache.merge_timings(first, 3);
    std::vector<TestTiming> later{timing("m.py::stays", 4)};
    for (int run = 1; run <= 3; ++run) {
        cache.merge_timings(later, 3);
        ASSERT_TRUE(cache.timings.contains("m.py::gone")) << run;
        EXPECT_EQ(cache.timings.at("m.py::gone").age, static_cast<std::uint32_t>(run));
    }
    cache.merge_timings(later, 3);
    EXPECT_FALSE(cache.timings.contains("m.py::gone"));
    EXPECT_EQ(cache.timings.at("m.py::stays").duration_ms, 4.0);
    EXPECT_EQ(cache.timings.at("m.py::stays").age, 0u);
}

TEST(TimingCache, FailuresOfExistingModulesOutliveNarrowedRuns) {
    TempDir dir;
    fs::path module = dir.path() / "test_a.py";
    // The module is a real file, so the failure recorded under its path refers to a file that
    // exists.
    write_file(module, "");
    const std::string failing = module.string() + "::test_fails";
    const std::string passing = module.string() + "::test_passes";
    TestCache cache;
    std::vector<TestTiming> full{timing(failing, 1, OutcomeKind::failed), timing(passing, 1),
                                 timing("gone.py::test_fails", 1, OutcomeKind::failed)};
    cache.merge_timings(full, 2);
    cache.record_timing_outcomes(full);

    // A run of other tests neither invalidates nor ages out a failure whose module still exists.
    std::vector<SharedItem> other{item("b.py", "test_b")};
    // invalidate with only b.py's item leaves the failure of test_a.py in place.
    cache.invalidate(other);
    // Five empty runs and one of b.py exceed max age 2. The passing entry and the failure of
    // gone.py, which has no file, age out, while the failure of test_a.py stays.
    for (int run = 0; run < 5; ++run) cache.merge_timings({}, 2);
    cache.merge_timings(std::vector<TestTiming>{timing("b.py::test_b", 1)}, 2);
    EXPECT_EQ(cache.last_failed_ids(), (std::unordered_set<std::string>{failing}));
    EXPECT_FALSE(cache.timings.contains(passing));  // a pass ages out as before
}

TEST(TimingCache, NothingChangedMeansNotDirty) {
    TestCache cache;
    cache.timings["m.py::a"] = CacheEntry{1, 0, 0, {}};
    cache.merge_timings({}, 50);
    cache.record_timing_outcomes({});
    // Merging nothing, recording nothing and invalidating modules when none are stored change
    // nothing, so the store stays clean.
    cache.invalidate_modules();
    EXPECT_FALSE(cache.dirty);
    auto a = item("m.py", "a");
    std::vector<SharedItem> items{a};
    // invalidate with a list holding a keeps a's entry, so nothing changes; with an empty list
    // every timing is dropped and the store turns dirty.
    cache.invalidate(items);
    EXPECT_FALSE(cache.dirty);
    cache.invalidate({});
    EXPECT_TRUE(cache.dirty);
    EXPECT_TRUE(cache.timings.empty());
}

TEST(OutcomeCache, FlakyCountsAndLastFailures) {
    TestCache cache;
    // failed, error and timeout count as last failures; flaky raises flaky_count; passed and
    // unknown do neither.
    std::vector<TestTiming> run{timing("m::f", 1, OutcomeKind::failed),  timing("m::e", 1, OutcomeKind::error),
                                timing("m::t", 1, OutcomeKind::timeout), timing("m::k", 1, OutcomeKind::flaky),
                                timing("m::p", 1, OutcomeKind::passed),  timing("m::u", 1, OutcomeKind::unknown)};
    cache.merge_timings(run, 50);
    // dirty is cleared so the check below sees only what record_timing_outcomes sets.
    cache.dirty = false;
    cache.record_timing_outcomes(run);
    EXPECT_TRUE(cache.dirty);
    EXPECT_EQ(cache.timings.at("m::k").flaky_count, 1u);
    EXPECT_EQ(cache.last_failed_ids(), (std::unordered_set<std::string>{"m::f", "m::e", "m::t"}));
    // flaky_count saturates at the uint32 maximum instead of wrapping to 0.
    cache.timings.at("m::k").flaky_count = std::numeric_limits<std::uint32_t>::max();
    cache.record_timing_outcomes(run);
    EXPECT_EQ(cache.timings.at("m::k").flaky_count, std::numeric_limits<std::uint32_t>::max());
}

TEST(ModuleCache, ServesItemsOnlyForTheStoredStamp) {
    TempDir dir;
    fs::path module = dir.path() / "test_m.py";
    write_file(module, "");
    TestCache cache;
    bridge::CollectedItem collected{"test_a", 3, {}, std::nullopt, {}, false, {}, {}};
    CachedModule stored{{collected}, {"local"}};
    // FileStamp holds nanoseconds and size: 100'000'000'001 is 100 s plus 1 ns, with a size of 40.
    FileStamp stamp{100'000'000'001, 40};
    // update_module_cache stores the items with their stamp and marks the store dirty.
    cache.update_module_cache(module.string(), stamp, stored);
    EXPECT_TRUE(cache.dirty);
    EXPECT_EQ(cache.cached_module_items(module.string(), stamp), stored);
    // The same second with another nanosecond, or the same time with another size, is another file.
    EXPECT_EQ(cache.cached_module_items(module.string(), FileStamp{100'000'000'002, 40}), std::nullopt);
    EXPECT_EQ(cache.cached_module_items(module.string(), FileStamp{100'000'000'001, 41}), std::nullopt);

    // The stamp and the fixture names survive a round trip through the file.
    auto reread = TestCache::parse(cache.serialize());
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->cached_module_items(module.string(), stamp), stored);

    cache.dirty = false;
    // invalidate_modules drops entries whose file is gone. While the file exists it changes
    // nothing and dirty stays false.
    cache.invalidate_modules();
    EXPECT_FALSE(cache.dirty);
    fs::remove(module);
    cache.invalidate_modules();
    EXPECT_TRUE(cache.dirty);
    EXPECT_TRUE(cache.modules.empty());
}

TEST(ModuleCache, EntriesOfOlderFilesLoadButAreNeverServed) {
    // Written before stamps: whole seconds only, no fixture names.
    auto cache = TestCache::parse(
        R"({"version": 1, "timings": {}, "modules": {"/p/test_m.py": {"mtime_secs": 100, "items": []}}})");
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->modules.contains("/p/test_m.py"));
    // The stored 100 seconds equal 100'000'000'000 ns, yet an entry without a stamp is never
    // served.
    EXPECT_EQ(cache->cached_module_items("/p/test_m.py", FileStamp{100'000'000'000, 0}), std::nullopt);
}

TEST(ModuleCache, RecentlyModifiedFilesAreNotSettled) {
    FileStamp stamp{10'000'000'000, 1};
    // The stamp is at 10 s: at 10.5 s the file is still too recent, and at 12 s it is settled.
    EXPECT_FALSE(stamp.settled(10'500'000'000));
    EXPECT_FALSE(stamp.settled(9'000'000'000));  // a modification time in the future
    EXPECT_TRUE(stamp.settled(12'000'000'000));
}

}  // namespace
}  // namespace velmora::cache
