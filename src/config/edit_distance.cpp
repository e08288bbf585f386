#include "config/edit_distance.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace velmora {

namespace {

// Length of the well-formed UTF-8 sequence starting at `i`, or 0 when there is none.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto continuation = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(i + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(i + 1) || !continuation(i + 2)) return 0;
        unsigned char second = byte(i + 1);
        if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
        if (lead == 0xED && second > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
        unsigned char second = byte(i + 1);
        if (lead == 0xF0 && second < 0x90) return 0;  // overlong
        if (lead == 0xF4 && second > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

// The text as a sequence of units: scalar values, and lone invalid bytes tagged above the
// Unicode range so they never equal a scalar value.
std::vector<std::uint32_t> units(std::string_view s) {
    std::vector<std::uint32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = sequence_length(s, i);
        if (len == 0) {
            out.push_back(0x110000u + static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        std::uint32_t value = len == 1 ? static_cast<unsigned char>(s[i])
                                       : static_cast<unsigned char>(s[i]) & (0xFFu >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) value = (value << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        out.push_back(value);
        i += len;
    }
    return out;
}

} // namespace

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

} // namespace velmora
