#include "discovery/file_discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "types/utf8.h"
#include "discovery/walk.h"
#include "module/log.h"

namespace velmora::discovery {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "_velmora::discovery";

bool metadata_readable(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_file_following_links(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Absolute, without "." components, doubled or trailing separators, so that paths naming the
// same directory compare equal component by component.
fs::path clean(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) absolute = path;
    std::string text = absolute.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// A file root: the file itself when its name matches, and the conftests of its directory and of
// every ancestor up to the root directory.
void collect_from_file(const fs::path& root, const GlobSet& matcher, const DiscoveryInput& input,
                       std::vector<fs::path>& files, ConftestSet& conftests) {
    if (matcher.matches(root.filename().native())) files.push_back(normalize_path(root));
    const fs::path rootdir = clean(input.rootdir);
    fs::path dir = clean(root).parent_path();
    while (true) {
        fs::path conftest = dir / "conftest.py";
        if (metadata_readable(conftest)) conftests.insert(normalize_path(conftest));
        if (dir == rootdir) break;
        fs::path up = dir.parent_path();
        if (up == dir || up.empty()) break;
        dir = std::move(up);
    }
}

void collect_from_directory(const fs::path& root, const GlobSet& matcher, const DiscoveryInput& input,
                            std::vector<fs::path>& files, ConftestSet& conftests) {
    WalkOptions options{.use_gitignore = input.use_gitignore, .use_ignore_files = true,
                        .skip_dir_names = input.norecursedirs};
    walk(root.native(), options, [&](const WalkEntry& entry) {
        if (entry.kind == EntryKind::File) {
            if (!matcher.matches(entry.name)) return;
            if (!utf8::is_valid(entry.path)) {
                log::warn(log_target, "skipping non-UTF-8 test file path", {{"path", utf8::lossy(entry.path)}});
                return;
            }
            // The walker's paths are canonical already (see WalkEntry::path).
            files.emplace_back(std::string(entry.path));
        } else if (entry.kind == EntryKind::Directory) {
            std::string conftest(entry.path);
            if (!conftest.ends_with('/')) conftest += '/';
            conftest += "conftest.py";
            struct stat st;
            if (::lstat(conftest.c_str(), &st) != 0) return;
            bool is_link = S_ISLNK(st.st_mode);
            if (is_link && !metadata_readable(conftest)) return;  // a dangling link
            if (!utf8::is_valid(conftest)) {
                log::warn(log_target, "skipping non-UTF-8 conftest path", {{"path", utf8::lossy(conftest)}});
                return;
            }
            // In a canonical directory only a link needs resolving.
            conftests.insert(is_link ? normalize_path(conftest) : fs::path(std::move(conftest)));
        }
    });
}

} // namespace

fs::path normalize_path(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec || !utf8::is_valid(canonical.native())) return path;
    return canonical;
}

void collect_from(const fs::path& root, const GlobSet& matcher, const DiscoveryInput& input,
                  std::vector<fs::path>& files, ConftestSet& conftests) {
    if (is_file_following_links(root)) {
        collect_from_file(root, matcher, input, files, conftests);
    } else {
        collect_from_directory(root, matcher, input, files, conftests);
    }
}

std::expected<CollectedFiles, GlobError> collect_files(const DiscoveryInput& input) {
    auto matcher = build_glob_set(input.python_files);
    if (!matcher) return std::unexpected(std::move(matcher.error()));
    ConftestSet conftests;
    fs::path root_conftest = input.rootdir / "conftest.py";
    if (metadata_readable(root_conftest)) conftests.insert(normalize_path(root_conftest));
    std::vector<fs::path> files;
    for (const fs::path& root : input.roots) collect_from(root, *matcher, input, files, conftests);
    std::stable_sort(files.begin(), files.end());
    return CollectedFiles{std::move(files), {conftests.begin(), conftests.end()}};
}

std::vector<fs::path> collect_doctest_files(const DiscoveryInput& input) {
    static const std::string python_source[] = {"*.py"};
    GlobSet matcher = *build_glob_set(python_source);
    ConftestSet scratch;
    std::vector<fs::path> files;
    for (const fs::path& root : input.roots) collect_from(root, matcher, input, files, scratch);
    std::stable_sort(files.begin(), files.end());
    return files;
}

std::vector<fs::path> conftests_for_modules(std::span<const fs::path> conftests, std::span<const fs::path> modules) {
    std::set<fs::path> ancestors;
    for (const fs::path& module : modules) {
        for (fs::path dir = clean(module).parent_path();; dir = dir.parent_path()) {
            if (!ancestors.insert(dir).second) break;  // the rest of the chain is in already
            if (dir.empty() || dir.parent_path() == dir) break;
        }
    }
    std::vector<fs::path> kept;
    for (const fs::path& conftest : conftests) {
        if (ancestors.contains(clean(conftest).parent_path())) kept.push_back(conftest);
    }
    std::stable_sort(kept.begin(), kept.end());
    return kept;
}

} // namespace velmora::discovery
