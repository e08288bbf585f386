#include <benchmark/benchmark.h>

#include <string>

#include "discovery/python_ast/tokenizer.h"
#include "query/highlight.h"

namespace {

// A test module of a few hundred functions with decorators, strings, f-strings, numbers,
// comments and a match statement each.
std::string make_source() {
    std::string source = "import velmora\n\n";
    for (int i = 0; i < 400; ++i) {
        std::string n = std::to_string(i);
        source +=
            "@velmora.mark.slow\n"
            "async def test_case_" +
            n + "(value: int = " + n +
            ") -> None:\n"
            "    \"\"\"Checks case " +
            n +
            ".\"\"\"\n"
            "    result = await compute(f\"{value!r:>{8}}\", b'raw', 0x1f, 1.5j)  # a comment\n"
            "    match result:\n"
            "        case {\"ok\": True}:\n"
            "            pass\n"
            "    assert result is not None, 'no result'\n\n";
    }
    return source;
}

// Anchor: tokenizing the same text, the part of highlighting that cannot be avoided.
void BM_anchor_tokenize(benchmark::State& state) {
    std::string source = make_source();
    for (auto _ : state) benchmark::DoNotOptimize(velmora::discovery::python_ast::tokenize(source));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_anchor_tokenize)->Name("highlight/anchor:tokenize");

void BM_highlight_python(benchmark::State& state) {
    std::string source = make_source();
    for (auto _ : state) benchmark::DoNotOptimize(velmora::query::highlight_python(source, true));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_highlight_python)->Name("highlight/python");

}  // namespace
