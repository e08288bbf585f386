/*
 * Compares building a node id with NodeId::make against concatenating the same parts, path "::"
 * name "[" params "]", into a std::string.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "types/node_id.h"

// Anchor: the obvious way to build the same text.
static void BM_anchor_string_concat(benchmark::State& state) {
    for (auto _ : state) {
        // Produces "tests/unit/test_module.py::test_something_long[1-2-3]".
        std::string s = std::string("tests/unit/test_module.py") + "::" + "test_something_long" + "[" + "1-2-3" + "]";
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_anchor_string_concat)->Name("node_id/anchor:string_concat");

static void BM_node_id_make(benchmark::State& state) {
    for (auto _ : state) {
        auto id = velmora::NodeId::make("tests/unit/test_module.py", "test_something_long", "1-2-3");
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(BM_node_id_make)->Name("node_id/make");
