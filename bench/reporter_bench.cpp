/*
 * Benchmarks the reporters on 10,000 passing results written to /dev/null. It covers the plain CI
 * reporter alone, the composite reporter built by make_reporter, and an anchor that writes the
 * same number of characters with raw fwrite calls. The items are built once and shared.
 * ci_output_size runs one real CI report into memory, so the anchor writes exactly as many bytes.
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reporter/ci.h"
#include "reporter/composite.h"

namespace {

constexpr int kResults = 10000;

std::vector<velmora::TestItem> make_items() {
    std::vector<velmora::TestItem> items;
    items.reserve(kResults);
    for (int i = 0; i < kResults; ++i) {
        items.push_back(velmora::TestItem::make("tests/unit/test_module_" + std::to_string(i / 50) + ".py",
                                                "test_case_" + std::to_string(i), std::nullopt));
    }
    return items;
}

const std::vector<velmora::TestItem>& items() {
    // Built on first call. Each benchmark calls items() before its loop so that building them is
    // not timed.
    static const std::vector<velmora::TestItem> all = make_items();
    return all;
}

velmora::reporter::ReporterOpts opts() {
    velmora::reporter::ReporterOpts o;
    o.total = kResults;
    o.function_count = kResults;
    return o;
}

// One plain-reporter run over 10,000 passing results: progress, then the closing sections.
void run_ci(std::FILE* out) {
    velmora::reporter::CiReporter reporter(opts(), out);
    // The stats are recorded alongside the reporter and handed to finish for the closing sections.
    velmora::reporter::RunStats stats;
    const velmora::TestOutcome passed = velmora::outcome::Passed{};
    for (const auto& item : items()) {
        stats.record(item, passed);
        reporter.test_completed(item, passed, nullptr, 1.0);
    }
    benchmark::DoNotOptimize(reporter.finish({}, false, stats));
}

// How many characters one run writes.
std::size_t ci_output_size() {
    char* buffer = nullptr;
    size_t size = 0;
    // open_memstream grows its buffer as the run writes. After fclose, size holds the number of
    // bytes written.
    FILE* memory = open_memstream(&buffer, &size);
    run_ci(memory);
    fclose(memory);
    // Only the length is kept; the buffer itself is released.
    free(buffer);
    return size;
}

std::FILE* dev_null() {
    // Opened once and shared by every benchmark in the file.
    static std::FILE* file = std::fopen("/dev/null", "w");
    return file;
}

}  // namespace

// Anchor: the same number of characters, one fwrite per result and one for the rest.
static void BM_anchor_fwrite_chars(benchmark::State& state) {
    const std::size_t total = ci_output_size();
    // One "." per result accounts for kResults characters, and the rest is '=' filler. For
    // example, a run writing 10,500 bytes leaves 500.
    const std::string rest(total - kResults, '=');
    for (auto _ : state) {
        for (int i = 0; i < kResults; ++i) std::fwrite(".", 1, 1, dev_null());
        std::fwrite(rest.data(), 1, rest.size(), dev_null());
        // The flush pushes the stdio buffer out within each iteration, so the writes are not
        // deferred past the timing.
        std::fflush(dev_null());
    }
}
BENCHMARK(BM_anchor_fwrite_chars)->Name("reporter/anchor:fwrite_chars");

static void BM_ci_10k_passed(benchmark::State& state) {
    items();
    for (auto _ : state) run_ci(dev_null());
}
BENCHMARK(BM_ci_10k_passed)->Name("reporter/ci_10k_passed");

// The whole path a run takes: the composite counts and times each result, then fans out.
static void BM_composite_10k_passed(benchmark::State& state) {
    items();
    const velmora::TestOutcome passed = velmora::outcome::Passed{};
    for (auto _ : state) {
        // The reporter is built inside the loop, so its construction is timed along with the
        // 10,000 results.
        auto reporter = velmora::reporter::make_reporter(opts(), false, {}, dev_null());
        for (const auto& item : items()) {
            // Unlike the CI benchmark, each test is also reported as started, as a run does.
            reporter->test_started(item);
            reporter->test_completed(item, passed, nullptr, 1.0);
        }
        benchmark::DoNotOptimize(reporter->finish({}, false, {}));
    }
}
BENCHMARK(BM_composite_10k_passed)->Name("reporter/composite_10k_passed");
