// File discovery: the glob matcher, ignore files checked against git itself, the walker, and
// test/conftest collection on real directory trees.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "discovery/file_discovery.h"
#include "discovery/glob.h"
#include "discovery/ignore.h"
#include "discovery/walk.h"
#include "log_capture.h"
#include "support/log.h"
#include "temp_dir.h"

namespace velmora::discovery {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Helpers

std::string shell_quote(const std::string& text) {
    // Wraps the text in single quotes, so the shell expands nothing inside; each embedded quote
    // closes the quoted run, adds an escaped quote and reopens it, e.g. it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Runs a shell command and returns its standard output (bytes, NULs included).
std::string run_command(const std::string& command) {
    // The pclose deleter closes the pipe on every return path; when popen fails the result is
    // empty, the same as a command that printed nothing, and the command's exit status is never
    // looked at.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    return out;
}

// Splits the output of git's -z mode at NUL bytes and drops empty pieces, so a trailing NUL or two
// NULs in a row add nothing; e.g. "a\0b\0" gives begin 0, end 1, "a", then begin 2, end 3, "b",
// then begin 4 equals the size and the loop stops. The set also removes duplicates and sorts.
std::set<std::string> split_nul(const std::string& text) {
    std::set<std::string> parts;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\0', begin);
        // Output without a final NUL still yields its last piece.
        if (end == std::string::npos) end = text.size();
        if (end > begin) parts.insert(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

// git, reading nothing but the repository's own .gitignore files.
std::string git(const fs::path& repo, const std::string& args) {
    // The environment variables keep system and global config out and point HOME nowhere,
    // core.excludesFile=/dev/null drops user excludes and core.ignoreCase=false makes matching
    // case-sensitive. `args` is appended unquoted, so callers may add redirections, and must quote
    // any path in them themselves.
    return "cd " + shell_quote(repo.string()) +
        " && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null HOME=/nonexistent"
        " git -c core.excludesFile=/dev/null -c core.ignoreCase=false " +
        args;
}

void git_init(const fs::path& repo) {
    // stderr is merged into stdout here and the output is discarded.
    run_command(git(repo, "init -q . 2>&1"));
    // git init writes a commented template here; keep it empty so only .gitignore files count.
    std::ofstream(repo / ".git" / "info" / "exclude", std::ios::trunc);
}

// Every file below `dir` (relative to `dir`), .git excepted: the candidates for check-ignore.
std::set<std::string> all_files(const fs::path& dir) {
    // Lists every non-directory entry, with symlinks counted as entries whatever they point to, so
    // a directory holding nothing contributes no name, just as git lists no empty directory.
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        // Matches an entry named .git whether it is a directory or a file;
        // disable_recursion_pending keeps the iterator from descending into it.
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        // is_symlink is checked first, so a link to a directory is listed as a leaf; the iterator
        // does not follow directory links by default, so their targets are never walked.
        if (it->is_symlink() || !it->is_directory()) files.insert(it->path().lexically_relative(dir).string());
    }
    return files;
}

// Two sets of repo-relative paths that expect_same_as_git requires to be disjoint and, together,
// to cover every entry all_files finds.
struct GitOracle {
    std::set<std::string> untracked;  // ls-files --others --exclude-standard: what git keeps
    std::set<std::string> ignored;  // check-ignore over every file
};

GitOracle ask_git(const fs::path& repo) {
    GitOracle oracle;
    // Nothing is ever committed in these repositories, so every file git keeps shows up as
    // untracked and this list is the whole kept set.
    oracle.untracked = split_nul(run_command(git(repo, "ls-files -z --others --exclude-standard 2>/dev/null")));
    std::string candidates;
    // The candidates are NUL-separated, so names with spaces, tabs, trailing blanks or quote
    // characters reach check-ignore verbatim.
    for (const std::string& file : all_files(repo)) candidates += file + '\0';
    // The list is written beside the repository, not inside it, so it never becomes a candidate
    // itself or shows up as an untracked file.
    fs::path list = repo.parent_path() / (repo.filename().string() + ".candidates");
    std::ofstream(list, std::ios::binary) << candidates;
    oracle.ignored =
        split_nul(run_command(git(repo, "check-ignore -z --stdin 2>/dev/null < " + shell_quote(list.string()))));
    fs::remove(list);
    return oracle;
}

// Our walk's files (every non-directory entry), relative to `base`.
std::set<std::string> walked_files(const fs::path& root, const fs::path& base, WalkOptions options = {}) {
    // `options` is a copy, so filling in the default does not reach the caller; a caller that
    // passes its own skip names without ".git" gets a walk that descends into .git.
    if (options.skip_dir_names.empty()) options.skip_dir_names = {".git"};
    std::set<std::string> files;
    walk(root.string(), options, [&](const WalkEntry& entry) {
        // Files and symlinks both count, matching all_files, which lists links as leaves too.
        if (entry.kind != EntryKind::Directory) {
            // Paths are made relative to `base`, not `root`, so a walk from a subdirectory yields
            // repo-relative names comparable to git's.
            files.insert(fs::path(std::string(entry.path)).lexically_relative(base).string());
        }
    });
    return files;
}

std::string describe(const std::set<std::string>& files) {
    std::string text;
    // The brackets make leading or trailing blanks and tabs in a name visible in a failure
    // message, e.g. "trail " prints as [trail ].
    for (const auto& f : files) text += "  [" + f + "]\n";
    return text;
}

// The .gitignore files of a tree with their content, to explain a mismatch.
std::string describe_ignore_files(const fs::path& repo) {
    std::string text;
    for (const std::string& file : all_files(repo)) {
        if (fs::path(file).filename() != ".gitignore") continue;
        // Read in binary mode so carriage returns and any leading bytes of the file are shown
        // exactly as git and the walker see them.
        std::ifstream in(repo / file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text += "--- " + file + "\n" + content + "\n";
    }
    return text;
}

std::set<std::string> set_difference(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    // std::ranges::set_difference needs sorted input, which std::set gives.
    std::ranges::set_difference(a, b, std::inserter(out, out.end()));
    return out;
}

// Compares our walk of `repo` (and of some subdirectories) with git's view of it.
void expect_same_as_git(const fs::path& repo, const GitOracle& oracle, const std::vector<std::string>& subroots) {
    // ASSERT_* inside a void helper returns from the helper only, so a failed oracle check skips
    // the walk comparison but the calling test goes on.
    std::set<std::string> everything = all_files(repo);
    // The oracle must be self-consistent: every file is either kept or ignored.
    std::set<std::string> both;
    // If git put a path in both sets, or in neither, the oracle itself would be unreliable and
    // comparing against it would mean nothing.
    std::ranges::set_intersection(oracle.untracked, oracle.ignored, std::inserter(both, both.end()));
    ASSERT_TRUE(both.empty()) << describe(both);
    std::set<std::string> covered = oracle.untracked;
    covered.insert(oracle.ignored.begin(), oracle.ignored.end());
    ASSERT_EQ(covered, everything) << describe(set_difference(everything, covered));

    // The walk from the repo top must keep exactly the files git keeps.
    std::set<std::string> ours = walked_files(repo, repo);
    EXPECT_EQ(ours, oracle.untracked) << "ours only:\n"
                                      << describe(set_difference(ours, oracle.untracked)) << "git only:\n"
                                      << describe(set_difference(oracle.untracked, ours)) << "ignore files:\n"
                                      << describe_ignore_files(repo);

    // Walking from a subdirectory applies the .gitignore files above it too.
    for (const std::string& sub : subroots) {
        // Expected files for a subroot are git's kept files under it, judged with every .gitignore
        // in the repository, including those above the subroot.
        std::set<std::string> expected;
        for (const std::string& f : oracle.untracked) {
            // The trailing "/" keeps sibling prefixes out: for sub "a", "a/x.txt" is included but
            // "ab/x.txt" is not.
            if (f.starts_with(sub + "/")) expected.insert(f);
        }
        // The walk starts at the subdirectory but names stay relative to the repo, so they compare
        // directly with git's paths.
        std::set<std::string> from_sub = walked_files(repo / sub, repo);
        EXPECT_EQ(from_sub, expected) << "walk root " << sub << "\nours only:\n"
                                      << describe(set_difference(from_sub, expected)) << "git only:\n"
                                      << describe(set_difference(expected, from_sub)) << "ignore files:\n"
                                      << describe_ignore_files(repo);
    }
}

void expect_same_as_git(const fs::path& repo, const std::vector<std::string>& subroots = {}) {
    // Asks git afresh; RandomTreesMatchGit calls the other overload because it already holds an
    // oracle it used to choose the subroots.
    expect_same_as_git(repo, ask_git(repo), subroots);
}

std::vector<std::string> relative_all(const std::vector<fs::path>& paths, const fs::path& base) {
    std::vector<std::string> out;
    // Keeps the input order, so tests comparing against a vector also check the order
    // collect_files produced.
    for (const auto& p : paths) out.push_back(p.lexically_relative(base).string());
    return out;
}

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Glob matcher: file-name dialect

struct GlobCase {
    // Pattern text, the name it is tested against, and whether it must match.
    const char* pattern;
    std::string name;
    // Whether the pattern must match the whole name.
    bool matches;
};

TEST(Glob, FileNameDialectTable) {
    const GlobCase cases[] = {
        // default python_files patterns
        {"test_*.py", "test_a.py", true},
        {"test_*.py", "test_.py", true},
        {"test_*.py", "atest_a.py", false},
        {"test_*.py", "test_a.pyc", false},
        {"*_test.py", "a_test.py", true},
        {"*_test.py", "_test.py", true},
        {"*_test.py", "a_test.py.bak", false},
        {"Test_*.py", "test_a.py", false},  // case-sensitive
        // `*` runs over anything, '/' included, and may be empty
        {"*", "", true},
        {"*", "a/b", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYcZ", false},
        {"*.*", "noext", false},
        // `?` is one scalar, whatever its byte length
        {"?", "é", true},
        {"?", "ab", false},
        {"??", "é", false},
        {"t?st.py", "tést.py", true},
        {"?", "", false},
        // classes
        {"[abc].py", "b.py", true},
        {"[a-c].py", "d.py", false},
        {"[!a-c].py", "d.py", true},
        {"[^a].py", "a.py", false},
        {"[]].py", "].py", true},
        {"[]a].py", "a.py", true},
        {"[!]].py", "].py", false},
        {"[!]].py", "x.py", true},
        {"[a-].py", "-.py", true},
        {"[-a].py", "-.py", true},
        {"[\\]].py", "].py", true},
        {"[\\-a]", "-", true},
        {"[α-ω]", "β", true},
        {"[α-ω]", "a", false},
        {"[é]", "é", true},
        {"[[:digit:]]x", "5x", true},
        {"[[:alpha:]]", "é", false},
        {"[[:upper:][:digit:]]", "Q", true},
        {"[[:upper:][:digit:]]", "q", false},
        {"[[x]", "[", true},  // '[' without ':' is an ordinary member
        {"[*?]", "?", true},
        {"[*?]", "a", false},
        // alternatives, nested, empty
        {"{a,b}.py", "a.py", true},
        {"{a,b}.py", "b.py", true},
        {"{a,b}.py", "c.py", false},
        {"test_{x,{y,z}}.py", "test_z.py", true},
        {"test_{x,{y,z}}.py", "test_{y,z}.py", false},
        {"{,pre_}test.py", "test.py", true},
        {"{,pre_}test.py", "pre_test.py", true},
        {"{}x", "x", true},
        {"{*_test,test_*}.py", "a_test.py", true},
        {"{[ab],c}", "b", true},
        {"a,b", "a,b", true},  // ',' is literal outside braces
        // escapes
        {"\\*.py", "*.py", true},
        {"\\*.py", "a.py", false},
        {"a\\?", "a?", true},
        {"a\\?", "ab", false},
        {"\\{a\\}", "{a}", true},
        {"\\[x]", "[x]", true},
        {"\\a", "a", true},
        // directories: only a leading `**/` lets a file name through
        {"**/test_*.py", "test_a.py", true},
        {"**/test_*.py", "pkg/test_a.py", true},
        {"tests/test_*.py", "test_a.py", false},
        {"*/test_a.py", "test_a.py", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**", "a/x/y", true},
        {"{**/x,y}", "x", true},
        {"**", "anything/at/all", true},
        // bytes that are not UTF-8 are units of their own
        {"test_*.py", "test_\xff.py", true},
        {"?.py", "\xff.py", true},
        {"??.py", "\xff.py", false},
        {"[!a].py", "\xff.py", true},
        {"", "", true},
        {"", "a", false},
    };
    for (const auto& c : cases) {
        auto glob = Glob::compile(c.pattern);
        // A pattern that fails to compile stops the test at once; error() is read only on that
        // failing path, since gtest evaluates the streamed message only when the assertion fails.
        ASSERT_TRUE(glob.has_value()) << c.pattern << ": " << glob.error().text();
        EXPECT_EQ(glob->matches(c.name), c.matches) << "pattern [" << c.pattern << "] name [" << c.name << "]";
    }
}

TEST(Glob, InvalidPatternsNameThePatternAndTheFault) {
    struct Bad {
        const char* pattern;
        const char* text;
    };
    // Reading these messages, "test_[.py" reports its '[' at 6 and "é[a" reports its '[' at 2, so
    // positions count characters from 1 rather than bytes.
    const Bad cases[] = {
        {"test_[.py", "\"test_[.py\": unclosed character class (the '[' at position 6 has no closing ']')"},
        {"[]", "\"[]\": unclosed character class (the '[' at position 1 has no closing ']')"},
        {"[!]", "\"[!]\": unclosed character class (the '[' at position 1 has no closing ']')"},
        {"é[a", "\"é[a\": unclosed character class (the '[' at position 2 has no closing ']')"},
        {"[[:alpha:]", "\"[[:alpha:]\": unclosed character class (the '[' at position 1 has no closing ']')"},
        {"test_{a,b.py", "\"test_{a,b.py\": unclosed alternation (the '{' at position 6 has no closing '}')"},
        {"{a,{b}", "\"{a,{b}\": unclosed alternation (the '{' at position 1 has no closing '}')"},
        {"a}.py", "\"a}.py\": unopened alternation (the '}' at position 2 closes no '{')"},
        {"test_\\", "\"test_\\\": dangling escape (the pattern ends with a '\\' that escapes nothing)"},
        {"[z-a].py",
         "\"[z-a].py\": invalid range 'z-a' in character class at position 3 (its start comes after its end)"},
        {"[[:word:]]", "\"[[:word:]]\": unknown character class name '[:word:]'"},
        {"{a,[b}", "\"{a,[b}\": unclosed character class (the '[' at position 4 has no closing ']')"},
    };
    // Each error carries the offending pattern separately as well as inside the full message text.
    for (const auto& c : cases) {
        auto glob = Glob::compile(c.pattern);
        ASSERT_FALSE(glob.has_value()) << c.pattern;
        EXPECT_EQ(glob.error().pattern, c.pattern);
        EXPECT_EQ(glob.error().text(), c.text);
    }
}

TEST(Glob, SetMatchesAnyPatternAndFailsOnTheFirstBadOne) {
    Strings patterns = {"test_*.py", "*_test.py", "check_{a,b}.py"};
    // The set keeps one compiled glob per input pattern and matches when any of them does.
    auto set = build_glob_set(patterns);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->size(), 3u);
    EXPECT_TRUE(set->matches("test_x.py"));
    EXPECT_TRUE(set->matches("x_test.py"));
    EXPECT_TRUE(set->matches("check_b.py"));
    EXPECT_FALSE(set->matches("util.py"));

    Strings bad = {"test_*.py", "bad[", "also{"};
    // Patterns compile in order and the first failure is returned, so "also{" is never reported
    // once "bad[" has failed.
    auto failed = build_glob_set(bad);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().pattern, "bad[");

    // An empty pattern list builds an empty set, not an error, and it matches nothing.
    auto empty = build_glob_set(Strings{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->matches("test_x.py"));
}

TEST(Glob, NoBacktrackingBlowUp) {
    // A backtracking matcher needs on the order of n^4 steps here; the automaton needs n times the
    // pattern size. The test finishing at all is the point.
    std::string name(20000, 'a');
    // Each pattern is tried on a 20000-byte run of 'a', where a backtracking matcher would explode
    // before it could fail.
    for (const char* pattern : {"*a*a*a*a*a*b", "**a**a**a**b", "{*a,*b}*a*a*a*c", "*[a]*[a]*?*b"}) {
        auto glob = Glob::compile(pattern);
        ASSERT_TRUE(glob.has_value());
        EXPECT_FALSE(glob->matches(name)) << pattern;
        // Appending "b" lets the first three patterns match; the one ending in "c" cannot, so it
        // is exempted through the `||`.
        EXPECT_TRUE(glob->matches(name + "b") || std::string(pattern).ends_with("c")) << pattern;
    }
    // compile_gitignore returns a Glob directly with no error to check; the gitignore table below
    // also relies on it never failing.
    Glob gitignore = Glob::compile_gitignore("*a*a*a*a*a*b");
    EXPECT_FALSE(gitignore.matches(name));
}

// ---------------------------------------------------------------------------------------------
// Glob matcher: gitignore dialect (git's wildmatch with its path flag)

TEST(Glob, GitignoreDialectTable) {
    // Same table shape as the file-name dialect, but here `*` and `?` stop at '/', units are bytes
    // rather than characters, and braces are literal.
    const GlobCase cases[] = {
        {"*", "a", true},
        {"*", "a/b", false},  // '*' stops at '/'
        {"a/*", "a/b", true},
        {"a/*", "a/b/c", false},
        {"a/**", "a/b/c", true},
        {"a/**", "a", false},
        {"**/b", "b", true},
        {"**/b", "x/y/b", true},
        {"**/b", "xb", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "ab", false},
        {"a**b", "axxb", true},  // `**` away from separators is `*`
        {"a**b", "a/b", false},
        {"**", "a/b/c", true},
        {"?", "/", false},
        {"[!a]", "/", false},
        {"[/]", "/", false},
        {"?", "é", false},  // units are bytes
        {"??", "é", true},
        {"[a-", "a", false},  // malformed patterns match nothing
        {"x\\", "x\\", false},
        {"[[:nope:]]", "n", false},
        {"[z-a]", "b", false},  // a reversed range is empty, not an error
        {"[z-ab]", "b", true},
        {"{a,b}", "{a,b}", true},  // braces are literal
        {"{a,b}", "a", false},
        {"\\#x", "#x", true},
        {"[a-c-e]", "-", true},  // after a range, '-' is a member
        {"[a-c-e]", "d", false},
    };
    for (const auto& c : cases) {
        // No has_value check: malformed gitignore patterns still compile and simply match nothing,
        // as the cases with an unclosed '[', a trailing backslash or an unknown class name show.
        Glob glob = Glob::compile_gitignore(c.pattern);
        EXPECT_EQ(glob.matches(c.name), c.matches) << "pattern [" << c.pattern << "] text [" << c.name << "]";
    }
}

// ---------------------------------------------------------------------------------------------
// Ignore rules against git itself

TEST(IgnoreRules, CuratedFileMatchesGit) {
    TempDir tree;
    fs::path repo = tree.mkdir("repo");
    git_init(repo);
    // File names chosen to meet one rule each, among them a name with a trailing space, one ending
    // in a tab, names starting with '#' and '!', and a non-ASCII name; "only_dir" is a plain file,
    // so the "only_dir/" rule, which only matches directories, must not drop it.
    std::string files[] = {
        "keep.py",       "drop.py",   "#hash",        "!bang",         "trail ",    "trail",       "sp ace",
        "x.log",         "y.txt",     "a/keep.py",    "a/drop.py",     "a/b/x.txt", "a/b/c/x.txt", "b/x.txt",
        "deep/a/b/z.md", "deep/q.md", "only_dir",     "dir_only/f",    "n/1",       "n/x1",        "Foo/f",
        "foo/f",         "crlf.tmp",  "bom.tmp",      "tab\t",         "[ab]",      "a1",          "sub/anchored",
        "anchored",      "star*",     "\xc3\xa9.txt", "docs/x/y/z.md",
    };
    for (const auto& f : files) tree.write("repo/" + f);
    // No expected result is written anywhere in this test: whatever git decides for this file is
    // the expectation, so every rule here is checked against git's own reading of it.
    tree.write("repo/.gitignore",
               "\xEF\xBB\xBF"
               "*.py\n"
               "!keep.py\n"
               "\\#hash\n"
               "#hash comment\n"
               "\\!bang\n"
               "trail\\ \n"
               "sp ace   \n"
               "*.log\r\n"
               "crlf.tmp\r\n"
               "   \n"
               "\n"
               "a/b/\n"
               "/b/*.txt\n"
               "**/deep/**/*.md\n"
               "dir_only/\n"
               "only_dir/\n"
               "n/[[:digit:]]\n"
               "Foo\n"
               "tab\t\n"
               "\\[ab\\]\n"
               "/anchored\n"
               "star\\*\n"
               "?.txt\n"
               "docs/**/z.md\n");
    // A deeper .gitignore re-includes a/drop.py, which the top-level "*.py" rule excludes.
    tree.write("repo/a/.gitignore", "!drop.py\n");
    // Walking from a, deep and n also checks that rules from the top-level .gitignore still apply
    // when the walk starts below it.
    expect_same_as_git(repo, {"a", "deep", "n"});
}

TEST(IgnoreRules, ParentDirectoryExclusionCannotBeUndone) {
    TempDir tree;
    fs::path repo = tree.mkdir("repo");
    git_init(repo);
    // Each re-include rule below has a file that tests it: one under a directory excluded as a
    // whole, and one under a directory where only the entries are excluded.
    for (const char* f : {"build/keep.py", "build/x.py", "logs/a.log", "logs/keep.log", "out/sub/keep.txt",
                          "out/sub/x.txt", "out/top.txt", "gen/f", "gen/keep/f", "plain/f"}) {
        tree.write(std::string("repo/") + f);
    }
    tree.write("repo/.gitignore",
               "build/\n"
               "!build/keep.py\n"  // cannot re-include: build/ itself is excluded
               "logs/*\n"
               "!logs/keep.log\n"  // can: only the files are excluded
               "out/*\n"
               "!out/sub/\n"
               "out/sub/*\n"
               "!out/sub/keep.txt\n"
               "gen\n");
    tree.write("repo/gen/.gitignore", "!*\n");  // never read: gen is excluded
    // A directory that ignores everything but its own ignore file; walking from "plain" checks the
    // walker applies it to its own root.
    tree.write("repo/plain/.gitignore", "*\n!.gitignore\n");
    expect_same_as_git(repo, {"logs", "out", "plain"});
}

TEST(IgnoreRules, DeeperFilesWinAndAnchorToTheirDirectory) {
    TempDir tree;
    fs::path repo = tree.mkdir("repo");
    git_init(repo);
    for (const char* f : {"x.txt", "a/x.txt", "a/b/x.txt", "a/b/c/x.txt", "a/y.txt", "a/b/y.txt", "z/a/y.txt", "a/top",
                          "a/b/top", "top"}) {
        tree.write(std::string("repo/") + f);
    }
    tree.write("repo/.gitignore", "*.txt\ntop\n");
    // "/top" in a/.gitignore anchors to directory a, so it hits a/top but not top or a/b/top;
    // "b/y.txt" contains a slash, so it is matched relative to a only.
    tree.write("repo/a/.gitignore", "!x.txt\n/top\nb/y.txt\n");
    tree.write("repo/a/b/.gitignore", "x.txt\n!/top\n");
    expect_same_as_git(repo, {"a", "a/b", "z"});
}

TEST(IgnoreRules, LinkedIgnoreFilesAndLinkedDirectoriesMatchGit) {
    TempDir tree;
    fs::path repo = tree.mkdir("repo");
    git_init(repo);
    // rules.txt sits outside the repo; the only way it can matter is through the symlinked
    // .gitignore below.
    tree.write("rules.txt", "*.txt\n");
    tree.write("repo/.gitignore", "linkdir/\n");
    tree.link("../../rules.txt", "repo/sub/.gitignore");  // git does not follow it: not read
    tree.write("repo/sub/a.txt");
    tree.write("repo/target/b.txt");
    tree.link("../target", "repo/linkdir");  // a link, not a directory: "linkdir/" does not match it
    // A link not named by any rule is kept by git as an entry, and walked_files reports it as a
    // leaf without following it.
    tree.link("target", "repo/other");
    expect_same_as_git(repo, {"sub"});
}

TEST(IgnoreRules, NamedClassesMatchGit) {
    // Each name built below is one byte between 'a' and 'b', covering control bytes, blanks,
    // punctuation, letters of both cases, a digit, '-' and one byte above 0x7f, so every named
    // class is compared with git on ASCII and non-ASCII input.
    const std::string middles[] = {"\t", "\x01", "\x7f", "\v", "\f", "\r",   " ", "!",
                                   "_",  "~",    "x",    "Q",  "7",  "\xe9", "-"};
    for (const char* name : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct", "space",
                             "upper", "xdigit"}) {
        SCOPED_TRACE(name);
        // A fresh repository for each class, so one class's .gitignore never affects another's
        // files.
        TempDir tree;
        fs::path repo = tree.mkdir("repo");
        git_init(repo);
        for (const std::string& middle : middles) tree.write("repo/a" + middle + "b");
        // The built rule looks like "a[[:digit:]]b": exactly one byte in the middle, which must
        // belong to the named class.
        tree.write("repo/.gitignore", std::string("a[[:") + name + ":]]b\n");
        expect_same_as_git(repo);
    }
}

// Random trees with random .gitignore files drawn from tricky lines, over a fixed seed.
TEST(IgnoreRules, RandomTreesMatchGit) {
    const std::vector<std::string> dir_names = {"a", "b", "c", "build", "Foo", "deep", "sp ace", "#h", "keep"};
    const std::vector<std::string> file_names = {
        "keep.py", "x.py", "x.txt", "1.log",     "#hash", "!bang", "foo", "Foo",    "trail ", "\xc3\xa9.txt",
        "a",       "b",    "[ab]",  "test_x.py", "y.pyc", "c.txt", "x1",  "README", "z.md",   ".hidden"};
    // Lines that git treats unusually: escapes, negations, anchors, trailing blanks, a trailing
    // carriage return, malformed classes and runs of stars; each becomes a candidate .gitignore
    // line.
    const std::vector<std::string> lines = {"*.py",
                                            "!keep.py",
                                            "x.*",
                                            "/a",
                                            "a/",
                                            "/a/b",
                                            "a/b",
                                            "b/",
                                            "**/b",
                                            "a/**",
                                            "a/**/x.txt",
                                            "**/deep/**",
                                            "\\#hash",
                                            "#hash",
                                            "\\!bang",
                                            "!",
                                            "",
                                            "   ",
                                            "trail ",
                                            "trail\\ ",
                                            "foo\\ ",
                                            "*.log",
                                            "[ab]",
                                            "\\[ab\\]",
                                            "[!a]",
                                            "[^ab]*",
                                            "?",
                                            "??",
                                            "*.tx?",
                                            "!*/",
                                            "!/a/",
                                            "b/*/x.py",
                                            "**",
                                            "!**/keep*",
                                            "[a-c]",
                                            "[[:digit:]]*",
                                            "[[:upper:]]*",
                                            "Foo",
                                            "foo/",
                                            "!foo",
                                            "*/",
                                            "/*",
                                            "!/*/",
                                            "deep",
                                            "!deep/",
                                            "sp ace/",
                                            "sp\\ ace",
                                            "c/**/*.txt",
                                            "*.txt\r",
                                            "\xc3\xa9*",
                                            "?.txt",
                                            "build/",
                                            "!build",
                                            "a/*",
                                            "*/x.py",
                                            "**/*.py",
                                            "!a/**/keep.py",
                                            "keep/",
                                            "!keep",
                                            "*",
                                            "!*",
                                            "!*.txt",
                                            ".hidden",
                                            "!.gitignore",
                                            "/b/**",
                                            "**/",
                                            "#h/",
                                            "\\#h",
                                            "!x1",
                                            "[0-9]*",
                                            "[!]]*",
                                            "a/**/",
                                            "*/*/",
                                            "!*/*/",
                                            "c",
                                            "!c/",
                                            "z.*",
                                            "README",
                                            "**/keep/**",
                                            "/*.md",
                                            "x[",
                                            "[[:bogus:]]",
                                            "x\\",
                                            "[]a]*",
                                            "*[a-]",
                                            "\\x*",
                                            "a\\/b",
                                            "***",
                                            "a/***",
                                            "/**/x.txt",
                                            "**\\/x.py",
                                            "k**",
                                            "[[:alpha:]][[:digit:]]",
                                            "[!]a]*",
                                            "[a-c-e]*",
                                            "*.p[y]",
                                            "\\\\",
                                            "c/",
                                            "!c/*.txt"};
    // A fixed seed makes every round the same on each run, so a failing round can be reproduced by
    // its number.
    std::mt19937 rng(20261212);
    auto pick = [&](const std::vector<std::string>& from) {
        // Draws a uniform index, so every entry of `from` is equally likely, repeats included.
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    // True with roughly `percent` in 100 odds.
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };

    // VELMORA_ORACLE_ROUNDS runs a longer soak locally.
    int rounds = 100;
    // The variable replaces the default round count; a non-numeric value makes atoi return 0 and
    // the loop runs no rounds.
    if (const char* env = std::getenv("VELMORA_ORACLE_ROUNDS")) rounds = std::atoi(env);
    for (int round = 0; round < rounds; ++round) {
        TempDir tree;
        fs::path repo = tree.mkdir("repo");
        git_init(repo);
        // The empty string stands for the repository top and is always the first directory.
        std::vector<std::string> dirs = {""};
        for (int i = 0; i < 10; ++i) {
            std::string parent = pick(dirs);
            // A parent with two slashes is already three levels deep, so no child is added under
            // it; e.g. "a/b" may gain "a/b/c" but "a/b/c" gains nothing, which keeps trees at most
            // three levels deep.
            if (std::count(parent.begin(), parent.end(), '/') >= 2) continue;
            std::string dir = parent.empty() ? pick(dir_names) : parent + "/" + pick(dir_names);
            // Duplicate picks are dropped, so a round may end with fewer than ten subdirectories.
            if (std::ranges::find(dirs, dir) == dirs.end()) dirs.push_back(dir);
        }
        // All directories are made before any file is written, so a file name never claims a path
        // a directory needs.
        for (const std::string& dir : dirs) tree.mkdir("repo/" + dir);
        for (const std::string& dir : dirs) {
            int count = std::uniform_int_distribution<int>(1, 5)(rng);
            for (int i = 0; i < count; ++i) {
                std::string rel = (dir.empty() ? "" : dir + "/") + pick(file_names);
                // The exists check keeps a file from clobbering a directory of the same name, such
                // as "a" or "b", and skips names already written in this directory.
                if (!fs::exists(repo / rel)) tree.write("repo/" + rel);
            }
            // The top always gets a .gitignore; each subdirectory gets one half of the time.
            if (dir.empty() || chance(50)) {
                std::string content;
                int n = std::uniform_int_distribution<int>(1, 6)(rng);
                // Lines may repeat, and a line such as "" or "   " adds a blank line git must
                // skip.
                for (int i = 0; i < n; ++i) content += pick(lines) + "\n";
                tree.write("repo/" + (dir.empty() ? "" : dir + "/") + ".gitignore", content);
            }
        }
        // The trace is added after the tree is built, so every failure the comparison below
        // reports names the round that produced it.
        SCOPED_TRACE("round " + std::to_string(round));
        // Subdirectory roots: those git keeps something in (so neither they nor a parent is excluded).
        GitOracle oracle = ask_git(repo);
        std::vector<std::string> subroots;
        for (const std::string& dir : dirs) {
            if (dir.empty()) continue;
            bool kept =
                std::ranges::any_of(oracle.untracked, [&](const std::string& f) { return f.starts_with(dir + "/"); });
            if (kept) subroots.push_back(dir);
        }
        expect_same_as_git(repo, oracle, subroots);
        // Stops at the first failing round so its messages are not buried under later ones;
        // HasFailure covers every failure so far in this test.
        if (HasFailure()) break;
    }
}

TEST(IgnoreRules, MatchVerdicts) {
    // Parses rule text on its own, with no directory around it; match takes a path relative to
    // where the rules live and whether that path is a directory.
    IgnoreRules rules = IgnoreRules::parse("*.log\n!keep.log\nbuild/\n/anchored\nsub/x\n");
    // One rule per non-empty line here, the negated one included.
    EXPECT_EQ(rules.rules().size(), 5u);
    EXPECT_EQ(rules.match("a.log", false), IgnoreVerdict::Ignored);
    // "keep.log" has no slash, so it is matched against the last component at any depth, and the
    // later "!keep.log" rule overrides "*.log".
    EXPECT_EQ(rules.match("d/keep.log", false), IgnoreVerdict::Whitelisted);
    EXPECT_EQ(rules.match("build", true), IgnoreVerdict::Ignored);
    // "build/" only applies to directories, so the same name as a file gets no verdict at all.
    EXPECT_EQ(rules.match("build", false), IgnoreVerdict::None);
    EXPECT_EQ(rules.match("anchored", false), IgnoreVerdict::Ignored);
    // The leading '/' anchors the rule to the rules' own directory, so it does not reach
    // "d/anchored".
    EXPECT_EQ(rules.match("d/anchored", false), IgnoreVerdict::None);
    EXPECT_EQ(rules.match("sub/x", false), IgnoreVerdict::Ignored);
    // A slash inside "sub/x" anchors it too, even without a leading '/'.
    EXPECT_EQ(rules.match("d/sub/x", false), IgnoreVerdict::None);
    // A comment, blank and all-blank lines, a lone "!" and a lone "/" each yield no rule.
    EXPECT_TRUE(IgnoreRules::parse("# only a comment\n\n   \n!\n/\n").empty());
}

// ---------------------------------------------------------------------------------------------
// Walker

TEST(Walk, IgnoreFilesAndWorkTrees) {
    TempDir tree;
    // Outside any work tree: .gitignore means nothing, .ignore still applies.
    tree.write("plain/.gitignore", "g.txt\n");
    // No .git entry exists anywhere above "plain", so only the .ignore rule takes effect.
    tree.write("plain/.ignore", "i.txt\n");
    tree.write("plain/g.txt");
    tree.write("plain/i.txt");
    // i.txt is gone by .ignore; g.txt stays because the .gitignore is not read outside a work
    // tree, while both ignore files themselves are still listed.
    EXPECT_EQ(walked_files(tree / "plain", tree / "plain"), (std::set<std::string>{".gitignore", ".ignore", "g.txt"}));

    // A nested work tree starts at its .git entry (a file works too); outer rules stop there.
    tree.write("plain/repo/.git", "gitdir: /nonexistent\n");
    // With the .git file in place, "repo" is a work tree, so its own .gitignore applies inside it.
    tree.write("plain/repo/.gitignore", "r.txt\n");
    tree.write("plain/repo/r.txt");
    tree.write("plain/repo/g.txt");
    tree.write("plain/repo/i.txt");
    // repo/.git is a file, not a directory, so skip_dir_names does not hide it; repo/r.txt is
    // dropped by the inner .gitignore and repo/i.txt by the outer .ignore.
    EXPECT_EQ(walked_files(tree / "plain", tree / "plain"),
              (std::set<std::string>{".gitignore", ".ignore", "g.txt", "repo/.git", "repo/.gitignore", "repo/g.txt"}));
    // Walked from inside: the .ignore above still applies, the .gitignore above the work tree does not.
    EXPECT_EQ(walked_files(tree / "plain/repo", tree / "plain/repo"),
              (std::set<std::string>{".git", ".gitignore", "g.txt"}));

    // .ignore beats .gitignore in the same directory; a deeper .gitignore beats a shallower .ignore.
    fs::path repo = tree.mkdir("repo");
    // A real repository, separate from "plain", for the precedence checks.
    git_init(repo);
    tree.write("repo/.gitignore", "both.txt\n");
    tree.write("repo/.ignore", "!both.txt\n*.md\n");
    tree.write("repo/both.txt");
    tree.write("repo/sub/.gitignore", "!x.md\n");
    tree.write("repo/sub/x.md");
    tree.write("repo/sub/y.md");
    // both.txt is kept because the .ignore re-include beats the .gitignore in the same directory;
    // sub/x.md is kept because the deeper .gitignore re-includes it against the shallower "*.md";
    // sub/y.md is dropped.
    EXPECT_EQ(walked_files(repo, repo),
              (std::set<std::string>{".gitignore", ".ignore", "both.txt", "sub/.gitignore", "sub/x.md"}));

    // Switches.
    WalkOptions no_git;
    no_git.use_gitignore = false;
    // Without .gitignore files, sub's "!x.md" is not read, so "*.md" from .ignore drops x.md.
    EXPECT_FALSE(walked_files(repo, repo, no_git).contains("sub/x.md"));
    EXPECT_TRUE(walked_files(repo, repo, no_git).contains("both.txt"));
    WalkOptions no_ignore;
    no_ignore.use_ignore_files = false;
    // Without .ignore files, nothing re-includes both.txt and the .gitignore drops it.
    EXPECT_FALSE(walked_files(repo, repo, no_ignore).contains("both.txt"));
}

TEST(Walk, RootIsAlwaysWalkedAndLinksAreNotFollowed) {
    TempDir tree;
    tree.write("build/inner/f.txt");
    tree.write("build/build/g.txt");
    tree.write("target/t.txt");
    tree.link("../target", "build/link_dir");
    tree.link("../target/t.txt", "build/link_file");
    tree.link("loop", "build/loop");
    WalkOptions options;
    // "build" is both the root's name and a nested directory's name, so the same setting tests
    // both cases.
    options.skip_dir_names = {"build"};
    std::vector<std::pair<std::string, EntryKind>> seen;
    // Names are made relative to the tree, not the root, so the root itself appears as "build".
    walk((tree / "build").string(), options, [&](const WalkEntry& e) {
        seen.emplace_back(fs::path(std::string(e.path)).lexically_relative(tree.path()).string(), e.kind);
    });
    // The vector comparison also checks order: the root first, then each directory's entries by
    // name, each directory followed by its contents; build/build is skipped entirely, not even
    // reported, while each link is reported as Symlink and never followed.
    std::vector<std::pair<std::string, EntryKind>> expected = {
        {"build", EntryKind::Directory},         {"build/inner", EntryKind::Directory},
        {"build/inner/f.txt", EntryKind::File},  {"build/link_dir", EntryKind::Symlink},
        {"build/link_file", EntryKind::Symlink}, {"build/loop", EntryKind::Symlink},
    };
    EXPECT_EQ(seen, expected);

    // A root that is a link is resolved; a looping or dangling one yields nothing.
    tree.link("target", "root_link");
    std::vector<std::string> paths;
    // Default options: no skip names at all here.
    walk((tree / "root_link").string(), {}, [&](const WalkEntry& e) { paths.emplace_back(e.path); });
    // Paths are reported under the link's target, not under root_link.
    EXPECT_EQ(paths, (std::vector<std::string>{(tree / "target").string(), (tree / "target/t.txt").string()}));
    int count = 0;
    // build/loop points at itself, so resolving it as a root fails; a missing root also yields no
    // entries, the root included.
    walk((tree / "build/loop").string(), {}, [&](const WalkEntry&) { ++count; });
    walk((tree / "missing").string(), {}, [&](const WalkEntry&) { ++count; });
    EXPECT_EQ(count, 0);
}

TEST(Walk, EntriesVanishingMidWalkAreSkipped) {
    TempDir tree;
    tree.write("r/a/f");
    tree.write("r/b/g");
    tree.write("r/c/h");
    tree.write("r/d");
    // The expected order is r, then a and its f, then b, then c and its h, then d; b and d are
    // removed while a is being visited, after r has been listed.
    std::vector<std::string> names;
    walk((tree / "r").string(), {}, [&](const WalkEntry& e) {
        names.emplace_back(e.name);
        if (e.name == "a") {
            fs::remove_all(tree / "r/b");  // listed already, gone before it is read
            fs::remove(tree / "r/d");
        }
    });
    // b is still reported from the listing, but reading it fails and the walk goes on.
    EXPECT_EQ(names, (std::vector<std::string>{"r", "a", "f", "b", "c", "h", "d"}));
}

// Runs `body` as an unprivileged user when we are root (root reads every directory regardless of
// its mode); its output comes back through a pipe.
std::string as_unprivileged_user(const std::function<std::string()>& body) {
    // Not root: the body runs in this process, since the mode bits already bind the current user.
    if (::geteuid() != 0) return body();
    int fds[2];
    // Read end fds[0], write end fds[1]; the child's output returns through this pipe.
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The group is dropped before the user, because once the process is no longer root it may
        // not change its group; if either call fails the child exits with no output, which the
        // caller sees as an empty string.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        // The body runs in the forked copy of this process, so everything it captured by reference
        // is the child's own copy.
        std::string out = body();
        // _exit skips atexit handlers and stdio flushing, which would otherwise run test-framework
        // teardown and write buffered output a second time in the child.
        ssize_t written = ::write(fds[1], out.data(), out.size());
        ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    // The parent has already closed its write end, so read returns 0 once the child exits; were it
    // still open, this loop would block forever.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // The child's status is waited for, so it does not linger, but not checked; a failed child
    // shows up as missing output instead.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

TEST(Walk, UnreadableDirectoryIsSkipped) {
    // a_locked comes first by name, so the walk must get past an unreadable directory before
    // reaching the others.
    TempDir tree;
    tree.write("r/a_locked/f");
    tree.write("r/b_open/g");
    tree.write("r/c/.gitignore", "x\n");
    tree.write("r/c/h");
    // Opens the tree's top to group and others, so a process running as another user can reach the
    // directories inside it.
    fs::permissions(tree.path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec);
    // No permission bits at all: listing a_locked fails even for its owner, but not for root,
    // hence the user switch.
    fs::permissions(tree / "r/a_locked", fs::perms::none);
    std::string seen = as_unprivileged_user([&] {
        std::string out;
        for (const std::string& f : walked_files(tree / "r", tree / "r")) out += f + "\n";
        return out;
    });
    // Restored right after the walk, before the expectation, so the tree is left usable however
    // the check turns out.
    fs::permissions(tree / "r/a_locked", fs::perms::owner_all);
    // The lines come from a sorted set; a_locked/f is missing, and the walk went on to the
    // directories after it.
    EXPECT_EQ(seen, "b_open/g\nc/.gitignore\nc/h\n");
}

TEST(Walk, FindsWorkTreeTop) {
    TempDir tree;
    tree.mkdir("w/.git");
    tree.mkdir("w/a/b");
    // The search starts at the given directory and climbs to the nearest one holding a .git entry,
    // the start directory included.
    EXPECT_EQ(find_work_tree((tree / "w/a/b").string()), (tree / "w").string());
    EXPECT_EQ(find_work_tree((tree / "w").string()), (tree / "w").string());
    tree.write("w/a/.git", "gitdir: elsewhere\n");
    // A .git file counts as well as a directory, and the nearest match wins over the outer one.
    EXPECT_EQ(find_work_tree((tree / "w/a/b").string()), (tree / "w/a").string());
}

// ---------------------------------------------------------------------------------------------
// collect_files and friends

DiscoveryInput input_for(const TempDir& tree, std::vector<fs::path> roots = {}) {
    DiscoveryInput input;
    // Paths in results are compared relative to this directory.
    input.rootdir = tree.path();
    // With no roots given, the whole tree is the only root.
    input.roots = roots.empty() ? std::vector<fs::path>{tree.path()} : std::move(roots);
    return input;
}

CollectedFiles collect_ok(const DiscoveryInput& input) {
    auto collected = collect_files(input);
    // EXPECT rather than ASSERT, so a failure is recorded but the test goes on with an empty
    // result and its later expectations fail too.
    EXPECT_TRUE(collected.has_value()) << (collected ? "" : collected.error().text());
    return collected ? *collected : CollectedFiles{};
}

TEST(CollectFiles, DefaultPatternsAndDirectoryFilter) {
    TempDir tree;
    // The trees mix names on the default skip list (build, .venv, node_modules, __pycache__) with
    // near misses (Build, builds, .hidden) and files that miss the default patterns.
    for (const char* f : {"tests/test_a.py", "tests/a_test.py", "tests/util.py", "tests/test_a.txt", "build/test_b.py",
                          "x/build/test_b.py", ".venv/test_c.py", "Build/test_d.py", "builds/test_e.py",
                          ".hidden/test_x.py", "node_modules/test_n.py", "tests/__pycache__/test_p.py"}) {
        tree.write(f);
    }
    CollectedFiles got = collect_ok(input_for(tree));
    // Sorted by bytes: ".hidden" < "Build" < "builds" < "tests"; hidden directories are walked,
    // and build is skipped at any depth, since x/build/test_b.py is missing too.
    EXPECT_EQ(
        relative_all(got.files, tree.path()),
        (Strings{".hidden/test_x.py", "Build/test_d.py", "builds/test_e.py", "tests/a_test.py", "tests/test_a.py"}));
    EXPECT_TRUE(got.conftests.empty());

    // The root itself is never filtered, even when its name is listed.
    auto from_build = collect_ok(input_for(tree, {tree / "build"}));
    // Named as the root, build is walked even though it is on the skip list.
    EXPECT_EQ(relative_all(from_build.files, tree.path()), (Strings{"build/test_b.py"}));

    // Names are compared exactly: no case folding, no globbing.
    DiscoveryInput custom = input_for(tree);
    // These names replace the default list rather than adding to it: neither matches any directory
    // exactly, so .venv, node_modules and __pycache__ are walked too.
    custom.norecursedirs = {"build*", "TESTS"};
    auto unfiltered = collect_ok(custom);
    // Every file but tests/util.py and tests/test_a.txt matches the patterns, giving 10 of the 12.
    EXPECT_EQ(unfiltered.files.size(), 10u);
}

TEST(CollectFiles, FilesSortComponentByComponent) {
    TempDir tree;
    tree.write("a.b/test_y.py");
    tree.write("a/b/test_x.py");
    tree.write("a-c/test_z.py");
    tree.write("a/test_w.py");
    // Within "a", the directory "b" sorts before "test_w.py" because its first component "b" <
    // "test_w.py".
    CollectedFiles got = collect_ok(input_for(tree));
    // As whole strings "a-c/" < "a.b/" < "a/"; by components "a" comes first.
    EXPECT_EQ(relative_all(got.files, tree.path()),
              (Strings{"a/b/test_x.py", "a/test_w.py", "a-c/test_z.py", "a.b/test_y.py"}));
}

TEST(CollectFiles, GitignoreOnlyInsideWorkTree) {
    TempDir tree;
    tree.write(".gitignore", "generated/\n");
    tree.write("generated/test_g.py");
    tree.write("tests/test_t.py");
    tree.write(".ignore", "scratch/\n");
    tree.write("scratch/test_s.py");

    // Not a work tree: .gitignore has no effect, .ignore does.
    EXPECT_EQ(relative_all(collect_ok(input_for(tree)).files, tree.path()),
              (Strings{"generated/test_g.py", "tests/test_t.py"}));

    // The same tree becomes a work tree, so the .gitignore now drops generated/; the .ignore still
    // drops scratch/.
    git_init(tree.path());
    EXPECT_EQ(relative_all(collect_ok(input_for(tree)).files, tree.path()), (Strings{"tests/test_t.py"}));

    DiscoveryInput no_git = input_for(tree);
    // Turning .gitignore off restores generated/ while .ignore keeps hiding scratch/.
    no_git.use_gitignore = false;
    EXPECT_EQ(relative_all(collect_ok(no_git).files, tree.path()), (Strings{"generated/test_g.py", "tests/test_t.py"}));

    // .git/info/exclude is not read.
    std::ofstream(tree / ".git/info/exclude") << "test_t.py\n";
    // The exclude file names test_t.py, yet the file is still collected.
    EXPECT_EQ(relative_all(collect_ok(input_for(tree)).files, tree.path()), (Strings{"tests/test_t.py"}));
}

TEST(CollectFiles, GitignoreAboveTheRootApplies) {
    // The rules live at the tree top while the walk below starts at tests, so they apply from
    // above the root.
    TempDir tree;
    git_init(tree.path());
    tree.write(".gitignore", "test_skip.py\n/tests/unit/test_anchored.py\n");
    tree.write("tests/unit/test_skip.py");
    tree.write("tests/unit/test_anchored.py");
    tree.write("tests/unit/test_keep.py");
    tree.write("tests/unit/.gitignore", "!test_skip.py\n");
    tree.write("tests/other/test_skip.py");
    // tests/other/test_skip.py stays excluded by the top rule, the unit .gitignore re-includes its
    // own test_skip.py, and the rule anchored at the top still drops tests/unit/test_anchored.py.
    auto got = collect_ok(input_for(tree, {tree / "tests"}));
    EXPECT_EQ(relative_all(got.files, tree.path()), (Strings{"tests/unit/test_keep.py", "tests/unit/test_skip.py"}));
}

TEST(CollectFiles, ExplicitRootInsideAnIgnoredDirectoryIsWalked) {
    TempDir tree;
    git_init(tree.path());
    tree.write(".gitignore", "generated/\n*.tmp.py\n");
    tree.write("generated/test_g.py");
    tree.write("generated/test_h.tmp.py");
    // Named on purpose, so walked; rules from above still judge what is inside.
    auto got = collect_ok(input_for(tree, {tree / "generated"}));
    // "*.tmp.py" from the top-level .gitignore still drops test_h.tmp.py inside the named root.
    EXPECT_EQ(relative_all(got.files, tree.path()), (Strings{"generated/test_g.py"}));
    // Walked from the top, generated/ is excluded, so nothing is collected at all.
    EXPECT_TRUE(collect_ok(input_for(tree)).files.empty());
}

TEST(CollectFiles, ConftestsOfVisitedDirectories) {
    TempDir tree;
    tree.write("conftest.py");
    tree.write("tests/conftest.py");
    tree.write("tests/unit/conftest.py");
    tree.write("tests/unit/test_u.py");
    tree.write("tests/test_t.py");
    // build is skipped by default, so its conftest is never reached.
    tree.write("build/conftest.py");
    tree.write("lib/conftest.py");  // a visited directory counts even without tests

    // Every visited directory contributes its conftest.py, whether or not it holds tests.
    auto all = collect_ok(input_for(tree));
    EXPECT_EQ(relative_all(all.conftests, tree.path()),
              (Strings{"conftest.py", "lib/conftest.py", "tests/conftest.py", "tests/unit/conftest.py"}));

    // A directory root: its own conftests and those of every directory up to the root directory.
    auto unit = collect_ok(input_for(tree, {tree / "tests/unit"}));
    // Only the unit tests, but conftests come from every directory from the root directory down to
    // the walk root.
    EXPECT_EQ(relative_all(unit.files, tree.path()), (Strings{"tests/unit/test_u.py"}));
    EXPECT_EQ(relative_all(unit.conftests, tree.path()),
              (Strings{"conftest.py", "tests/conftest.py", "tests/unit/conftest.py"}));

    // An ignore rule naming the conftest file does not hide it: its directory was visited.
    tree.write(".ignore", "conftest.py\n");
    // The .ignore rule matches every conftest.py, yet all three are still collected.
    auto ignored = collect_ok(input_for(tree, {tree / "tests"}));
    EXPECT_EQ(relative_all(ignored.conftests, tree.path()),
              (Strings{"conftest.py", "tests/conftest.py", "tests/unit/conftest.py"}));
}

TEST(CollectFiles, FileRootsAndOverlappingRoots) {
    TempDir outer;
    // This conftest sits above the root directory, so it is never collected.
    outer.write("conftest.py");  // above the root directory: never collected
    fs::path project = outer.mkdir("project");
    DiscoveryInput input;
    // The root directory is the project, not the temporary tree, so collection stops climbing
    // there.
    input.rootdir = project;
    outer.write("project/conftest.py");
    outer.write("project/scripts/conftest.py");
    outer.write("project/scripts/check.py");
    outer.write("project/tests/test_a.py");
    outer.write("project/tests/sub/conftest.py");

    // A root file that does not match still brings the conftests up to the root directory.
    input.roots = {project / "scripts/check.py"};
    // check.py does not match the default patterns, so no files are collected, yet the conftests
    // of its directory and of each one above it up to the root directory still are.
    auto script = collect_ok(input);
    EXPECT_TRUE(script.files.empty());
    EXPECT_EQ(relative_all(script.conftests, outer.path()),
              (Strings{"project/conftest.py", "project/scripts/conftest.py"}));

    // Overlapping roots list the file once; conftests stay a set.
    input.roots = {project / "tests", project / "tests/test_a.py", project / "tests/"};
    // The directory, the file inside it, and the directory again with a trailing slash all name
    // the same test file.
    auto twice = collect_ok(input);
    EXPECT_EQ(relative_all(twice.files, outer.path()), (Strings{"project/tests/test_a.py"}));
    // tests/sub holds no tests but was visited during the walk, so its conftest counts.
    EXPECT_EQ(relative_all(twice.conftests, outer.path()),
              (Strings{"project/conftest.py", "project/tests/sub/conftest.py"}));

    // A missing root contributes nothing.
    input.roots = {project / "nope", project / "nope.py"};
    // Even the missing roots bring in the conftest of the root directory.
    auto none = collect_ok(input);
    EXPECT_TRUE(none.files.empty());
    EXPECT_EQ(relative_all(none.conftests, outer.path()), (Strings{"project/conftest.py"}));
}

TEST(CollectFiles, SymlinkedTestFiles) {
    TempDir tree;
    tree.write("real/target.py");
    // A link to a matching-named file inside a walked directory is not collected, and linked_dir
    // is not followed.
    tree.link("../real/target.py", "tests/test_link.py");
    tree.link("../real", "tests/linked_dir");
    tree.write("tests/test_plain.py");
    DiscoveryInput input = input_for(tree, {tree / "tests"});
    // Only the real file inside tests is found.
    EXPECT_EQ(relative_all(collect_ok(input).files, tree.path()), (Strings{"tests/test_plain.py"}));

    // Given as a root, the link is collected under its resolved path.
    input.roots = {tree / "tests/test_link.py"};
    // A link given directly as a root is followed and reported under its target's path.
    EXPECT_EQ(relative_all(collect_ok(input).files, tree.path()), (Strings{"real/target.py"}));
}

TEST(CollectFiles, InvalidPatternFailsBeforeWalking) {
    TempDir tree;
    tree.write("tests/test_a.py");
    DiscoveryInput input = input_for(tree);
    // The first pattern is valid; the second fails to compile.
    input.python_files = {"test_*.py", "test_[.py"};
    auto got = collect_files(input);
    ASSERT_FALSE(got.has_value());
    // The message is the glob compile error unchanged, naming the pattern and the position of its
    // '['.
    EXPECT_EQ(got.error().text(), "\"test_[.py\": unclosed character class (the '[' at position 6 has no closing ']')");
}

TEST(CollectFiles, NonUtf8PathsAreSkippedWithAWarning) {
    TempDir tree;
    tree.write("tests/test_ok.py");
    // The file name itself holds a byte that is not valid UTF-8.
    tree.write("tests/test_\xff.py");
    tree.write(
        "tests/\xfe"
        "dir/conftest.py");
    // Here only the directory name is invalid; the two file names are valid.
    tree.write(
        "tests/\xfe"
        "dir/test_inner.py");  // the file name is fine, its directory is not
    LogCapture logs;
    auto got = collect_ok(input_for(tree, {tree / "tests"}));
    // Only the valid path survives, and the conftest under the bad directory is dropped as well.
    EXPECT_EQ(relative_all(got.files, tree.path()), (Strings{"tests/test_ok.py"}));
    EXPECT_TRUE(got.conftests.empty());

    std::vector<std::string> lines = logs.lines();
    std::string root = tree.path().string();
    auto has_line = [&](const std::string& needle) {
        return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    };
    // The logged path is not the raw file name: the invalid byte appears as a different three-byte
    // sequence, as the expected text shows.
    EXPECT_TRUE(has_line("WARN _velmora::discovery: skipping non-UTF-8 test file path path=" + root +
                         "/tests/test_\xEF\xBF\xBD.py"));
    EXPECT_TRUE(has_line("WARN _velmora::discovery: skipping non-UTF-8 test file path path=" + root +
                         "/tests/\xEF\xBF\xBD"
                         "dir/test_inner.py"));
    EXPECT_TRUE(has_line("WARN _velmora::discovery: skipping non-UTF-8 conftest path path=" + root +
                         "/tests/\xEF\xBF\xBD"
                         "dir/conftest.py"));
    // Exactly one warning per skipped path and no other log lines.
    EXPECT_EQ(lines.size(), 3u);
}

TEST(CollectFiles, DoctestFilesAreEveryPythonFile) {
    TempDir tree;
    for (const char* f : {"pkg/__init__.py", "pkg/mod.py", "pkg/conftest.py", "tests/test_a.py", "notes.txt",
                          "build/gen.py", "pkg/data.pyc"}) {
        tree.write(f);
    }
    DiscoveryInput input = input_for(tree, {tree / "pkg", tree / "tests/test_a.py"});
    // An invalid test-file pattern causes no error here: doctest collection does not compile
    // python_files at all.
    input.python_files = {"bad["};  // not used here
    // Every .py under the roots counts, conftest.py and __init__.py included, and a file root is
    // taken as given; build/gen.py lies outside both roots.
    EXPECT_EQ(relative_all(collect_doctest_files(input), tree.path()),
              (Strings{"pkg/__init__.py", "pkg/conftest.py", "pkg/mod.py", "tests/test_a.py"}));
}

TEST(ConftestsForModules, KeepsConftestsOfAncestorDirectories) {
    // Unsorted input; the result must come back sorted.
    std::vector<fs::path> conftests = {"/r/b/conftest.py", "/r/a/conftest.py", "/r/conftest.py", "/r/a/x/conftest.py"};
    std::vector<fs::path> modules = {"/r/a/test_x.py"};
    // Sorted by components: "a" comes before "conftest.py".
    EXPECT_EQ(conftests_for_modules(conftests, modules), (std::vector<fs::path>{"/r/a/conftest.py", "/r/conftest.py"}));
    // No modules means no conftests.
    EXPECT_TRUE(conftests_for_modules(conftests, std::vector<fs::path>{}).empty());

    std::vector<fs::path> two = {"/r/a/x/test_1.py", "/r/b/test_2.py"};
    // Each module pulls in its own ancestors; /r/conftest.py, shared by both, appears once.
    EXPECT_EQ(conftests_for_modules(conftests, two),
              (std::vector<fs::path>{"/r/a/conftest.py", "/r/a/x/conftest.py", "/r/b/conftest.py", "/r/conftest.py"}));
    // Component comparison: "/r/a.b" is not an ancestor of "/r/a/..."; a sibling prefix is not one either.
    std::vector<fs::path> near = {"/r/a.b/conftest.py", "/r/a/conftest.py/conftest.py"};
    EXPECT_TRUE(conftests_for_modules(near, modules).empty());
}

TEST(NormalizePath, ResolvesOrKeeps) {
    TempDir tree;
    tree.write("real/f.py");
    tree.link("real", "alias");
    // An existing path resolves through the link to its real location.
    EXPECT_EQ(normalize_path(tree / "alias/f.py"), tree / "real/f.py");
    // Dot segments and the link both disappear when the target exists.
    EXPECT_EQ(normalize_path(tree / "alias/../real/./f.py"), tree / "real/f.py");
    // A missing absolute path comes back unchanged.
    EXPECT_EQ(normalize_path(tree / "missing.py"), tree / "missing.py");
    fs::path relative = "no/such/relative.py";
    // A missing relative path also comes back as given, not made absolute.
    EXPECT_EQ(normalize_path(relative), relative);
}

}  // namespace
}  // namespace velmora::discovery
