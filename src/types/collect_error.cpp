/*
 * Turns the collection error variants into the text shown under the collection-errors heading. An
 * Affected error delegates to AffectedError::display, so a git failure appears as a collection
 * error.
 */
#include "types/collect_error.h"

#include <fmt/format.h>

#include "types/overloaded.h"

namespace velmora {

std::string AffectedError::display() const {
    return std::visit(overloaded{
                          [](const NotGitRepo&) { return std::string("--affected requires a git repository"); },
                          [](const GitFailed& e) { return fmt::format("git command failed: {}", e.error); },
                      },
                      kind);
}

std::string CollectError::display() const {
    return std::visit(overloaded{
                          [](const collect_error::File& e) {
                              // The path and the message go on separate lines, e.g. "collection
                              // error in tests/a.py:\nSyntaxError".
                              return fmt::format("collection error in {}:\n{}", e.path.string(), e.message);
                          },
                          [](const collect_error::Message& e) { return e.message; },
                          [](const collect_error::Affected& e) { return e.error.display(); },
                      },
                      kind);
}

}  // namespace velmora
