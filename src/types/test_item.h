// One collected test: a function, or one case of a parametrized function.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/node_id.h"

namespace velmora {

// The module file a test was collected from. The items of one module share one path, so a suite
// of thousands of tests holds each file's path once, and comparing two items' modules is usually a
// pointer comparison.
class ModulePath {
public:
    ModulePath() : path_(empty_path()) {}
    ModulePath(std::filesystem::path path) : path_(std::make_shared<const std::filesystem::path>(std::move(path))) {}
    ModulePath(std::string path) : ModulePath(std::filesystem::path(std::move(path))) {}
    ModulePath(const char* path) : ModulePath(std::filesystem::path(path)) {}

    const std::filesystem::path& get() const noexcept { return *path_; }
    operator const std::filesystem::path&() const noexcept { return *path_; }
    const std::string& native() const noexcept { return path_->native(); }
    std::string string() const { return path_->string(); }

    friend bool operator==(const ModulePath& a, const ModulePath& b) noexcept {
        return a.path_ == b.path_ || *a.path_ == *b.path_;
    }

private:
    static const std::shared_ptr<const std::filesystem::path>& empty_path();
    std::shared_ptr<const std::filesystem::path> path_;
};

struct TestItem {
    ModulePath path;
    std::string fn_name;  // "test_x", or "Class::test_x" for methods
    std::vector<std::string> markers;
    std::vector<std::pair<std::string, std::string>> param_values;  // (name, repr) of this case
    std::vector<std::string> fixture_names;
    std::vector<std::string> fixref_names;
    std::optional<std::string> param_id;
    NodeId id;
    LineNo lineno = 0;
    bool is_async = false;

    // Builds the item and its id from path, function name and parameter id.
    static TestItem make(ModulePath path, std::string fn_name, std::optional<std::string> param_id);
};

// After collection items are immutable and shared; stages pass these handles around, so
// reordering, grouping and filtering never copy an item.
using SharedItem = std::shared_ptr<const TestItem>;

}  // namespace velmora
