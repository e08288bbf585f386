#include "support/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::support {

namespace {

// Grows `text` to `size` bytes without clearing them: they are read into before they are used.
void grow(std::string& text, std::size_t size) {
    text.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& file) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::string text;
    if (ok) {
        // One read for the size the file has now, and more while it still grows.
        std::size_t used = 0;
        grow(text, static_cast<std::size_t>(st.st_size) + 1);
        for (;;) {
            if (used == text.size()) grow(text, 2 * text.size());
            ssize_t n = ::read(fd, text.data() + used, text.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            used += static_cast<std::size_t>(n);
        }
        text.resize(used);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return text;
}

}  // namespace velmora::support
