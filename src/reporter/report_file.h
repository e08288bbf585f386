// Writing a report file so that readers only ever see a complete one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::reporter {

// Writes `contents` to `path`: first to a temporary file in the same directory, flushed to disk,
// then renamed over `path`, so a crash or a full disk leaves either the old file or the new one,
// never half a report. The file gets the permissions 0666 less the process's umask. The
// directory must exist. On failure the temporary file is removed and the error's text returned
// ("No such file or directory").
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view contents);

} // namespace velmora::reporter
