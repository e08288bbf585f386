// Reading a whole file as text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::support {

// The bytes of `file` when it is a regular file that reads whole; nothing otherwise (a directory,
// a missing or unreadable file, a read error half-way).
std::optional<std::string> read_regular_file(const std::filesystem::path& file);

}  // namespace velmora::support
