// `velmora migrate`: a pytest suite moved to velmora's API. By default the changes are printed
// as a unified diff on standard output and nothing is written; with --write each file is replaced
// atomically. What cannot be moved is listed on standard error as "path:line: why"; the files
// that hold it keep those lines as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "config/args.h"
#include "types/exit_code.h"

namespace velmora::migrate {

// A place that needs a hand; `path` is relative to the project root.
struct Problem {
    std::string path;
    uint32_t line = 0;
    std::string message;

    bool operator==(const Problem&) const = default;
};

// One file to replace (or create) with `after`.
struct FileChange {
    std::filesystem::path path;
    std::string display;  // relative to the project root
    std::string before;
    std::string after;
    bool create = false;
    // What the file was when it was read: it is replaced only if it still is.
    std::optional<mode_t> mode;
    std::int64_t mtime_ns = 0;
    std::uintmax_t size = 0;
};

struct Plan {
    std::filesystem::path root;
    std::vector<FileChange> changes;  // sorted by path; pyproject.toml last
    std::vector<Problem> problems;  // sorted by path, then line
};

// The changes and problems of migrating `args.paths` (relative to `cwd`), or the configured test
// roots of the project around `cwd`. Reads only.
// `use_gitignore`: files that .gitignore excludes are passed over, as the runner does.
Plan plan_migration(const std::filesystem::path& cwd, const config::MigrateArgs& args, bool use_gitignore = true);

// The reason the arguments cannot be used ("error: " is added by the caller), or nothing.
std::optional<std::string> usage_problem(const config::MigrateArgs& args);

// The command: the plan printed or written. Exit code 0 when everything moved, 1 when something
// needs a hand.
ExitCode run_migrate(const config::MigrateArgs& args, bool use_gitignore = true);

}  // namespace velmora::migrate
