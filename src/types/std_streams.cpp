#include "types/std_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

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

bool same_file(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

StandardStreams::StandardStreams() {
    for (int fd = 0; fd < 3; ++fd) copies_[fd] = private_copy(fd);  // -1 when fd was closed already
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
        if (copy < 0 || same_file(fd, copy)) continue;
        ::dup2(copy, fd);
    }
    // A write that failed while the descriptor was gone left the error flag set.
    std::clearerr(stdout);
    std::clearerr(stderr);
}

} // namespace velmora
