/*
 * Benchmarks a compiled query expression over 10,000 synthetic test entries, against a
 * hand-written loop that makes the same checks with RE2. make_tests builds the plain structs used
 * by the anchor. make_entries turns the same tests into key/value query entries, so both
 * benchmarks count matches over identical data.
 */
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "query/language.h"

namespace {

using velmora::query::QueryEntry;

constexpr std::size_t kEntries = 10'000;

// A regex over paths: "/" itself cannot appear between the slashes, so it is written \x2F.
constexpr std::string_view kExpression = R"(name(foo) & mark(slow) | source(/tests\x2Funit/))";

struct Test {
    std::string name;
    std::string source;
    std::string mark;
};

// A suite of tests in a few directories, some named foo, some marked slow.
std::vector<Test> make_tests() {
    const char* dirs[] = {"tests/unit", "tests/integration", "tests/e2e", "src/pkg/tests"};
    const char* marks[] = {"", "slow", "db,slow", "network", "db"};
    std::vector<Test> tests;
    for (std::size_t i = 0; i < kEntries; ++i) {
        // Forty consecutive tests share a module number while cycling through the four
        // directories. For example, i = 41 gives "tests/integration/test_module_1.py".
        std::string source = std::string(dirs[i % 4]) + "/test_module_" + std::to_string(i / 40) + ".py";
        // Every seventh test (i = 0, 7, 14, ...) has "foo" in its function name.
        std::string function = (i % 7 == 0 ? "test_foo_" : "test_case_") + std::to_string(i);
        // Marks cycle with i % 5. "db,slow" holds two marks in one comma-joined string, and a
        // substring check finds "slow" in it.
        tests.push_back({source + "::" + function, source, marks[i % 5]});
    }
    return tests;
}

std::vector<QueryEntry> make_entries() {
    std::vector<QueryEntry> entries;
    for (const Test& t : make_tests()) {
        entries.push_back({{"name", t.name}, {"source", t.source}, {"mark", t.mark}, {"async", "false"}});
    }
    return entries;
}

// Anchor: the same checks written out by hand over plain structs.
void BM_anchor_handwritten(benchmark::State& state) {
    std::vector<Test> tests = make_tests();
    RE2 source_re(R"(tests\x2Funit)");
    for (auto _ : state) {
        std::size_t matched = 0;
        for (const Test& t : tests) {
            // && binds tighter than ||, so this mirrors the expression: name and mark together, or
            // the source regex alone.
            bool hit = (t.name.find("foo") != std::string::npos && t.mark.find("slow") != std::string::npos) ||
                RE2::PartialMatch(t.source, source_re);
            matched += hit;
        }
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_anchor_handwritten)->Name("query/anchor:handwritten");

void BM_query_eval(benchmark::State& state) {
    std::vector<QueryEntry> entries = make_entries();
    // The expression is compiled once, outside the loop. A compile error skips the benchmark with
    // the error's message.
    auto expr = velmora::query::compile_query(kExpression, velmora::config::ResourceKind::Tests);
    if (!expr) {
        state.SkipWithError(expr.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        std::size_t matched = 0;
        // Each entry the expression matches adds one to the count.
        for (const QueryEntry& entry : entries) matched += velmora::query::eval(*expr, entry);
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_query_eval)->Name("query/eval");

}  // namespace
