// What running one test produced: its outcome kind, the outcome with its payload, and frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/node_id.h"

namespace velmora {

// Serialized by name everywhere (cache, worker messages, reports).
enum class OutcomeKind : std::uint8_t {
    passed = 0,
    failed = 1,
    error = 2,
    skipped = 3,
    warned = 4,
    xfailed = 5,
    xpassed = 6,
    timeout = 7,
    flaky = 8,
    unknown = 9,
};

std::string_view outcome_kind_name(OutcomeKind kind) noexcept;
// Exactly the lower-case names; anything else reads as `unknown`.
OutcomeKind parse_outcome_kind(std::string_view name) noexcept;

// One traceback frame.
struct Frame {
    std::string file;
    std::string name;
    std::string line;
    std::vector<std::pair<std::string, std::string>> locals;
    std::uint64_t lineno = 0;

    bool operator==(const Frame&) const = default;
};

struct FieldDiff {
    std::string field;
    std::string left;
    std::string right;

    bool operator==(const FieldDiff&) const = default;
};

namespace outcome {

struct Passed {
    std::vector<LineNo> no_message_lines;
    bool operator==(const Passed&) const = default;
};
struct Failed {
    std::string message;
    std::string file;
    std::string source_line;
    std::string left;
    std::string right;
    std::string op;
    std::vector<Frame> frames;
    std::vector<FieldDiff> field_diffs;
    std::uint64_t lineno = 0;
    bool operator==(const Failed&) const = default;
};
struct Error {
    std::string message;
    std::string file;
    std::string source_line;
    std::vector<Frame> frames;
    std::uint64_t lineno = 0;
    bool operator==(const Error&) const = default;
};
struct Skipped {
    std::string message;
    bool operator==(const Skipped&) const = default;
};
struct Warned {
    std::string message;
    std::vector<LineNo> no_message_lines;
    bool operator==(const Warned&) const = default;
};
struct XFailed {
    std::string message;
    bool operator==(const XFailed&) const = default;
};
struct XPassed {
    bool strict = false;
    bool operator==(const XPassed&) const = default;
};
struct Timeout {
    std::string message;
    bool operator==(const Timeout&) const = default;
};
// "passed on retry {} of {}"
struct Flaky {
    std::string message;
    bool operator==(const Flaky&) const = default;
};

}  // namespace outcome

// Variant order matches OutcomeKind values 0 to 8.
using TestOutcome = std::variant<outcome::Passed, outcome::Failed, outcome::Error, outcome::Skipped, outcome::Warned,
                                 outcome::XFailed, outcome::XPassed, outcome::Timeout, outcome::Flaky>;

inline OutcomeKind kind_of(const TestOutcome& outcome) noexcept { return static_cast<OutcomeKind>(outcome.index()); }

// One line of a run's timing record.
struct TestTiming {
    NodeId id;
    DurationMs duration = 0.0;
    OutcomeKind outcome = OutcomeKind::unknown;

    bool operator==(const TestTiming&) const = default;
};

}  // namespace velmora
