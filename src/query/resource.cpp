/*
 * Maps each queried resource kind to the fixed list of predicate names it accepts, and checks a
 * name against that list by a linear search.
 */
#include "query/resource.h"

#include <algorithm>
#include <array>

namespace velmora::query {
namespace {

// Each table is a static array, so the spans handed out below stay valid for the whole program.
constexpr std::array<std::string_view, 4> kTests{"name", "source", "mark", "async"};
constexpr std::array<std::string_view, 5> kFixtures{"name", "source", "shared", "autouse", "async"};
constexpr std::array<std::string_view, 2> kMarks{"name", "used_in"};
constexpr std::array<std::string_view, 2> kHelpers{"name", "source"};
constexpr std::array<std::string_view, 2> kPlugins{"name", "protocol"};

}  // namespace

std::span<const std::string_view> resource_predicates(config::ResourceKind resource) {
    switch (resource) {
        case config::ResourceKind::Tests: return kTests;
        case config::ResourceKind::Fixtures: return kFixtures;
        case config::ResourceKind::Marks: return kMarks;
        case config::ResourceKind::Helpers: return kHelpers;
        case config::ResourceKind::Plugins: return kPlugins;
    }
    // Reached only for a value outside the enumerators; the empty span makes every name invalid
    // for it.
    return {};
}

bool is_valid_predicate(config::ResourceKind resource, std::string_view name) {
    auto names = resource_predicates(resource);
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace velmora::query
