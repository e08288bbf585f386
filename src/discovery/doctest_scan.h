// Docstrings with interactive examples, found without importing anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::discovery {

struct DoctestLocation {
    std::string name;  // "module", "module.function", "module.Class" or "module.Class.method"
    std::uint32_t line = 0;  // of the def/class keyword; 1 for the module docstring
    std::uint64_t examples = 0;

    bool operator==(const DoctestLocation&) const = default;
};

struct DoctestExample {
    std::string source;  // each line followed by a newline
    std::string want;  // expected output lines, trimmed, each followed by a newline
    std::uint64_t line = 0;  // 0-based line within the docstring

    bool operator==(const DoctestExample&) const = default;
};

std::vector<DoctestLocation> scan_doctests(const std::filesystem::path& path);
std::vector<DoctestExample> parse_docstring_examples(std::string_view text);

}  // namespace velmora::discovery
