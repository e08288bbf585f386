// The width of separator rules: the one place that asks the terminal for its column count.
#pragma once

#include <cstddef>
#include <string>

namespace velmora::reporter {

// The column count of the terminal on standard output, capped at 100; 80 when standard output is
// not a terminal or its size cannot be read. Read once, when the library is loaded.
extern const std::size_t WIDTH;

// "═" repeated `count` times, dim when `color` is on.
std::string rule(std::size_t count, bool color);

// The full-width rule: `rule(WIDTH, color)`.
std::string rule(bool color);

}  // namespace velmora::reporter
