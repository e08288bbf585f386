#include "reporter/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <variant>

#include <fmt/format.h>

namespace velmora::reporter {

namespace fs = std::filesystem;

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

std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view contents) {
    fs::path dir = path.parent_path();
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

// A device, FIFO or socket keeps its node: open it for writing and write through it.
std::expected<void, std::string> write_in_place(const fs::path& path, std::string_view contents) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    auto result = write_all(fd, contents);
    if (::close(fd) != 0 && result) result = std::unexpected(errno_text(errno));
    return result;
}

// The descriptor a path names through the kernel's descriptor links ("/dev/fd/1",
// "/proc/self/fd/1", "/proc/<this process>/fd/1"); /dev/stdout and /dev/stderr lead there.
std::optional<int> descriptor_of(const fs::path& path) {
    const std::string text = path.string();
    for (const std::string& prefix :
         {std::string("/dev/fd/"), std::string("/proc/self/fd/"), fmt::format("/proc/{}/fd/", ::getpid())}) {
        if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() - prefix.size() > 9) continue;
        std::string_view digits = std::string_view(text).substr(prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
        return std::stoi(std::string(digits));
    }
    return std::nullopt;
}

// Appends to one of this process's descriptors, in order with what was written there already.
std::expected<void, std::string> write_to_descriptor(int fd, std::string_view contents) {
    std::fflush(stdout);
    std::fflush(stderr);
    return write_all(fd, contents);
}

// Where a chain of symbolic links ends (which need not exist), or the descriptor it names.
using LinkEnd = std::variant<fs::path, int>;

std::expected<LinkEnd, std::string> follow_links(fs::path path) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        if (auto fd = descriptor_of(path)) return *fd;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return std::unexpected(ec.message());
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return std::unexpected(errno_text(ELOOP));
}

}  // namespace

std::expected<void, std::string> write_report_file(const fs::path& path, std::string_view contents) {
    auto end = follow_links(path);
    if (!end) return std::unexpected(end.error());
    if (const int* fd = std::get_if<int>(&*end)) return write_to_descriptor(*fd, contents);
    const fs::path& target = std::get<fs::path>(*end);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(errno_text(errno));
        return write_atomically(target, contents);  // a new file (or a link to one not yet made)
    }
    if (S_ISREG(st.st_mode)) return write_atomically(target, contents);
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
    return write_in_place(target, contents);
}

}  // namespace velmora::reporter
