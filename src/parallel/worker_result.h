// The worker line protocol: tasks sent to a worker and the result lines it writes back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/test_result.h"
#include "config/enums.h"
#include "config/toml_value.h"
#include "types/module_group.h"
#include "types/outcome.h"

namespace velmora::parallel {

inline constexpr std::uint32_t kProtocolVersion = 1;

// After the last result of a task a worker writes {"task_done": MODULE_PATH}: tests of that task
// still owing a result then never get one, their lines were garbled. The module path tells a
// marker of the task at hand from a late one (a task is complete, and the next one sent, as soon
// as every result is in).
// The module path of a task-done line; nothing for any other line.
std::optional<std::string> task_done_module(std::string_view line);

// The settings every task of a phase carries.
struct TaskSettings {
    std::string conftest_paths_json;  // the JSON array, serialized once per phase
    std::optional<std::uint64_t> timeout_secs;
    std::optional<config::KeepTmpMode> keep_tmp;
    bool show_locals = false;
    bool show_internals = false;
    std::string session_settings_json;  // the JSON object, serialized once per phase; left out when empty
};

std::string conftest_paths_json(const std::vector<std::string>& conftests);
// What a worker opens its fixture sessions with, as the main process does: the plugins with their
// settings and the async backend. Carried by every task, so a worker never guesses the project's
// configuration from its working directory.
std::string session_settings_json(const std::vector<std::string>& plugins, const config::TomlTable& plugin_settings,
                                  std::string_view async_backend);
// One task line for a module group, without the final newline.
std::string serialize_task(const ModuleGroup& group, const TaskSettings& settings);

// One result line as the worker wrote it: the test's result, in the record an in-process run
// gives too, and what only the line carries. Absent optional keys hold their defaults; the texts
// of skipped, expected-failure and timeout results are read from the key "failure_repr".
struct WireResult {
    std::string node_id;
    double duration_ms = 0.0;
    std::uint32_t protocol_version = 0;
    bridge::TestResult result;
    std::vector<std::string> kept_tmp;  // directories --keep-tmp kept for the test

    bool operator==(const WireResult&) const = default;
};

// Parses one trimmed line. The error is the reader's text, e.g. "missing field `outcome`".
std::expected<WireResult, std::string> parse_wire_result(std::string_view line);

// The two readers parse_wire_result tries in turn. The quick one reads the lines of almost every
// result (known keys once each, no frames, no field differences, no kept directories, no escaped
// code points) and gives nothing for any other line; the full one reads every line, and tells what
// is wrong with a bad one. On a line both read, they give the same result.
std::optional<WireResult> read_wire_result_quickly(std::string_view line);
std::expected<WireResult, std::string> read_wire_result_fully(std::string_view line);

struct WorkerOutcome {
    std::string node_id;
    DurationMs duration = 0.0;
    TestOutcome outcome;
    std::vector<std::string> kept_tmp;
};

// Consumes the result, converted as an in-process one is (bridge::convert_test_result).
WorkerOutcome into_worker_outcome(WireResult result);

}  // namespace velmora::parallel
