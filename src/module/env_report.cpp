/*
 * Builds the `velmora env` text. It gives the version, the interpreter's version cut at its first
 * space, the toolchain name with its compile-time version, and the operating system read from the
 * PRETTY_NAME line of an os-release file, with the architecture appended.
 */
#include "module/env_report.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "bridge/py.h"
#include "config/cli.h"

namespace velmora::module {

namespace {

// major.minor.micro of the interpreter running this module.
std::string python_version() {
    std::string_view full = Py_GetVersion();  // e.g. "3.13.0 (main, ...) [GCC 12.2.0]"
    // If there is no space, find returns npos and substr keeps the whole string.
    return std::string(full.substr(0, full.find(' ')));
}

// Strips every leading and trailing double quote, so PRETTY_NAME="X Y" and PRETTY_NAME=X Y both
// give X Y.
std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

}  // namespace

std::string os_description(const std::string& os_release_path, std::string_view arch) {
    std::ifstream file(os_release_path, std::ios::binary);
    if (file) {
        std::string line;
        while (std::getline(file, line)) {
            // Drops a trailing CR so files with CRLF line endings still match and print cleanly.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            constexpr std::string_view key = "PRETTY_NAME=";
            if (line.size() >= 12 && line.starts_with(key)) {
                // The first matching line wins, and later PRETTY_NAME lines are ignored.
                return fmt::format("{} {}", strip_quotes(std::string_view(line).substr(key.size())), arch);
            }
        }
    }
    return fmt::format("Linux {}", arch);
}

std::string env_report() {
    return fmt::format("velmora: {} (git: unknown)\npython: {}\n{}: {}\nos: {}\n", config::cli::kVersion,
                       python_version(), config::cli::toolchain_name(), VELMORA_COMPILER_VERSION,
                       os_description("/etc/os-release", VELMORA_ARCH));
}

}  // namespace velmora::module
