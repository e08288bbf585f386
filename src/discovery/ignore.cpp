/*
 * Loads an ignore file into an ordered rule list and answers whether a relative path is ignored or
 * re-included. read_ignore_file reads the whole regular file and passes the bytes to
 * IgnoreRules::parse. parse splits the bytes into lines and hands each one to parse_line, which
 * uses trim_trailing_spaces. match scans the rules from last to first, so the last matching line
 * decides.
 */
#include "discovery/ignore.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::discovery {

namespace {

// Drops trailing spaces that no backslash protects: "a\ " keeps its escaped space, "a  " loses both.
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t keep = line.size();
    std::optional<std::size_t> first_trailing_space;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (!first_trailing_space) first_trailing_space = i;
        } else if (line[i] == '\\') {
            ++i;
            if (i >= line.size()) return line;  // a lone final '\' keeps the line as it is
            first_trailing_space.reset();
        } else {
            first_trailing_space.reset();
        }
    }
    if (first_trailing_space) keep = *first_trailing_space;
    return line.substr(0, keep);
}

std::optional<IgnoreRule> parse_line(std::string_view line) {
    // The comment test runs before trimming, and only a leading '#' counts, so "\#x" reaches the
    // glob.
    if (line.empty() || line.front() == '#') return std::nullopt;
    line = trim_trailing_spaces(line);
    IgnoreRule rule;
    if (!line.empty() && line.front() == '!') {
        rule.negated = true;
        line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
        rule.dir_only = true;
        line.remove_suffix(1);
    }
    // The test runs after the trailing '/' is removed, so "build/" matches any entry named build,
    // while "/build" and "a/b" match against the relative path.
    rule.whole_path = line.find('/') != std::string_view::npos;
    // A leading '/' only anchors the pattern to the file's directory.
    if (rule.whole_path && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) return std::nullopt;  // "", "/", "!" and the like match nothing
    rule.glob = Glob::compile_gitignore(line);
    return rule;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view content) {
    IgnoreRules rules;
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    while (!content.empty()) {
        std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        // A last line without '\n' takes the rest of the content, so it is still parsed.
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto rule = parse_line(line)) rules.rules_.push_back(std::move(*rule));
    }
    return rules;
}

IgnoreVerdict IgnoreRules::match(std::string_view relative_path, bool is_dir) const {
    std::size_t slash = relative_path.rfind('/');
    // For "a/b/c.txt" the name is "c.txt".
    std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        // Skipping here lets an earlier rule still decide for a file.
        if (it->dir_only && !is_dir) continue;
        if (it->glob.matches(it->whole_path ? relative_path : name)) {
            return it->negated ? IgnoreVerdict::Whitelisted : IgnoreVerdict::Ignored;
        }
    }
    return IgnoreVerdict::None;
}

std::optional<IgnoreRules> read_ignore_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::string content;
    // Directories, FIFOs and other non-regular files give nothing.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        char buffer[16384];
        while (true) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A read interrupted by a signal is retried rather than treated as a failure.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            content.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return IgnoreRules::parse(content);
}

}  // namespace velmora::discovery
