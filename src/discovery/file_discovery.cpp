#include "discovery/file_discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "discovery/walk.h"
#include "support/log.h"
#include "types/utf8.h"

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

// The conftests of `dir` and of every directory above it up to the project root; nothing above
// the root, and nothing for a directory outside it.
void add_ancestor_conftests(fs::path dir, const fs::path& rootdir, ConftestSet& conftests) {
    const fs::path root = clean(rootdir);
    dir = clean(dir);
    auto [root_end, dir_it] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
    if (root_end != root.end()) return;
    while (true) {
        fs::path conftest = dir / "conftest.py";
        if (metadata_readable(conftest)) conftests.insert(normalize_path(conftest));
        if (dir == root) break;
        fs::path up = dir.parent_path();
        if (up == dir || up.empty()) break;
        dir = std::move(up);
    }
}

// A file root: the file itself when its name matches, and the conftests of its directory and of
// every ancestor up to the root directory.
void collect_from_file(const fs::path& root, const GlobSet& matcher, const DiscoveryInput& input,
                       std::vector<fs::path>& files, ConftestSet& conftests) {
    if (matcher.matches(root.filename().native())) files.push_back(normalize_path(root));
    add_ancestor_conftests(clean(root).parent_path(), input.rootdir, conftests);
}

// A directory root: the test files and conftests below it, and the conftests of the directories
// above it up to the project root, which serve its tests as well.
void collect_from_directory(const fs::path& root, const GlobSet& matcher, const DiscoveryInput& input,
                            std::vector<fs::path>& files, ConftestSet& conftests) {
    fs::path above = clean(root).parent_path();
    if (clean(root) != clean(input.rootdir)) add_ancestor_conftests(above, input.rootdir, conftests);
    WalkOptions options{
        .use_gitignore = input.use_gitignore, .use_ignore_files = true, .skip_dir_names = input.norecursedirs};
    walk(root.native(), options, [&](const WalkEntry& entry) {
        if (entry.kind == EntryKind::File) {
            if (!matcher.matches(entry.name)) return;
            if (!utf8::is_valid(entry.path)) {
                support::log::warn(log_target, "skipping non-UTF-8 test file path",
                                   {{"path", utf8::lossy(entry.path)}});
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
                support::log::warn(log_target, "skipping non-UTF-8 conftest path", {{"path", utf8::lossy(conftest)}});
                return;
            }
            // In a canonical directory only a link needs resolving.
            conftests.insert(is_link ? normalize_path(conftest) : fs::path(std::move(conftest)));
        }
    });
}

}  // namespace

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
    // Overlapping roots ("tests tests/test_a.py") reach a file twice; it is collected once.
    files.erase(std::unique(files.begin(), files.end()), files.end());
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

}  // namespace velmora::discovery
