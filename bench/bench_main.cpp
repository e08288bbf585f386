// Google Benchmark entry; the benchmarks themselves live in the other files of bench/.
#include <benchmark/benchmark.h>

#include "bridge/py.h"

int main(int argc, char** argv) {
    Py_InitializeEx(0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Py_FinalizeEx();
    return 0;
}
