// Formatted output that survives a reader going away.
#pragma once

#include <cstdio>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace velmora::support {

// fmt::print, but a failed write is not fatal: when the reader has gone (`velmora query tests |
// head -1` closes the pipe early) the rest of the output is lost, as for any program writing into a
// closed pipe, and the run goes on to save what it learned. fmt::print throws instead.
template <class... Args>
void print(std::FILE* out, fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer buffer;
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    std::fwrite(buffer.data(), 1, buffer.size(), out);
}

template <class... Args>
void print(fmt::format_string<Args...> format, Args&&... args) {
    support::print(stdout, format, std::forward<Args>(args)...);
}

}  // namespace velmora::support
