#include "query/resource.h"

#include <algorithm>
#include <array>

namespace velmora::query {
namespace {

constexpr std::array<std::string_view, 4> kTests{"name", "source", "mark", "async"};
constexpr std::array<std::string_view, 5> kFixtures{"name", "source", "shared", "autouse", "async"};
constexpr std::array<std::string_view, 2> kMarks{"name", "used_in"};
constexpr std::array<std::string_view, 2> kHelpers{"name", "source"};
constexpr std::array<std::string_view, 2> kPlugins{"name", "protocol"};

}  // namespace

std::span<const std::string_view> resource_predicates(ResourceKind resource) {
    switch (resource) {
        case ResourceKind::Tests: return kTests;
        case ResourceKind::Fixtures: return kFixtures;
        case ResourceKind::Marks: return kMarks;
        case ResourceKind::Helpers: return kHelpers;
        case ResourceKind::Plugins: return kPlugins;
    }
    return {};
}

bool is_valid_predicate(ResourceKind resource, std::string_view name) {
    auto names = resource_predicates(resource);
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace velmora::query
