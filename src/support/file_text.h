// Reading a whole file as text, and parts of it again later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::support {

// The bytes of `file` when it is a regular file that reads whole; nothing otherwise (a directory,
// a missing or unreadable file, a read error half-way).
std::optional<std::string> read_regular_file(const std::filesystem::path& file);

// A regular file held open, so that parts of the text read from it can be read again later
// instead of being kept in memory.
class OpenFile {
public:
    // The file, when it is a regular file that can be opened for reading.
    static std::optional<OpenFile> open(const std::filesystem::path& file);

    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    // The whole text, or nothing after a read error.
    std::optional<std::string> read_all() const;
    // Reads `size` bytes at `offset` into `to`; false unless all of them were read.
    bool read_at(std::uint64_t offset, std::size_t size, char* to) const;
    // Whether the file still has the size and modification time it had when it was opened: a
    // file that was written in place since then no longer holds the text read from it. (A file
    // replaced by a rename keeps its old text: the open file is the replaced one.)
    bool unchanged() const;

private:
    struct Stamp {
        std::int64_t size = 0;
        std::int64_t mtime_sec = 0;
        std::int64_t mtime_nsec = 0;
        bool operator==(const Stamp&) const = default;
    };
    OpenFile(int fd, Stamp stamp) : fd_(fd), stamp_(stamp) {}
    static std::optional<Stamp> stamp_of(int fd);

    int fd_ = -1;
    Stamp stamp_;
};

}  // namespace velmora::support
