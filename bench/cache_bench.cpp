/*
 * Benchmarks reading and writing the test cache of a generated suite of 5,600 timed tests, each
 * measured against copying the cache file's text once. generated_suite_cache builds the in-memory
 * cache. generated_suite_text serializes it once and shares that text. The read, write and
 * round-trip benchmarks then time parse and serialize on this fixed input.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "cache/test_cache.h"

namespace {

using velmora::cache::CachedItemData;
using velmora::cache::CacheEntry;
using velmora::cache::FileStamp;
using velmora::cache::ModuleCacheEntry;
using velmora::cache::TestCache;

// The cache of a warm run of the generated suite: 200 modules of 28 tests, every test timed and
// every module's items stored.
TestCache generated_suite_cache() {
    TestCache cache;
    for (int m = 0; m < 200; ++m) {
        std::string path =
            "/home/dev/project/tests/pkg_" + std::to_string(m / 20) + "/test_module_" + std::to_string(m) + ".py";
        ModuleCacheEntry module;
        for (int t = 0; t < 28; ++t) {
            CachedItemData item;
            // Every seventh test (t = 0, 7, 14, 21) is a class method, named like
            // "TestGroup::test_method_7". The others are plain functions.
            item.fn_name =
                t % 7 == 0 ? "TestGroup::test_method_" + std::to_string(t) : "test_function_" + std::to_string(t);
            item.lineno = static_cast<std::uint64_t>(10 + 6 * t);
            item.markers = t % 3 == 0 ? std::vector<std::string>{"slow"} : std::vector<std::string>{};
            // Every fourth test is parametrized. With t = 8, for example, its id becomes
            // "...::test_function_8[8]".
            if (t % 4 == 0) {
                item.param_id = std::to_string(t);
                item.param_values = {{"n", std::to_string(t)}};
            }
            item.fixture_names = {"numbers", "settings"};
            item.fixref_names = {"numbers"};
            module.items.push_back(item);
            // The timing key is the node id: the path, "::", the function name and, when the test
            // is parametrized, its id in brackets. This matches the item stored in the module.
            std::string id = path + "::" + item.fn_name + (item.param_id ? "[" + *item.param_id + "]" : "");
            // Durations grow with the index, from 0.0123 s for t = 0 up to 0.3444 s for t = 27.
            cache.timings[id] = CacheEntry{0.0123 * (t + 1), 0, 0, velmora::OutcomeKind::passed};
        }
        // Each module gets a distinct stamp by adding its index to a nanosecond-sized base.
        // mtime_secs is then derived from that stamp, so the two fields agree.
        module.stamp = FileStamp{1'700'000'000'123'456'789ULL + static_cast<std::uint64_t>(m), 1234};
        module.mtime_secs = module.stamp->mtime_secs();
        module.fixture_names = {"local"};
        cache.modules[path] = std::move(module);
    }
    return cache;
}

const std::string& generated_suite_text() {
    // Built on first use and then shared, so building the text is never part of a timed loop.
    static const std::string text = generated_suite_cache().serialize();
    return text;
}

// Anchor: one pass over the file's bytes, the least any reader must do.
void BM_anchor_copy(benchmark::State& state) {
    const std::string& text = generated_suite_text();
    for (auto _ : state) {
        std::string copy = text;
        benchmark::DoNotOptimize(copy);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_anchor_copy)->Name("cache/anchor:copy_file_text")->Unit(benchmark::kMillisecond);

void BM_parse(benchmark::State& state) {
    const std::string& text = generated_suite_text();
    for (auto _ : state) {
        auto cache = TestCache::parse(text);
        benchmark::DoNotOptimize(cache);
    }
}
BENCHMARK(BM_parse)->Name("cache/read_5600_tests")->Unit(benchmark::kMillisecond);

void BM_serialize(benchmark::State& state) {
    // The cache is built before the loop, so only serialize is timed.
    TestCache cache = generated_suite_cache();
    for (auto _ : state) {
        std::string text = cache.serialize();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_serialize)->Name("cache/write_5600_tests")->Unit(benchmark::kMillisecond);

// What a warm run pays for its cache: reading it at the start and writing it at the end (target: 5 ms).
void BM_read_and_write(benchmark::State& state) {
    const std::string& text = generated_suite_text();
    for (auto _ : state) {
        // Each iteration parses and writes back the same data, as a warm run does at its start and
        // its end.
        auto cache = TestCache::parse(text);
        std::string written = cache->serialize();
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(BM_read_and_write)->Name("cache/read_and_write_5600_tests")->Unit(benchmark::kMillisecond);

}  // namespace
