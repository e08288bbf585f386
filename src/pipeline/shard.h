// Sharding: one run's selected tests split into N parts that N machines run, balanced by the
// tests' recorded durations.
//
// Every shard computes the whole partition from the same inputs (the selected tests and the
// durations) and keeps its own part, so the machines never talk to each other. The partition
// therefore depends on nothing that differs between machines: tests are named relative to the
// project root, taken in byte order of their names, and weighed in whole microseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/args.h"

namespace velmora::pipeline {

// Recorded durations in milliseconds by project-relative node id.
using DurationMap = std::unordered_map<std::string, double>;

// What the shards were balanced by: recorded durations, or test counts when none were known.
enum class ShardBasis { Durations, Counts };

struct ShardPlan {
    std::vector<std::size_t> shard_of;  // per test, in the order given, 0-based
    std::vector<std::uint64_t> loads;  // per shard: microseconds (Durations) or tests (Counts)
    std::vector<std::size_t> sizes;  // per shard: number of tests
    ShardBasis basis = ShardBasis::Counts;
    std::string suite_id;  // the same for every shard of the same selection
    std::string plan_id;  // the same for every shard that computed the same partition

    std::uint64_t total() const;
    // The slowest shard's load over the ideal (total / N); 1 when there is nothing to run.
    double balance() const;
};

// `id` without the project root and its separator when it starts with them, so that the same test
// has the same name on every machine.
std::string_view relative_id(std::string_view id, const std::filesystem::path& root);

// Splits `ids` (project-relative node ids, each once) into `count` shards.
//
// The tests are taken in byte order of their names, which keeps each module's tests together,
// and the sequence is cut into `count` consecutive parts of nearly equal weight. A cut falls
// between two modules when that keeps each part within a few percent of the ideal; only otherwise
// does it go through a module, between two of its tests. A test weighs its recorded duration
// plus a fixed allowance for the runner's own work around it; a test without a duration weighs
// the mean of those with one. With no duration known at all, every test weighs the same.
ShardPlan plan_shards(std::span<const std::string> ids, std::size_t count, const DurationMap* durations);

// The durations of a CTRF report (its tests' "name" and "duration"; names made relative to
// `root` when they start with it), or why they cannot be read ("cannot be read", "is not valid
// JSON (truncated?)", ...).
std::expected<DurationMap, std::string> durations_from_ctrf(const std::filesystem::path& path,
                                                            const std::filesystem::path& root);

// What a sharded run keeps: which shard it is and what it needs to say so in its reports.
struct ShardRun {
    config::ShardSpec spec;
    std::size_t selected = 0;  // tests selected before sharding
    std::size_t kept = 0;  // tests of this shard
    ShardBasis basis = ShardBasis::Counts;
    std::string suite_id;
    std::string plan_id;
};

// The line a sharded run or query prints about its part, e.g. "shard 2/4: 1750 of 7000 tests".
std::string shard_line(const ShardRun& run);

// "shard 2/4: est. 3.21s of 12.84s; slowest shard 3.25s = 1.01x the ideal 3.21s (by recorded
// durations)"; loads counted in tests when no durations were known.
std::string balance_line(const config::ShardSpec& spec, const ShardPlan& plan);

// A 64-bit FNV-1a digest as 16 hex digits.
std::string digest_hex(std::string_view text);

}  // namespace velmora::pipeline
