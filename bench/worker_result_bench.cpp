// Reading a worker's result lines: what the main process pays per test of a parallel run.
#include <benchmark/benchmark.h>

#include <string>

#include "parallel/strict_json.h"
#include "parallel/worker_result.h"

namespace {

// A passing test's line as the worker writes it.
const std::string kPassLine =
    R"({"node_id": "/home/dev/project/tests/test_module_12.py::test_function_3[4-0]", "outcome": "passed", )"
    R"("duration_ms": 0.0421, "protocol_version": 1, "failure_repr": null, "message": "", "file": "", )"
    R"("lineno": 0, "source_line": "", "no_message_lines": [], "left": "", "right": "", "op": "", )"
    R"("strict": false, "frames": [], "field_diffs": []})";

// Anchor: parsing the line into a document, the least any reader of it does.
void BM_anchor_parse_document(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(velmora::parallel::parse_json_strict(kPassLine));
}
BENCHMARK(BM_anchor_parse_document)->Name("worker_result/anchor:strict_json_document");

void BM_read_pass_line(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(velmora::parallel::parse_wire_result(kPassLine));
}
BENCHMARK(BM_read_pass_line)->Name("worker_result/read_pass_line");

void BM_read_pass_line_fully(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(velmora::parallel::read_wire_result_fully(kPassLine));
}
BENCHMARK(BM_read_pass_line_fully)->Name("worker_result/read_pass_line_fully");

}  // namespace
