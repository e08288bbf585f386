/*
 * Reads the companion package's TestResult and RawFrame objects attribute by attribute into native
 * records, then turns a TestResult into the TestOutcome matching its status. Reading stops at the
 * first missing or mistyped field, with an error naming it, and returns nothing partial. A pass
 * with an empty message reads only status, message and no_message_lines; every other result reads
 * all fields. convert_test_result moves fields out of its by-value argument and builds frames only
 * for failed and error outcomes.
 */
#include "bridge/test_result.h"

#include <fmt/format.h>

#include "bridge/read.h"
#include "support/log.h"

namespace velmora::bridge {

py::Result<RawFrame> read_raw_frame(PyObject* frame) {
    py::RecordReader r(frame, "RawFrame");
    RawFrame raw;
    // Fields are read in this order; the first failure is returned.
    VELMORA_TRY(file, r.str("file"));
    VELMORA_TRY(lineno, r.u64("lineno"));
    VELMORA_TRY(name, r.str("name"));
    VELMORA_TRY(line, r.str("line"));
    VELMORA_TRY(locals, r.str_pairs("locals"));
    return RawFrame{std::move(file), lineno, std::move(name), std::move(line), std::move(locals)};
}

namespace {

// The lines of a result's message-less asserts.
py::Result<std::vector<LineNo>> line_numbers(const py::RecordReader& r) {
    // Each element must be a non-negative int; an error names its index, as in
    // "TestResult.no_message_lines[2]".
    VELMORA_TRY(items, r.sequence("no_message_lines"));
    std::vector<LineNo> lines;
    lines.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        VELMORA_TRY(line, py::read_u64(items[i].get(), fmt::format("TestResult.no_message_lines[{}]", i)));
        lines.push_back(static_cast<LineNo>(line));
    }
    return lines;
}

}  // namespace

py::Result<TestResult> read_test_result(PyObject* result) {
    py::RecordReader r(result, "TestResult");
    TestResult out;
    VELMORA_TRY(status, r.str("status"));
    VELMORA_TRY(message, r.str("message"));
    // A "passed" status with a non-empty message takes the full read below.
    if (status == "passed" && message.empty()) {
        // The common case: a pass carries nothing but the lines of its message-less asserts.
        VELMORA_TRY(no_message_lines, line_numbers(r));
        out.no_message_lines = std::move(no_message_lines);
        out.status = OutcomeKind::passed;
        out.status_text = std::move(status);
        return out;
    }
    VELMORA_TRY(file, r.str("file"));
    VELMORA_TRY(lineno, r.u64("lineno"));
    VELMORA_TRY(source_line, r.str("source_line"));
    VELMORA_TRY(no_message_lines, line_numbers(r));
    out.no_message_lines = std::move(no_message_lines);
    VELMORA_TRY(left, r.str("left"));
    VELMORA_TRY(right, r.str("right"));
    VELMORA_TRY(op, r.str("op"));
    VELMORA_TRY(strict, r.boolean("strict"));
    VELMORA_TRY(exc_type, r.str("exc_type"));
    // One frame that cannot be read fails the whole result.
    VELMORA_TRY(frames, r.sequence("frames"));
    for (const auto& frame : frames) {
        VELMORA_TRY(raw, read_raw_frame(frame.get()));
        out.frames.push_back(std::move(raw));
    }
    VELMORA_TRY(field_diffs, r.sequence("field_diffs"));
    for (std::size_t i = 0; i < field_diffs.size(); ++i) {
        std::string what = fmt::format("TestResult.field_diffs[{}]", i);
        // Each entry must be a sequence other than str of exactly three str (field, left, right);
        // a 2-element entry at index 1 gives the TypeError "TestResult.field_diffs[1]: expected 3
        // elements".
        VELMORA_TRY(triple, py::read_sequence(field_diffs[i].get(), what));
        if (triple.size() != 3) {
            return std::unexpected(py::make_error("TypeError", fmt::format("{}: expected 3 elements", what)));
        }
        VELMORA_TRY(field, py::read_str(triple[0].get(), what));
        VELMORA_TRY(left_value, py::read_str(triple[1].get(), what));
        VELMORA_TRY(right_value, py::read_str(triple[2].get(), what));
        out.field_diffs.push_back(FieldDiff{std::move(field), std::move(left_value), std::move(right_value)});
    }
    // parse_outcome_kind maps the text to a kind; the raw text is kept so an unknown kind can be
    // logged as it came.
    out.status = parse_outcome_kind(status);
    out.status_text = std::move(status);
    out.message = std::move(message);
    out.file = std::move(file);
    out.lineno = lineno;
    out.source_line = std::move(source_line);
    out.left = std::move(left);
    out.right = std::move(right);
    out.op = std::move(op);
    out.strict = strict;
    out.exc_type = std::move(exc_type);
    return out;
}

Frame to_frame(RawFrame raw) {
    return Frame{std::move(raw.file), std::move(raw.name), std::move(raw.line), std::move(raw.locals), raw.lineno};
}

TestOutcome convert_test_result(TestResult r) {
    // The lambda moves the raw frames out, so at most one branch calls it.
    auto frames = [&r] {
        std::vector<Frame> out;
        out.reserve(r.frames.size());
        for (auto& raw : r.frames) out.push_back(to_frame(std::move(raw)));
        return out;
    };
    // Each kind keeps only its own fields: Warned its message and lines; Skipped, XFailed and
    // Timeout their message; XPassed only its strictness.
    switch (r.status) {
        case OutcomeKind::passed: return outcome::Passed{std::move(r.no_message_lines)};
        case OutcomeKind::warned: return outcome::Warned{std::move(r.message), std::move(r.no_message_lines)};
        case OutcomeKind::failed:
            return outcome::Failed{std::move(r.message),
                                   std::move(r.file),
                                   std::move(r.source_line),
                                   std::move(r.left),
                                   std::move(r.right),
                                   std::move(r.op),
                                   frames(),
                                   std::move(r.field_diffs),
                                   r.lineno};
        case OutcomeKind::skipped: return outcome::Skipped{std::move(r.message)};
        case OutcomeKind::xfailed: return outcome::XFailed{std::move(r.message)};
        case OutcomeKind::xpassed: return outcome::XPassed{r.strict};
        case OutcomeKind::timeout: return outcome::Timeout{std::move(r.message)};
        case OutcomeKind::unknown:
            // An unknown status is logged with its raw text, then reported as an Error, as error
            // and flaky are.
            support::log::warn("_velmora::test_result", "Unknown outcome string \u2014 treating as error",
                               {{"outcome", std::string(outcome_kind_name(r.status))}, {"raw", r.status_text}});
            break;
        case OutcomeKind::error:
        case OutcomeKind::flaky: break;
    }
    // The Error keeps the message, file, source line, frames and line number.
    return outcome::Error{std::move(r.message), std::move(r.file), std::move(r.source_line), frames(), r.lineno};
}

}  // namespace velmora::bridge
