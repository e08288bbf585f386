// Writing a report file so that readers only ever see a complete one, without replacing what a
// user pointed the report at.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::reporter {

// Writes `contents` to `path`, by what stands there:
// - nothing, or a regular file: first to a temporary file in the same directory, flushed to disk,
//   then renamed over `path`, so a crash or a full disk leaves either the old file or the new one,
//   never half a report. The file gets the permissions 0666 less the process's umask;
// - a symbolic link: the same, at the file the link leads to (followed to its end, relative links
//   from their own directory); the link stays;
// - anything else (a device such as /dev/null, a FIFO, a socket): written in place, since renaming
//   over it would replace the node itself and its reader would get nothing;
// - a descriptor of this process (/dev/stdout, /dev/fd/N, /proc/self/fd/N): appended to that
//   descriptor, after what this process wrote there, whatever the descriptor leads to.
// The directory must exist. On failure the temporary file is removed and the error's text returned
// ("No such file or directory").
std::expected<void, std::string> write_report_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace velmora::reporter
