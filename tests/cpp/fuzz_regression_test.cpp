// Replays every input the fuzzers were seeded with or ever failed on through the same checks the
// fuzz programs make (fuzz/targets.h): a finding aborts, so a regression fails this test loudly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "fuzz/targets.h"

namespace velmora::fuzz {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(FuzzRegressions, EverySeedAndFoundInputPassesItsTarget) {
    const std::map<std::string, std::function<void(std::string_view)>> targets = {
        {"python_source", [](std::string_view data) { python_source(data, true); }},
        {"query", query},
        {"pyproject", pyproject},
        {"cache_file", cache_file},
        {"worker_line", worker_line},
    };
    const fs::path root(VELMORA_SOURCE_DIR);
    std::size_t replayed = 0;
    for (const auto& [name, target] : targets) {
        for (const fs::path dir : {root / "fuzz" / "seeds" / name, root / "tests" / "fuzz_regressions" / name}) {
            if (!fs::is_directory(dir)) continue;
            for (const auto& entry : fs::directory_iterator(dir)) {
                SCOPED_TRACE(entry.path().string());
                target(read_file(entry.path()));
                ++replayed;
            }
        }
    }
    EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace velmora::fuzz
