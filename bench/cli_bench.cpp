#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/cli.h"

namespace {

const char* const kLine =
    "velmora tests/unit tests/test_api.py::test_login -x -n auto --tb line --color never "
    "--strict --durations 10 -vv --json report.json";

// Anchor: splitting the same command line into words.
void BM_anchor_split_words(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::string> words;
        std::istringstream in(kLine);
        for (std::string w; in >> w;) words.push_back(w);
        benchmark::DoNotOptimize(words);
    }
}
BENCHMARK(BM_anchor_split_words)->Name("cli/anchor:split_words");

// Resolving it: builds the parser, parses (with the default-subcommand retry, since no
// subcommand is typed) and partitions the positionals.
void BM_cli_resolve(benchmark::State& state) {
    std::vector<std::string> words;
    std::istringstream in(kLine);
    for (std::string w; in >> w;) words.push_back(w);
    for (auto _ : state) {
        auto resolved = velmora::config::cli::resolve(words);
        if (!resolved) state.SkipWithError("did not resolve");
        benchmark::DoNotOptimize(resolved);
    }
}
BENCHMARK(BM_cli_resolve)->Name("cli/resolve");

}  // namespace

namespace {

// Building the CLI11 parser from the definition, which every parse does.
void BM_cli_build_app(benchmark::State& state) {
    const velmora::config::cli::CommandSpec spec = velmora::config::cli::command_definition();
    for (auto _ : state) {
        auto app = velmora::config::cli::build_app(spec);
        benchmark::DoNotOptimize(app);
    }
}
BENCHMARK(BM_cli_build_app)->Name("cli/build_app");

}  // namespace
