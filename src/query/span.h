#pragma once

#include <cstddef>

namespace velmora::query {

// A byte range of the expression text.
struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;

    bool operator==(const Span&) const = default;
};

}  // namespace velmora::query
