#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <toml++/toml.h>

#include "config/config.h"
#include "config/pyproject.h"

namespace {

// A pyproject.toml of the usual size: project metadata, another tool's table, and a full
// [tool.velmora] table.
constexpr std::string_view kPyproject = R"(
[project]
name = "example"
version = "1.2.3"
requires-python = ">=3.13"
dependencies = ["requests>=2", "attrs", "rich"]

[tool.black]
line-length = 100

[tool.ruff.lint]
select = ["E", "F", "I"]

[tool.velmora]
testpaths = ["tests", "integration"]
python_files = ["test_*.py", "*_test.py", "check_*.py"]
markers = ["slow: long-running tests", "db: needs a database", "flaky"]
timeout = 30
workers = "auto"
schedule = "longest-first"
tb = "line"
maxfail = 5
retries = 1
auto_arrange = 60
plugins = ["velmora_django"]
plugin_settings = { velmora_django = { settings = "app.settings", reuse_db = true } }
)";

}  // namespace

// Anchor: the TOML reader alone on the same text.
static void BM_anchor_toml_parse(benchmark::State& state) {
    for (auto _ : state) {
        toml::table table = toml::parse(kPyproject);
        benchmark::DoNotOptimize(table);
    }
}
BENCHMARK(BM_anchor_toml_parse)->Name("config/anchor:toml_parse");

static void BM_decode_pyproject(benchmark::State& state) {
    for (auto _ : state) {
        auto decoded = velmora::config::decode_pyproject(kPyproject);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_decode_pyproject)->Name("config/decode_pyproject");

// Defaults, reading the file from disk, decoding and laying the table over the defaults.
static void BM_config_load(benchmark::State& state) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    fs::path root(pattern);
    std::ofstream(root / "pyproject.toml") << kPyproject;
    for (auto _ : state) {
        velmora::config::Config config = velmora::config::Config::load(root);
        benchmark::DoNotOptimize(config);
    }
    fs::remove_all(root);
}
BENCHMARK(BM_config_load)->Name("config/load");
