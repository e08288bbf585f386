// What the report files say about the run besides its results: where the project is (names in
// the reports are relative to it, so they read the same on every machine), when the run started,
// and which shard of a sharded run this is.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::reporter {

struct ShardReport {
    std::size_t index = 1;  // K of "K/N"
    std::size_t count = 1;  // N
    std::size_t selected = 0;  // tests selected before sharding, over all shards
    std::string suite_id;  // equal for the shards of one selection
    std::string plan_id;  // equal for the shards of one partition

    bool operator==(const ShardReport&) const = default;
};

struct ReportContext {
    std::filesystem::path root;
    std::optional<ShardReport> shard;
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
};

// `path` relative to `root` when it lies under it, with "/" separators; otherwise as it is.
std::string project_relative(const std::filesystem::path& path, const std::filesystem::path& root);

// A failure message split into the message itself and the output the test printed, which the
// companion package appends under a "----- captured output -----" line.
struct SplitMessage {
    std::string_view message;
    std::string_view output;  // empty when nothing was captured
};
SplitMessage split_captured_output(std::string_view message);

// The exception type a message starts with ("ValueError" of "ValueError: boom"), or empty.
std::string_view exception_type(std::string_view message);

}  // namespace velmora::reporter
