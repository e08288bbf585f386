/*
 * Helpers for the report text: a path shortened to the project root, a failure message split from
 * its captured output, and the exception type name a message starts with.
 */
#include "reporter/report_context.h"

namespace velmora::reporter {

namespace {

constexpr std::string_view kCaptureHeader = "\n----- captured output -----\n";

bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

}  // namespace

std::string project_relative(const std::filesystem::path& path, const std::filesystem::path& root) {
    if (root.empty() || path.is_relative()) return path.generic_string();
    std::filesystem::path relative = path.lexically_relative(root);
    // lexically_relative gives a path starting with ".." when the path lies outside the root (for
    // example, /a/b against /a/c gives ../b), so the full path is kept.
    if (relative.empty() || *relative.begin() == "..") return path.generic_string();
    return relative.generic_string();
}

SplitMessage split_captured_output(std::string_view message) {
    std::size_t at = message.find(kCaptureHeader);
    if (at == std::string_view::npos) return {message, {}};
    return {message.substr(0, at), message.substr(at + kCaptureHeader.size())};
}

std::string_view exception_type(std::string_view message) {
    std::size_t colon = message.find(": ");
    if (colon == 0 || colon == std::string_view::npos) return {};
    std::string_view name = message.substr(0, colon);
    for (char c : name) {
        if (!is_identifier_char(c)) return {};
    }
    // A leading digit rejects names such as "3.14" in "3.14: x".
    if (name.front() >= '0' && name.front() <= '9') return {};
    return name;
}

}  // namespace velmora::reporter
