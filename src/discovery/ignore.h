// Ignore files (.gitignore and .ignore): their lines parsed into rules and matched the way git
// matches them.
//
// A rule is matched against a path relative to the directory that holds its file. Within one
// file the last matching line decides; across files the caller asks the deepest file first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/glob.h"

namespace velmora::discovery {

enum class IgnoreVerdict { None, Ignored, Whitelisted };

struct IgnoreRule {
    Glob glob;
    bool negated = false;  // "!pattern": re-includes what an earlier line excluded
    bool dir_only = false;  // "pattern/": matches directories only
    bool whole_path = false;  // holds a '/' before its end: matched against the relative path,
        // otherwise against the entry's own name at any depth
};

class IgnoreRules {
public:
    // Parses a file's content. Blank lines and lines starting with '#' are skipped; "\#" and "\!"
    // start a pattern with a literal '#' or '!'; trailing spaces are dropped unless escaped with
    // '\'; a UTF-8 byte order mark at the start and a '\r' before each line end are dropped.
    static IgnoreRules parse(std::string_view content);

    // `relative_path` uses '/' between components and has no leading or trailing '/'.
    IgnoreVerdict match(std::string_view relative_path, bool is_dir) const;

    bool empty() const { return rules_.empty(); }
    const std::vector<IgnoreRule>& rules() const { return rules_; }

private:
    std::vector<IgnoreRule> rules_;
};

// The rules of the ignore file at `path`: nothing when it is missing, unreadable, not a regular
// file, or a symbolic link (git does not follow those either).
std::optional<IgnoreRules> read_ignore_file(const std::string& path);

}  // namespace velmora::discovery
