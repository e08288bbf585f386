#include "config/edit_distance.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "types/utf8.h"

namespace velmora::config {

namespace {

// The text as a sequence of units: scalar values, and lone invalid bytes tagged above the
// Unicode range so they never equal a scalar value.
std::vector<std::uint32_t> units(std::string_view s) {
    std::vector<std::uint32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(utf8::next_unit(s, i));
    return out;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::uint32_t> x = units(a);
    std::vector<std::uint32_t> y = units(b);
    // Two rows of the table: `previous` for x[0..i), `current` for x[0..i+1).
    std::vector<std::size_t> previous(y.size() + 1);
    std::vector<std::size_t> current(y.size() + 1);
    std::iota(previous.begin(), previous.end(), std::size_t{0});
    for (std::size_t i = 0; i < x.size(); ++i) {
        current[0] = i + 1;
        for (std::size_t j = 0; j < y.size(); ++j) {
            std::size_t substitute = previous[j] + (x[i] == y[j] ? 0 : 1);
            current[j + 1] = std::min({previous[j + 1] + 1, current[j] + 1, substitute});
        }
        std::swap(previous, current);
    }
    return previous[y.size()];
}

std::optional<std::string> closest_match(std::string_view target, const std::vector<std::string>& candidates,
                                         std::size_t max_distance) {
    const std::string* best = nullptr;
    std::size_t best_distance = 0;
    for (const std::string& candidate : candidates) {
        std::size_t distance = edit_distance(target, candidate);
        if (distance > max_distance) continue;
        if (best == nullptr || distance < best_distance) {
            best = &candidate;
            best_distance = distance;
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

}  // namespace velmora::config
