/*
 * Asks the terminal on standard output for its column count once, during static initialization.
 * Builds dim rules of "═", either of a given count or of that width.
 */
#include "reporter/width.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "reporter/format/color.h"

namespace velmora::reporter {

namespace {

constexpr std::size_t kMaxWidth = 100;
constexpr std::size_t kFallbackWidth = 80;

std::size_t query_terminal_width() {
    if (isatty(STDOUT_FILENO) != 1) return kFallbackWidth;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kFallbackWidth;
    return std::min<std::size_t>(size.ws_col, kMaxWidth);
}

}  // namespace

const std::size_t WIDTH = query_terminal_width();

std::string rule(std::size_t count, bool color) {
    std::string run;
    // Each "═" takes three bytes in UTF-8.
    run.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) run += "═";
    return format::color_dim(run, color);
}

std::string rule(bool color) { return rule(WIDTH, color); }

}  // namespace velmora::reporter
