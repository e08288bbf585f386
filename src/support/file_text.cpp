#include "support/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmora::support {

namespace {

// Grows `text` to `size` bytes without clearing them: they are read into before they are used.
void grow(std::string& text, std::size_t size) {
    text.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& file) {
    auto open = OpenFile::open(file);
    if (!open) return std::nullopt;
    return open->read_all();
}

std::optional<OpenFile> OpenFile::open(const std::filesystem::path& file) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    auto stamp = stamp_of(fd);
    if (!stamp) {
        ::close(fd);
        return std::nullopt;
    }
    return OpenFile(fd, *stamp);
}

std::optional<OpenFile::Stamp> OpenFile::stamp_of(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Stamp{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), stamp_(other.stamp_) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        stamp_ = other.stamp_;
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> OpenFile::read_all() const {
    // One read for the size the file had when opened, and more while it still grows.
    std::string text;
    std::size_t used = 0;
    grow(text, static_cast<std::size_t>(stamp_.size) + 1);
    for (;;) {
        if (used == text.size()) grow(text, 2 * text.size());
        ssize_t n = ::pread(fd_, text.data() + used, text.size() - used, static_cast<off_t>(used));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    return text;
}

bool OpenFile::read_at(std::uint64_t offset, std::size_t size, char* to) const {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd_, to + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool OpenFile::unchanged() const { return stamp_of(fd_) == stamp_; }

}  // namespace velmora::support
