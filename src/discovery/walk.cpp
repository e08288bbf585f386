/*
 * Implements walk with a Walker that keeps one growing path buffer and a stack of Level records,
 * one for each directory, above or below the root, that holds ignore rules. run resolves the root,
 * visits it, loads the ignore files of its ancestors, then walk_directory recurses depth-first
 * over byte-sorted entries. Each directory pushes its Level before its children are filtered and
 * pops it afterwards, and is_ignored reads the stack deepest first. in_work_tree_ and git_floor_
 * are saved and restored around each directory, so a nested work tree changes only its own
 * subtree.
 */
#include "discovery/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "discovery/ignore.h"

namespace velmora::discovery {

namespace {

struct DirEntry {
    std::string name;
    EntryKind kind;
};

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISLNK(mode)) return EntryKind::Symlink;
    return EntryKind::Other;
}

// The entries of a directory, typed from the listing itself where the file system says, with
// one lstat otherwise. False when the directory cannot be opened; entries that vanish between
// the listing and the lstat are left out.
bool read_dir(const std::string& path, std::vector<DirEntry>& out) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return false;
    // fstatat below resolves entry names against this open directory, so no joined path is needed.
    int fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        EntryKind kind;
        switch (entry->d_type) {
            case DT_REG: kind = EntryKind::File; break;
            case DT_DIR: kind = EntryKind::Directory; break;
            case DT_LNK: kind = EntryKind::Symlink; break;
            // Some file systems leave d_type unknown; the lstat-style call (AT_SYMLINK_NOFOLLOW)
            // keeps links typed as links. If it fails, the entry vanished and is left out.
            case DT_UNKNOWN: {
                struct stat st;
                if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                kind = kind_of_mode(st.st_mode);
                break;
            }
            default: kind = EntryKind::Other; break;
        }
        out.push_back({std::string(name), kind});
    }
    return true;
}

std::string join(std::string_view dir, std::string_view name) {
    std::string path(dir);
    // Avoids a doubled slash when the directory is "/": join("/", ".git") gives "/.git", and
    // join("/a", "b") gives "/a/b".
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

std::string_view parent_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    // "/a/b" gives "/a", "/a" gives "/", and "/" gives "/" itself, which is how the upward loops
    // detect the top. A path without a slash gives empty.
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The ignore files of one directory, matched against paths relative to it.
struct Level {
    std::size_t prefix_length;  // bytes of "dir/" in front of every path below the directory
    std::optional<IgnoreRules> ignore_file;
    std::optional<IgnoreRules> gitignore;
};

// The length of "dir/": "/a" gives 3 and "/" gives 1, so substr(prefix_length) turns "/a/x.py"
// into "x.py".
std::size_t prefix_length_of(std::string_view dir) { return dir.ends_with('/') ? dir.size() : dir.size() + 1; }

class Walker {
public:
    Walker(const WalkOptions& options, const std::function<void(const WalkEntry&)>& visit)
        : options_(options), visit_(visit) {}

    void run(std::string_view root) {
        // realpath with a null buffer allocates the result, which std::free releases; failure ends
        // the walk without visiting anything.
        std::unique_ptr<char, void (*)(void*)> real(::realpath(std::string(root).c_str(), nullptr), std::free);
        if (!real) return;  // missing root, dangling link, link loop
        path_ = real.get();
        struct stat st;
        if (::stat(path_.c_str(), &st) != 0) return;
        EntryKind kind = kind_of_mode(st.st_mode);
        // The root is visited before any filter runs, so it is never ignored or skipped.
        visit_(WalkEntry{path_, name_of(path_), kind, 0});
        if (kind != EntryKind::Directory) return;
        // Ancestor levels are loaded first so they sit at the bottom of levels_, below every level
        // walk_directory pushes.
        load_levels_above_root();
        walk_directory(0);
    }

private:
    static std::string_view name_of(std::string_view path) {
        std::size_t slash = path.rfind('/');
        return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
    }

    // Ignore files of the root's ancestors: .ignore all the way up, .gitignore from the top of
    // the work tree down.
    void load_levels_above_root() {
        std::optional<std::string> work_tree;
        // The search starts at the root itself; if the root holds .git, no ancestor is long enough
        // to pass the work-tree test below.
        if (options_.use_gitignore) work_tree = find_work_tree(path_);
        in_work_tree_ = work_tree.has_value();
        std::vector<std::string_view> ancestors;
        // Collects the parent, grandparent and so on up to "/", for example "/a" and "/" for root
        // "/a/b"; for root "/" the loop body never runs.
        for (std::string_view dir = parent_of(path_); !dir.empty() && dir != path_;) {
            ancestors.push_back(dir);
            std::string_view up = parent_of(dir);
            if (up == dir) break;
            dir = up;
        }
        // Shallowest first, so deeper directories get higher indices in levels_ and take
        // precedence in is_ignored.
        std::reverse(ancestors.begin(), ancestors.end());
        for (std::string_view dir : ancestors) {
            Level level{prefix_length_of(dir), std::nullopt, std::nullopt};
            if (options_.use_ignore_files) level.ignore_file = read_ignore_file(join(dir, ".ignore"));
            // The ancestors lie on one chain, so a path at least as long as the work-tree top is
            // that top or below it: with top "/repo" and root "/repo/src", "/repo" qualifies and
            // "/" does not.
            bool inside_work_tree = work_tree && dir.size() >= work_tree->size();
            if (inside_work_tree) level.gitignore = read_ignore_file(join(dir, ".gitignore"));
            if (level.ignore_file || level.gitignore) levels_.push_back(std::move(level));
        }
    }

    bool is_ignored(bool is_dir) const {
        // Deepest level first, and within a level .ignore before .gitignore; the first verdict
        // other than None decides, and every other verdict than Ignored keeps the entry.
        for (std::size_t i = levels_.size(); i-- > 0;) {
            const Level& level = levels_[i];
            // With a level at "/repo" (prefix 6) and path_ "/repo/src/x.py", the patterns see
            // "src/x.py".
            std::string_view relative = std::string_view(path_).substr(level.prefix_length);
            if (level.ignore_file) {
                IgnoreVerdict verdict = level.ignore_file->match(relative, is_dir);
                if (verdict != IgnoreVerdict::None) return verdict == IgnoreVerdict::Ignored;
            }
            // Levels below git_floor_ belong to an enclosing work tree, so their .gitignore rules
            // are skipped here while their .ignore rules still apply.
            if (level.gitignore && i >= git_floor_) {
                IgnoreVerdict verdict = level.gitignore->match(relative, is_dir);
                if (verdict != IgnoreVerdict::None) return verdict == IgnoreVerdict::Ignored;
            }
        }
        return false;
    }

    bool skipped_by_name(std::string_view name) const {
        return std::ranges::find(options_.skip_dir_names, name) != options_.skip_dir_names.end();
    }

    static bool has_regular_file(const std::vector<DirEntry>& entries, std::string_view name) {
        return std::ranges::any_of(entries,
                                   [&](const DirEntry& e) { return e.name == name && e.kind == EntryKind::File; });
    }

    // Walks the directory at path_, whose own entry has been visited already.
    void walk_directory(std::size_t depth) {
        std::vector<DirEntry> entries;
        if (!read_dir(path_, entries)) return;
        // Sorting by name bytes gives the sibling order that walk promises.
        std::ranges::sort(entries, {}, &DirEntry::name);

        bool saved_in_work_tree = in_work_tree_;
        std::size_t saved_git_floor = git_floor_;
        // A `.git` entry of any kind, directory or file, marks the top of a work tree.
        if (options_.use_gitignore &&
            std::ranges::any_of(entries, [](const DirEntry& e) { return e.name == ".git"; })) {
            // A (nested) work tree starts here: .gitignore files above it no longer apply.
            in_work_tree_ = true;
            // Set before this directory's own level is pushed, so its own .gitignore still counts.
            git_floor_ = levels_.size();
        }
        Level level{prefix_length_of(path_), std::nullopt, std::nullopt};
        // Only a regular file is read: a symbolic link named .ignore has kind Symlink and is
        // passed over.
        if (options_.use_ignore_files && has_regular_file(entries, ".ignore")) {
            level.ignore_file = read_ignore_file(join(path_, ".ignore"));
        }
        if (options_.use_gitignore && in_work_tree_ && has_regular_file(entries, ".gitignore")) {
            level.gitignore = read_ignore_file(join(path_, ".gitignore"));
        }
        bool pushed = level.ignore_file || level.gitignore;
        if (pushed) levels_.push_back(std::move(level));

        // The length to restore path_ to after each child, including after a recursive call that
        // lengthened it.
        std::size_t base = path_.size();
        for (const DirEntry& entry : entries) {
            bool is_dir = entry.kind == EntryKind::Directory;
            // The skip list applies only to entries typed Directory and is checked before any
            // ignore rule; a symbolic link to a directory is not filtered by it.
            if (is_dir && skipped_by_name(entry.name)) continue;
            // Only the root "/" already ends in a slash.
            if (path_.back() != '/') path_ += '/';
            std::size_t name_at = path_.size();
            path_ += entry.name;
            // An ignored directory is neither visited nor entered, so nothing below it is
            // considered.
            if (!is_ignored(is_dir)) {
                visit_(WalkEntry{path_, std::string_view(path_).substr(name_at), entry.kind, depth + 1});
                if (is_dir) walk_directory(depth + 1);
            }
            path_.resize(base);
        }

        // Undone in reverse of the setup so that the next sibling sees its parent's state.
        if (pushed) levels_.pop_back();
        in_work_tree_ = saved_in_work_tree;
        git_floor_ = saved_git_floor;
    }

    // Stored as references: both arguments must outlive the Walker, which walk guarantees by using
    // it only within the call.
    const WalkOptions& options_;
    const std::function<void(const WalkEntry&)>& visit_;
    std::string path_;  // the entry being looked at; grows and shrinks with the walk
    std::vector<Level> levels_;
    bool in_work_tree_ = false;
    std::size_t git_floor_ = 0;  // levels below this index belong to an enclosing work tree
};

}  // namespace

void walk(std::string_view root, const WalkOptions& options, const std::function<void(const WalkEntry&)>& visit) {
    Walker(options, visit).run(root);
}

// lstat rather than stat, so a .git file or link counts as well as a directory; the loop checks
// "dir/.git", then each parent's, stopping after "/" or when a path without a slash runs out.
std::optional<std::string> find_work_tree(std::string_view dir) {
    std::string current(dir);
    while (!current.empty()) {
        struct stat st;
        if (::lstat(join(current, ".git").c_str(), &st) == 0) return current;
        std::string_view up = parent_of(current);
        if (up == current) break;
        current = std::string(up);
    }
    return std::nullopt;
}

}  // namespace velmora::discovery
