/*
 * Splits text into line views that point into the caller's text, and picks a plural suffix.
 */
#include "reporter/format/text.h"

namespace velmora::reporter::format {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // next differs from end only when a "\n" was found, so a "\r" is removed only before "\n",
        // and a final "a\r" keeps it.
        if (next != end && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = next;
    }
    return lines;
}

std::string_view plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

}  // namespace velmora::reporter::format
