// A FILE* that writes into memory, for tests that compare printed text exactly.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace velmora {

class CapturedOutput {
public:
    CapturedOutput() : file_(open_memstream(&buffer_, &size_)) {}
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    ~CapturedOutput() {
        fclose(file_);
        free(buffer_);
    }

    FILE* file() { return file_; }
    std::string text() {
        fflush(file_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* file_;
};

// The same, on a real file descriptor (an unnamed temporary file in append mode), for code that
// writes to the stream's descriptor as well as through the stream.
class CapturedFile {
public:
    CapturedFile() : file_(tmpfile()) {
        int fd = fileno(file_);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
    }
    CapturedFile(const CapturedFile&) = delete;
    CapturedFile& operator=(const CapturedFile&) = delete;
    ~CapturedFile() { fclose(file_); }

    FILE* file() { return file_; }
    std::string text() {
        fflush(file_);
        struct stat info {};
        fstat(fileno(file_), &info);
        std::string out(static_cast<size_t>(info.st_size), '\0');
        ssize_t n = pread(fileno(file_), out.data(), out.size(), 0);
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    }

private:
    FILE* file_;
};

}  // namespace velmora
