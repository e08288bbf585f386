// The prescan of the generated 250-file suite (bench/run.py generates it and passes its path in
// VELMORA_BENCH_SUITE): one thread against the pool, anchored on reading the same files.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "discovery/prescan.h"

namespace {

std::vector<std::filesystem::path> suite_files() {
    std::vector<std::filesystem::path> files;
    // Without VELMORA_BENCH_SUITE the list stays empty, and each benchmark then skips itself.
    const char* root = std::getenv("VELMORA_BENCH_SUITE");
    if (!root) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // The directory is walked recursively, and only files whose names start with "test_" are
        // kept.
        if (entry.path().filename().string().starts_with("test_")) files.push_back(entry.path());
    }
    return files;
}

void BM_read_files(benchmark::State& state) {
    auto files = suite_files();
    // SkipWithError returns void, so returning its result leaves the benchmark before the timed
    // loop starts.
    if (files.empty()) return state.SkipWithError("VELMORA_BENCH_SUITE is not set");
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            // Each file is read whole in binary mode. Summing the sizes gives DoNotOptimize a
            // value that depends on every read.
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            bytes += text.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_read_files)->Name("prescan/anchor:read_250_files")->Unit(benchmark::kMillisecond);

void BM_prescan_single_thread(benchmark::State& state) {
    auto files = suite_files();
    if (files.empty()) return state.SkipWithError("VELMORA_BENCH_SUITE is not set");
    for (auto _ : state) {
        std::size_t tests = 0;
        for (const auto& file : files) {
            auto outcome = velmora::discovery::prescan_with_ast(file, false);
            // Only the PrescanResult alternative of the returned variant adds to the count. Any
            // other outcome is passed over.
            if (auto* result = std::get_if<velmora::discovery::PrescanResult>(&outcome)) tests += result->test_count;
        }
        benchmark::DoNotOptimize(tests);
    }
}
BENCHMARK(BM_prescan_single_thread)->Name("prescan/250_files_single_thread")->Unit(benchmark::kMillisecond);

void BM_prescan_pooled(benchmark::State& state) {
    auto files = suite_files();
    if (files.empty()) return state.SkipWithError("VELMORA_BENCH_SUITE is not set");
    // The whole list goes to prescan_files in one call, unlike the per-file loop of the
    // single-thread benchmark.
    for (auto _ : state) benchmark::DoNotOptimize(velmora::discovery::prescan_files(files));
}
// Real time is used because the work runs on other threads, so the calling thread's CPU time alone
// would understate it.
BENCHMARK(BM_prescan_pooled)->Name("prescan/250_files_pooled")->Unit(benchmark::kMillisecond)->UseRealTime();

// Every .py file of the standard library: the prescan keeps only the per-test records, so the
// peak resident size stays small however many files there are.
void BM_prescan_stdlib(benchmark::State& state) {
    const char* root = std::getenv("VELMORA_BENCH_STDLIB");
    if (!root) return state.SkipWithError("VELMORA_BENCH_STDLIB is not set");
    std::vector<std::filesystem::path> files;
    // skip_permission_denied lets the walk pass over unreadable directories instead of throwing.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied)) {
        // Every .py file is kept here, not only those named test_*.
        if (entry.path().extension() == ".py") files.push_back(entry.path());
    }
    for (auto _ : state) benchmark::DoNotOptimize(velmora::discovery::prescan_files(files));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes. It is the peak of
    // the whole process, so earlier benchmarks count too.
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["files"] = static_cast<double>(files.size());
}
// A fixed three iterations bound how long this run over the whole standard library takes.
BENCHMARK(BM_prescan_stdlib)
    ->Name("prescan/stdlib_pooled")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
