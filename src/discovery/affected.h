// `--affected`: the test files that git changes since a base reference can influence.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "discovery/python_ast/ast.h"
#include "types/collect_error.h"

namespace velmora::discovery {

// Every file must run (the project's pyproject.toml changed).
struct RunEverything {};

using AffectedResult = std::variant<AffectedError, RunEverything, std::vector<std::filesystem::path>>;

AffectedResult filter_affected_test_files(const std::vector<std::filesystem::path>& test_files,
                                          const std::filesystem::path& rootdir, const std::string& base);

// Absolute module names imported by the statement or anything nested in it.
void collect_imports(const python_ast::Stmt& statement, std::set<std::string>& names);

// The test files that import a changed module or one of its parent packages.
std::vector<std::filesystem::path> resolve_affected(const std::vector<std::filesystem::path>& files,
                                                    const std::vector<std::string>& changed_modules);

}  // namespace velmora::discovery
