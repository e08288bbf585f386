// Strict mode: the conventions a strict run enforces, their findings, and what they hold back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/fixture_session.h"
#include "types/outcome.h"

namespace velmora::pipeline::strict {

struct StrictViolation {
    enum class Kind {
        BareAssert,
        DictParametrize,
        InvalidModuleMark,
        MissingMarkReason,
        MissingReturnAnnotation,
        SingleCaseParametrize,
        UnusedFixture,
        MarkerWithoutDescription,  // the one suite-level finding
    };
    Kind kind = Kind::BareAssert;
    std::string node_id;  // empty for a marker without description
    std::vector<std::uint64_t> lines;  // bare asserts only
    std::string detail;  // mark, fixture or marker name where the kind has one

    bool per_test() const { return kind != Kind::MarkerWithoutDescription; }
    bool operator==(const StrictViolation&) const = default;
};

// Nothing for a finding of unknown kind.
std::optional<StrictViolation> from_raw(const bridge::RawViolation& raw);
StrictViolation marker_without_description(std::string marker);

// "markers[\"slow\"]   no description"
std::string marker_text(const std::string& marker);
// One line of the abort listing.
std::string format_violation_line(const StrictViolation& violation);
// The Error outcome reported for a test held back by a per-test finding.
TestOutcome per_test_error(const StrictViolation& violation);
// The section printed when an abort-mode run finds anything.
void print_strict_abort(const std::vector<std::string>& lines, bool color);

}  // namespace velmora::pipeline::strict
