// A serial directory walker that honours ignore files.
//
// - Hidden entries are walked; symbolic links are reported but never followed (a root that is
//   a link is resolved first).
// - .ignore files apply everywhere: in every walked directory and in every directory above the
//   root. .gitignore files apply only inside a git work tree (a directory holding a `.git` entry,
//   searched upward from the root): those of the walked directories and those between the work
//   tree's top and the root. Neither the global excludes file nor .git/info/exclude is read.
// - A deeper ignore file wins over a shallower one; in one directory .ignore wins over
//   .gitignore. An ignored directory is not entered, so nothing below it can be re-included.
// - Directories named in `skip_dir_names` (exact bytes) are not entered. The root itself is
//   never filtered.
// - Errors (a missing root, an unreadable directory, an entry that vanished) are dropped: the
//   walk goes on with what it can read.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::discovery {

enum class EntryKind { File, Directory, Symlink, Other };

struct WalkEntry {
    // The root resolved to its canonical form, then entry names below it: since no link is
    // followed below the root, every file and directory path is canonical as it stands.
    // Both views are valid only during the visit call.
    std::string_view path;
    std::string_view name;  // the last component
    EntryKind kind;  // of the entry itself, links not followed (the root excepted)
    std::size_t depth;  // 0 for the root
};

struct WalkOptions {
    bool use_gitignore = true;
    bool use_ignore_files = true;  // .ignore
    std::vector<std::string> skip_dir_names;
};

// Calls `visit` for the root (a directory or file) and, below a directory root, for every entry
// that is neither ignored nor skipped, parents before children, siblings in byte order of name.
void walk(std::string_view root, const WalkOptions& options, const std::function<void(const WalkEntry&)>& visit);

// The top of the git work tree holding `dir` (an absolute path): the nearest of `dir` and its
// ancestors that has a `.git` entry, directory or file.
std::optional<std::string> find_work_tree(std::string_view dir);

}  // namespace velmora::discovery
