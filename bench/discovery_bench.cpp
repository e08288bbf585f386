/*
 * Benchmarks file discovery over a temporary project tree in three ways. The anchor is a raw
 * recursive directory iteration. The second is the walk with the default directory names to skip,
 * and the third is collect_files over the whole tree. BenchTree creates the tree on the first call
 * to tree() and removes it at process exit, so every benchmark sees the same files and creating
 * the tree is never timed.
 */
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "discovery/file_discovery.h"
#include "discovery/walk.h"

namespace {

namespace fs = std::filesystem;

// A project-like tree, made once: 40 packages of 3 subpackages with 20 files each (about 3,000
// files), a few .gitignore files, a build directory and a cache directory per package.
class BenchTree {
public:
    BenchTree() {
        std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX with a unique name and creates the directory.
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(root_ / ".git");
        // Under gitignore rules these lines ignore .pyc and .log files and the top-level generated
        // directory. The negation then re-includes keep.log.
        write(".gitignore", "*.pyc\n/generated/\n*.log\n!keep.log\n");
        for (int p = 0; p < 40; ++p) {
            std::string pkg = "pkg" + std::to_string(p);
            // Every eighth package (pkg0, pkg8, pkg16, pkg24, pkg32) gets its own .gitignore,
            // which excludes scratch files except scratch_keep.py.
            if (p % 8 == 0) write(pkg + "/.gitignore", "scratch_*\n!scratch_keep.py\n");
            write(pkg + "/build/out.py");
            write(pkg + "/__pycache__/m.cpython-313.pyc");
            // Each subpackage holds 20 files: a conftest, 6 test modules, 6 plain modules, 3 .pyc
            // files, a scratch file, two logs and a README.
            for (int s = 0; s < 3; ++s) {
                std::string sub = pkg + "/sub" + std::to_string(s) + "/";
                write(sub + "conftest.py");
                for (int f = 0; f < 6; ++f) write(sub + "test_mod" + std::to_string(f) + ".py");
                for (int f = 0; f < 6; ++f) write(sub + "mod" + std::to_string(f) + ".py");
                for (int f = 0; f < 3; ++f) write(sub + "mod" + std::to_string(f) + ".pyc");
                write(sub + "scratch_" + std::to_string(s) + ".py");
                write(sub + "run.log");
                write(sub + "keep.log");
                write(sub + "README.md");
            }
        }
        // These fifty test files sit under generated/, which the root .gitignore excludes.
        for (int g = 0; g < 50; ++g) write("generated/test_gen" + std::to_string(g) + ".py");
    }
    ~BenchTree() {
        std::error_code ec;
        // The error_code overload reports failures through ec instead of throwing out of the
        // destructor.
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

private:
    void write(const std::string& rel, const std::string& content = "") {
        fs::path path = root_ / rel;
        fs::create_directories(path.parent_path());
        // The temporary ofstream closes at the end of the statement. The default empty content
        // yields an empty file.
        std::ofstream(path) << content;
    }
    fs::path root_;
};

const BenchTree& tree() {
    // Function-local static: constructed on the first call and destroyed at program exit, after
    // every benchmark has run.
    static BenchTree instance;
    return instance;
}

// Anchor: the standard library's recursive iterator over the same tree, no ignore rules.
void BM_anchor_fs_recursive_iterator(benchmark::State& state) {
    const fs::path& root = tree().root();
    for (auto _ : state) {
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // Only regular files are counted. Directories are visited but not counted.
            if (entry.is_regular_file()) ++files;
        }
        benchmark::DoNotOptimize(files);
    }
}
BENCHMARK(BM_anchor_fs_recursive_iterator)->Name("discovery/anchor:fs_recursive_iterator");

void BM_walk(benchmark::State& state) {
    std::string root = tree().root().string();
    velmora::discovery::WalkOptions options;
    // Skips the directory names in a default-constructed DiscoveryInput's norecursedirs.
    options.skip_dir_names = velmora::discovery::DiscoveryInput{}.norecursedirs;
    for (auto _ : state) {
        std::size_t files = 0;
        velmora::discovery::walk(root, options, [&](const velmora::discovery::WalkEntry& entry) {
            if (entry.kind == velmora::discovery::EntryKind::File) ++files;
        });
        benchmark::DoNotOptimize(files);
    }
}
BENCHMARK(BM_walk)->Name("discovery/walk");

void BM_collect_files(benchmark::State& state) {
    velmora::discovery::DiscoveryInput input;
    input.rootdir = tree().root();
    input.roots = {tree().root()};
    for (auto _ : state) {
        auto collected = velmora::discovery::collect_files(input);
        benchmark::DoNotOptimize(collected);
    }
}
BENCHMARK(BM_collect_files)->Name("discovery/collect_files");

}  // namespace
