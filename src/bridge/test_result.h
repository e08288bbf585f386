// The result object of running one test in process, read into native records.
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
};

struct TestResult {
    std::string status;
    std::string message;
    std::string file;
    std::uint64_t lineno = 0;
    std::string source_line;
    std::vector<LineNo> no_message_lines;
    std::string left;
    std::string right;
    std::string op;
    bool strict = false;
    std::string exc_type;
    std::vector<RawFrame> frames;
    std::vector<FieldDiff> field_diffs;
};

// Reads every attribute strictly; a missing or mistyped one is an error naming the field.
py::Result<TestResult> read_test_result(PyObject* result);
py::Result<RawFrame> read_raw_frame(PyObject* frame);

Frame to_frame(RawFrame raw);
// The outcome the status names; an unknown status (including "error") is an Error outcome.
TestOutcome convert_test_result(TestResult result);

} // namespace velmora::bridge
