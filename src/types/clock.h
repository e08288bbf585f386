// The monotonic clock every duration is measured with.
#pragma once

#include <chrono>
#include <cstdint>

#include "types/node_id.h"

namespace velmora {

inline std::uint64_t monotonic_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Milliseconds since `start_ns`, as (whole seconds + nanoseconds / 1e9) x 1000.
inline DurationMs elapsed_ms(std::uint64_t start_ns) {
    std::uint64_t ns = monotonic_ns() - start_ns;
    return (static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9) * 1000.0;
}

// Whole microseconds since `start_ns`.
inline std::uint64_t elapsed_us(std::uint64_t start_ns) {
    std::uint64_t ns = monotonic_ns() - start_ns;
    return (ns / 1'000'000'000) * 1'000'000 + (ns % 1'000'000'000) / 1000;
}

}  // namespace velmora
