// `velmora env`: version, Python, compiler toolchain and operating system, one per line.
#pragma once

#include <string>
#include <string_view>

namespace velmora::module {

// The four lines of the report, each ending in a line break.
std::string env_report();

// "PRETTY_NAME" of an os-release file plus the architecture, or "Linux <arch>" when the file
// cannot be read or names no PRETTY_NAME.
std::string os_description(const std::string& os_release_path, std::string_view arch);

}  // namespace velmora::module
