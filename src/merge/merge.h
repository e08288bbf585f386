// `velmora merge`: the report files of a sharded run (or of several runs) combined into one, and
// their durations and outcomes folded into the local cache.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/args.h"
#include "types/exit_code.h"

namespace velmora::merge {

// Combines the CTRF reports (OUT ends in ".json") or JUnit XML reports (".xml") `inputs` into
// `out`, written atomically. Fails, naming the file, on an unreadable or malformed input, an input
// given twice, a test or shard present in two inputs, and shards of different selections or
// partitions; nothing is written then. Warnings (missing shards) go to standard error. Returns
// the exit code: 0, or 4 after printing "error: ...".
ExitCode merge_reports(const std::filesystem::path& out, const std::vector<std::filesystem::path>& inputs);

// Folds the durations and outcomes of the CTRF reports into the cache of the project around the
// working directory, as if one run had produced them all. Returns the exit code.
ExitCode merge_into_cache(const std::vector<std::filesystem::path>& inputs);

// The `merge` command.
ExitCode run_merge(const config::MergeArgs& args);

}  // namespace velmora::merge
