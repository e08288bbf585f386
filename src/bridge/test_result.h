// The result of running one test, the same record whether it ran in this process (read from the
// companion's result object) or in a worker (read from its result line, parallel/worker_result).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bridge/py.h"
#include "types/outcome.h"

namespace velmora::bridge {

struct RawFrame {
    std::string file;
    std::uint64_t lineno = 0;
    std::string name;
    std::string line;
    std::vector<std::pair<std::string, std::string>> locals;

    bool operator==(const RawFrame&) const = default;
};

struct TestResult {
    OutcomeKind status = OutcomeKind::unknown;
    std::string status_text;  // as written, for the warning about an unknown one
    std::string message;
    std::string file;
    std::uint64_t lineno = 0;
    std::string source_line;
    std::vector<LineNo> no_message_lines;
    std::string left;
    std::string right;
    std::string op;
    bool strict = false;
    std::string exc_type;  // in process only: the worker protocol does not carry it
    std::vector<RawFrame> frames;
    std::vector<FieldDiff> field_diffs;

    bool operator==(const TestResult&) const = default;
};

// Reads every attribute strictly; a missing or mistyped one is an error naming the field.
py::Result<TestResult> read_test_result(PyObject* result);
py::Result<RawFrame> read_raw_frame(PyObject* frame);

Frame to_frame(RawFrame raw);
// The outcome the status names. "error" and "flaky" are Error outcomes, and so is an unknown
// status, after a warning (target _velmora::test_result).
TestOutcome convert_test_result(TestResult result);

}  // namespace velmora::bridge
