// The project root and the [tool.velmora] table of its pyproject.toml.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/args.h"
#include "config/enums.h"
#include "config/toml_value.h"

namespace velmora::config {

// The directory that holds "pyproject.toml", "setup.cfg" or "tox.ini", searched upwards from
// `start` (a file starts in its directory; absent or empty means the working directory). Without
// any such marker, the canonical start directory itself. Always absolute; never fails.
std::filesystem::path find_rootdir(const std::optional<std::filesystem::path>& start);

// "auto_arrange": an integer 0..255 (enabled with that threshold) or a boolean (threshold 70).
struct AutoArrangeThreshold {
    std::uint8_t threshold = 0;
    bool operator==(const AutoArrangeThreshold&) const = default;
};
using AutoArrangeToml = std::variant<AutoArrangeThreshold, bool>;

// The keys of [tool.velmora], each absent unless the file sets it.
struct VelmoraConfig {
    std::optional<std::vector<std::string>> testpaths;
    std::optional<std::vector<std::string>> python_files;
    std::optional<std::vector<std::string>> norecursedirs;
    std::optional<std::vector<std::string>> markers;
    std::optional<std::uint64_t> timeout;
    std::optional<std::uint32_t> cache_max_age;
    std::optional<std::size_t> min_parallel_tests;
    std::optional<double> timeout_multiplier;
    std::optional<double> spawn_overhead_ms;
    std::optional<StrictMode> strict;
    std::optional<WorkerCount> workers;
    std::optional<ScheduleStrategy> schedule;
    std::optional<FailedMode> failed;
    std::optional<TbStyle> tb;
    std::optional<Verbosity> verbosity;
    std::optional<std::size_t> maxfail;
    std::optional<std::size_t> durations;
    std::optional<bool> serial;
    std::optional<ColorMode> color;
    std::optional<std::vector<std::string>> plugins;
    std::optional<TomlTable> plugin_settings;
    std::optional<std::string> async_backend;
    std::optional<std::string> affected_base;
    std::optional<std::size_t> retries;
    std::optional<std::uint64_t> retries_delay;
    std::optional<KeepTmpMode> keep_tmp;
    std::optional<AutoArrangeToml> auto_arrange;
    std::optional<bool> show_locals;
    std::optional<bool> show_internals;
    std::optional<bool> use_gitignore;
    std::optional<bool> doctest_modules;
    // Keys users of other test runners bring along.
    std::optional<std::vector<std::string>> filterwarnings;  // warning filter specs
    std::optional<bool> xfail_strict;
    std::optional<std::vector<std::string>> doctest_optionflags;  // array, or names separated by spaces
    std::optional<std::vector<std::string>> pythonpath;  // array, or paths separated by spaces
    std::optional<std::vector<std::string>> addopts;  // array, or one command-line text

    bool operator==(const VelmoraConfig&) const = default;
};

struct ToolTable {
    std::optional<VelmoraConfig> velmora;
    bool operator==(const ToolTable&) const = default;
};

struct PyprojectToml {
    std::optional<ToolTable> tool;
    bool operator==(const PyprojectToml&) const = default;
};

// Decodes a pyproject.toml text. The error is a one-line description naming the key (or the
// syntax error's position) and the problem.
std::expected<PyprojectToml, std::string> decode_pyproject(std::string_view text);

// The [tool.velmora] table of a pyproject.toml text: empty when the document has no such table,
// nothing when the text does not decode (after one warning naming `file` and the error).
std::optional<VelmoraConfig> velmora_table_from_text(std::string_view text, const std::filesystem::path& file);

// Reads `rootdir`/pyproject.toml. A missing, unreadable or non-UTF-8 file gives nothing, silently;
// a malformed one gives nothing after a warning.
std::optional<VelmoraConfig> read_velmora_table(const std::filesystem::path& rootdir);

// The "markers" entries split into registered names and the names that came without a ":".
struct MarkerDescriptions {
    std::vector<std::string> names;
    std::vector<std::string> without_description;
};
MarkerDescriptions parse_marker_descriptions(const std::vector<std::string>& entries);

// The "addopts" of `rootdir`/pyproject.toml, read quietly: empty when the file, the table or the
// key is missing or the file is malformed (loading the configuration reports that).
std::vector<std::string> read_addopts(const std::filesystem::path& rootdir);

// The words of a command-line text, split as a shell does: at white space, with '...' and "..."
// keeping spaces (and a backslash escaping the next character outside single quotes). The error
// names an unterminated quote.
std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view text);

}  // namespace velmora::config
