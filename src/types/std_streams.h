// The runner's standard streams, kept safe from the tests that run in its process.
//
// A test may close or redirect file descriptors 0, 1 and 2 (`os.close(1)`, a capture fixture that
// never restores them); the report that follows it would then go nowhere. While a
// `StandardStreams` is alive, private copies of the three descriptors are held, and
// `StandardStreams::restore()` puts back any of them that user code closed or pointed elsewhere.
#pragma once

#include <sys/types.h>
#include <array>
#include <optional>

namespace velmora {

// A file as the kernel knows it: device and inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

class StandardStreams {
public:
    StandardStreams();
    ~StandardStreams();
    StandardStreams(const StandardStreams&) = delete;
    StandardStreams& operator=(const StandardStreams&) = delete;

    // Restores the descriptors of the live instance (nothing when there is none). Called after
    // user code ran.
    static void restore();

private:
    void restore_all();

    std::array<int, 3> copies_{-1, -1, -1};
    std::array<std::optional<FileId>, 3> files_;  // what each copy (and so the original) refers to
};

}  // namespace velmora
