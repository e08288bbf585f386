#include "types/std_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

namespace velmora {

namespace {

StandardStreams* g_live = nullptr;

// High numbers, out of the way of code that closes "its" low descriptors.
constexpr int kFirstCopy = 256;

int private_copy(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstCopy);
    if (copy < 0) copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return copy;
}

std::optional<FileId> file_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

}  // namespace

StandardStreams::StandardStreams() {
    for (int fd = 0; fd < 3; ++fd) {
        copies_[fd] = private_copy(fd);  // -1 when fd was closed already
        if (copies_[fd] >= 0) files_[fd] = file_id(copies_[fd]);
    }
    g_live = this;
}

StandardStreams::~StandardStreams() {
    if (g_live == this) g_live = nullptr;
    for (int copy : copies_) {
        if (copy >= 0) ::close(copy);
    }
}

void StandardStreams::restore() {
    if (g_live) g_live->restore_all();
}

void StandardStreams::restore_all() {
    for (int fd = 0; fd < 3; ++fd) {
        const int copy = copies_[fd];
        if (copy < 0 || (files_[fd] && file_id(fd) == files_[fd])) continue;  // one fstat per test and stream
        ::dup2(copy, fd);
    }
    // A write that failed while the descriptor was gone left the error flag set.
    std::clearerr(stdout);
    std::clearerr(stderr);
}

}  // namespace velmora
