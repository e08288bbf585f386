/*
 * Maps a failure message to a fixed hint by substring checks, tried in order so that the first
 * matching cause wins. Only Failed and Error outcomes are looked at.
 */
#include "reporter/format/suggestions.h"

#include <string_view>

namespace velmora::reporter::format {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<std::string> hint_for_message(std::string_view message) {
    // Both phrasings are matched because either can appear in the message.
    if (contains(message, "can't be used in 'await'") || contains(message, "cannot be used in 'await'")) {
        return "The test is async but a fixture returned a non-awaitable value. Mark the fixture as `async def` or "
               "make the test synchronous.";
    }
    if (contains(message, "SharedFixtureMutationError") || contains(message, "shared fixture")) {
        return "Shared fixtures are frozen to prevent cross-test mutation. Use `shared=False` for a mutable per-test "
               "copy.";
    }
    // Both words may appear anywhere in the message; they need not be adjacent.
    if (contains(message, "fixture") && contains(message, "not found")) {
        return "Check that the fixture name matches a `@fixtures.fixture` definition and that the parameter is "
               "annotated with `Fixture[T]`.";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> suggest_fix(const TestOutcome& outcome) {
    if (const auto* failed = std::get_if<outcome::Failed>(&outcome)) return hint_for_message(failed->message);
    if (const auto* error = std::get_if<outcome::Error>(&outcome)) return hint_for_message(error->message);
    // Other outcomes, such as a timeout, never get a hint.
    return std::nullopt;
}

}  // namespace velmora::reporter::format
