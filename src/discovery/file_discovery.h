// File discovery: the configured roots turned into sorted lists of test files, conftest files
// and (for doctests) Python files, without importing anything.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "discovery/glob.h"

namespace velmora::discovery {

// What discovery reads from the effective configuration.
struct DiscoveryInput {
    std::filesystem::path rootdir;  // the project root: ends the upward conftest search
    std::vector<std::filesystem::path> roots;  // where the walks start: files or directories
    std::vector<std::string> python_files = {"test_*.py", "*_test.py"};
    std::vector<std::string> norecursedirs = {".git", "__pycache__", ".venv", "venv",
                                              ".tox", "dist",        "build", "node_modules"};
    bool use_gitignore = true;
};

// std::filesystem::path orders component by component, so a set of paths is sorted that way.
using ConftestSet = std::set<std::filesystem::path>;

struct CollectedFiles {
    std::vector<std::filesystem::path> files;  // sorted, each file once
    std::vector<std::filesystem::path> conftests;  // sorted, no duplicates
};

// Test files and the conftest files next to them; the error of the first invalid python_files
// pattern (nothing is walked then).
std::expected<CollectedFiles, GlobError> collect_files(const DiscoveryInput& input);

// Every *.py file under the roots, sorted.
std::vector<std::filesystem::path> collect_doctest_files(const DiscoveryInput& input);

// The conftests whose directory is an ancestor of at least one module, sorted.
std::vector<std::filesystem::path> conftests_for_modules(std::span<const std::filesystem::path> conftests,
                                                         std::span<const std::filesystem::path> modules);

// The canonical absolute form (links resolved) when that succeeds and is valid UTF-8, else `path`.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// One root: appends its test files to `files` and inserts the conftests it reaches.
void collect_from(const std::filesystem::path& root, const GlobSet& matcher, const DiscoveryInput& input,
                  std::vector<std::filesystem::path>& files, ConftestSet& conftests);

}  // namespace velmora::discovery
