#include <benchmark/benchmark.h>

#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "reporter/tty.h"

namespace {

constexpr int kResults = 10000;

const std::vector<velmora::TestItem>& tty_items() {
    static const std::vector<velmora::TestItem> all = [] {
        std::vector<velmora::TestItem> items;
        items.reserve(kResults);
        for (int i = 0; i < kResults; ++i) {
            items.push_back(velmora::TestItem::make("tests/unit/test_module_" + std::to_string(i / 50) + ".py",
                                                    "test_case_" + std::to_string(i), std::nullopt));
        }
        return items;
    }();
    return all;
}

std::FILE* null_stream() {
    static std::FILE* file = std::fopen("/dev/null", "w");
    return file;
}

// A pseudo-terminal whose other side is read (and discarded) by a background thread, so drawing
// never blocks on a full buffer. Lives for the whole benchmark process.
std::FILE* pty_stream() {
    static std::FILE* stream = [] {
        int master = -1;
        int slave = -1;
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 40;
        if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return static_cast<std::FILE*>(nullptr);
        std::thread([master] {
            char buffer[65536];
            while (read(master, buffer, sizeof buffer) > 0) {}
        }).detach();
        return fdopen(slave, "w");
    }();
    return stream;
}

velmora::reporter::ReporterOpts tty_opts() {
    velmora::reporter::ReporterOpts o;
    o.total = kResults;
    o.function_count = kResults;
    o.color = true;
    return o;
}

// One terminal-reporter run over 10,000 passing results: start and completion of each test
// (running message, counter), then the closing sections.
void run_tty(std::FILE* bar_stream) {
    velmora::reporter::TtyReporter reporter(tty_opts(), null_stream(), bar_stream);
    velmora::reporter::RunStats stats;
    const velmora::TestOutcome passed = velmora::outcome::Passed{};
    for (const auto& item : tty_items()) {
        reporter.test_started(item);
        stats.record(item, passed);
        reporter.test_completed(item, passed, nullptr, 1.0);
    }
    benchmark::DoNotOptimize(reporter.finish({}, false, stats));
}

}  // namespace

// Standard error redirected: the bar is not drawn, only its state is kept.
static void BM_tty_10k_hidden(benchmark::State& state) {
    tty_items();
    for (auto _ : state) run_tty(null_stream());
}
BENCHMARK(BM_tty_10k_hidden)->Name("reporter/tty_10k_hidden");

// The bar drawn on a real pseudo-terminal, spinner timer included.
static void BM_tty_10k_pty(benchmark::State& state) {
    tty_items();
    std::FILE* pty = pty_stream();
    if (pty == nullptr) {
        state.SkipWithError("no pseudo-terminal available");
        return;
    }
    for (auto _ : state) run_tty(pty);
}
BENCHMARK(BM_tty_10k_pty)->Name("reporter/tty_10k_pty");
