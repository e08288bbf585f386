// A FILE* that writes into memory, for tests that compare printed text exactly.
#pragma once

#include <stdio.h>
#include <stdlib.h>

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

} // namespace velmora
