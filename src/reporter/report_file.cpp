#include "reporter/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::reporter {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

std::expected<void, std::string> write_all(int fd, std::string_view contents) {
    while (!contents.empty()) {
        ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

mode_t current_umask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Fills the open temporary file and gives it its final permissions.
std::expected<void, std::string> fill(int fd, std::string_view contents) {
    if (auto written = write_all(fd, contents); !written) return written;
    if (::fchmod(fd, 0666 & ~current_umask()) != 0) return std::unexpected(errno_text(errno));
    if (::fsync(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
}

} // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view contents) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string name = ".";
    name += path.filename().string();
    name += ".tmp-XXXXXX";
    std::string temp = (dir / name).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return std::unexpected(errno_text(errno));

    std::expected<void, std::string> result = fill(fd, contents);
    if (::close(fd) != 0 && result) result = std::unexpected(errno_text(errno));
    if (result && ::rename(temp.c_str(), path.c_str()) != 0) result = std::unexpected(errno_text(errno));
    if (!result) ::unlink(temp.c_str());
    return result;
}

} // namespace velmora::reporter
