/*
 * Maps outcome kinds to and from their serialized names through one table indexed by the enum
 * value.
 */
#include "types/outcome.h"

#include <array>

namespace velmora {

namespace {
// The order must match OutcomeKind's numbering, since index i names kind i.
constexpr std::array<std::string_view, 10> kOutcomeNames = {
    "passed", "failed", "error", "skipped", "warned", "xfailed", "xpassed", "timeout", "flaky", "unknown",
};
}  // namespace

std::string_view outcome_kind_name(OutcomeKind kind) noexcept {
    auto index = static_cast<std::size_t>(kind);
    // A cast value past the table reads as "unknown".
    return index < kOutcomeNames.size() ? kOutcomeNames[index] : "unknown";
}

OutcomeKind parse_outcome_kind(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kOutcomeNames.size(); ++i) {
        if (kOutcomeNames[i] == name) return static_cast<OutcomeKind>(i);
    }
    return OutcomeKind::unknown;
}

}  // namespace velmora
