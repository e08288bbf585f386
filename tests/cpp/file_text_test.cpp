/*
 * Checks that read_regular_file returns the exact bytes of regular files (empty, holding a NUL,
 * and over 3 MiB), and returns nullopt for a FIFO, a directory or a missing path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "support/file_text.h"
#include "temp_dir.h"

namespace velmora::support {
namespace {

TEST(ReadRegularFile, ReadsWholeFilesAndNothingElse) {
    TempDir dir;
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    struct Case {
        const char* name;
        std::string text;
    };
    // The length argument keeps the embedded NUL, which the C-string constructor would cut the
    // text at.
    const Case files[] = {{"empty", ""}, {"small", std::string("a\0b\nc", 5)}, {"big", big}};
    for (const auto& c : files) {
        EXPECT_EQ(read_regular_file(dir.write(c.name, c.text)), c.text) << c.name;
    }
    // A FIFO with no writer is refused at once rather than waited on.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_regular_file(dir.path() / "fifo"), std::nullopt);
    EXPECT_EQ(read_regular_file(dir.path()), std::nullopt);
    EXPECT_EQ(read_regular_file(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace velmora::support
