// The fuzz targets' bodies: each reads one input and checks what must hold for any input. A
// failed check or a crash is a finding. Shared by the libFuzzer programs (fuzz/*_fuzzer.cpp) and
// the regression test that replays every input a fuzzer ever found (tests/fuzz_regressions/).
#pragma once

#include <string_view>

namespace velmora::fuzz {

// The Python tokenizer and parser. With `compare_with_cpython` (the interpreter must be running),
// a text the parser accepts must be one CPython's compile accepts, and the other way round.
void python_source(std::string_view data, bool compare_with_cpython);
// The query language, for every resource.
void query(std::string_view data);
// The pyproject.toml reader.
void pyproject(std::string_view data);
// The cache file reader: what it reads, it writes back and reads again to the same store.
void cache_file(std::string_view data);
// One line from a worker.
void worker_line(std::string_view data);

}  // namespace velmora::fuzz
