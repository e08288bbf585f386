/*
 * Plans and applies the `migrate` command. Planner finds the project root, reads the pytest
 * settings, walks the candidate Python files and rewrites each one through migrate_source. Along
 * the way it gathers marks, defined fixtures and requests for pytest-only fixtures, then
 * translates the settings into a [tool.velmora] table for pyproject.toml. Everything goes into a
 * Plan of FileChanges and Problems, and nothing is written while planning. run_migrate then prints
 * a unified diff of each change or, with --write, replaces each file through write_change, which
 * leaves any file whose size or mtime differs from when it was read. Any problem turns the exit
 * code into TestsFailed.
 */
#include "migrate/migrate.h"
#include "support/print.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "discovery/file_discovery.h"
#include "discovery/glob.h"
#include "discovery/python_ast/parser.h"
#include "discovery/walk.h"
#include "migrate/pytest_config.h"
#include "migrate/source_rewrite.h"
#include "migrate/unified_diff.h"
#include "types/exit_code.h"
#include "types/utf8.h"

namespace velmora::migrate {

namespace fs = std::filesystem;

namespace {

// The nearest directory, from `start` up, holding a file pytest or velmora reads settings from.
fs::path project_root(const fs::path& start) {
    std::error_code ec;
    // A file given as the start is searched from its own directory.
    fs::path dir = fs::is_directory(start, ec) ? start : start.parent_path();
    for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
        for (const char* marker :
             {"pyproject.toml", "pytest.toml", ".pytest.toml", "pytest.ini", ".pytest.ini", "tox.ini", "setup.cfg"}) {
            if (fs::exists(at / marker, ec)) return at;
        }
        // The parent of the filesystem root is the root itself, so without this check the loop
        // would never end.
        if (at == at.root_path()) break;
    }
    // With no marker anywhere up the tree, the start's own directory serves as the root.
    return dir;
}

// This is purely lexical, with no links resolved. "/p/a/b" is within "/p" (relative "a/b") and
// "/q" is not ("../q"). The directory itself gives "." and counts as within.
bool is_within(const fs::path& path, const fs::path& dir) {
    auto rel = path.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

// A path outside the root shows as "../x"; only when no relative form exists is the whole path
// shown.
std::string display_of(const fs::path& path, const fs::path& root) {
    fs::path rel = path.lexically_relative(root);
    return rel.empty() ? path.generic_string() : rel.generic_string();
}

// The file as it was read, with what it takes to replace it only if it did not change since.
struct ReadFile {
    std::string text;
    // Kept so that write_change can give the replacement the same permission bits.
    mode_t mode = 0;
    // Together with `size`, this is what write_change compares to notice a file edited after it
    // was read.
    std::int64_t mtime_ns = 0;
    std::uintmax_t size = 0;
};

// stat follows links, so a link to a regular file is read through. Directories, devices and
// unreadable files give nothing.
std::optional<ReadFile> read_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ReadFile{std::move(buffer).str(), st.st_mode, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                    static_cast<std::uintmax_t>(st.st_size)};
}

// No write permission for anyone counts as read-only, even for a user who could write anyway.
bool is_read_only(const fs::path& path, mode_t mode) { return (mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0; }

// Every file to look at: the Python files under the roots, and the conftest.py files between the
// project root and each root. Symbolic links are kept as they are, to be reported or passed over.
std::vector<fs::path> candidate_files(const fs::path& root, const std::vector<fs::path>& roots,
                                      const std::vector<std::string>& skip_dir_names, bool use_gitignore) {
    // A set removes duplicates, such as a conftest.py found by both the walk and the upward climb,
    // and sorts the files by path.
    std::set<fs::path> files;
    discovery::WalkOptions options;
    options.skip_dir_names = skip_dir_names;
    options.use_gitignore = use_gitignore;
    for (const fs::path& start : roots) {
        std::error_code ec;
        // A root that is itself a symbolic link is not walked; migrate_file later reports it or
        // passes it over.
        if (fs::is_symlink(start, ec)) {
            files.insert(start);
            continue;
        }
        discovery::walk(start.string(), options, [&](const discovery::WalkEntry& entry) {
            // At depth 0, the start itself, any name passes, so a file given explicitly is kept
            // even without ".py"; deeper entries need the suffix.
            if (!entry.name.ends_with(".py") && entry.depth > 0) return;
            if (entry.kind == discovery::EntryKind::File || entry.kind == discovery::EntryKind::Symlink) {
                files.insert(fs::path(entry.path));
            }
        });
        fs::path dir = fs::is_directory(start, ec) ? start : start.parent_path();
        // This climbs from the start's directory up to the root inclusive, adding each conftest.py
        // on the way, and stops at the root or the filesystem root.
        for (fs::path at = dir; is_within(at, root) || at == root; at = at.parent_path()) {
            if (fs::is_regular_file(at / "conftest.py", ec)) files.insert(at / "conftest.py");
            if (at == root || at == at.root_path()) break;
        }
    }
    return {files.begin(), files.end()};
}

class Planner {
public:
    // Meant to be run once; `args` is held by reference and must outlive the Planner.
    Planner(const fs::path& cwd, const config::MigrateArgs& args, bool use_gitignore)
        : cwd_(cwd), args_(args), use_gitignore_(use_gitignore) {}

    // The order matters. Settings come first because roots() and test_file_patterns() read
    // translation_. All files are migrated before fixture requests are checked, so a fixture
    // defined in any file counts. migrate_config comes last because it needs every mark seen.
    Plan run() {
        fs::path start = args_.paths.empty() ? cwd_ : absolute(args_.paths.front());
        std::error_code ec;
        plan_.root = project_root(start);
        if (fs::path canonical = fs::weakly_canonical(plan_.root, ec); !ec)
            plan_.root = canonical;  // as walked paths are
        read_settings();
        std::vector<std::string> skipped =
            translation_.table.norecursedirs.value_or(discovery::DiscoveryInput{}.norecursedirs);
        for (const fs::path& file : candidate_files(plan_.root, roots(), skipped, use_gitignore_)) migrate_file(file);
        check_fixture_requests();
        migrate_config();
        // std::sort is not stable, so problems on the same path and line may come out in any
        // order.
        std::sort(plan_.problems.begin(), plan_.problems.end(), [](const Problem& a, const Problem& b) {
            return std::tie(a.path, a.line) < std::tie(b.path, b.line);
        });
        return std::move(plan_);
    }

private:
    fs::path absolute(const fs::path& path) const { return (cwd_ / path).lexically_normal(); }

    void problem(const fs::path& path, uint32_t line, std::string message) {
        // Problems are stored with paths relative to the project root for display.
        plan_.problems.push_back({display_of(path, plan_.root), line, std::move(message)});
    }

    void read_settings() {
        auto settings = read_pytest_settings(plan_.root);
        // On failure the problem is recorded, and settings_ and translation_ stay empty, so the
        // walk runs on discovery defaults.
        if (!settings) {
            const ConfigNote& note = settings.error();
            problem(plan_.root / note.file, note.line, note.message);
            return;
        }
        settings_ = std::move(*settings);
        // Translated with no marks, this only tells where the tests are; migrate_config translates
        // again once the marks are known.
        translation_ = translate_settings(settings_, {});
    }

    // The paths given, else pytest's testpaths, else velmora's, else the project root.
    std::vector<fs::path> roots() {
        std::vector<fs::path> out;
        for (const std::string& path : args_.paths) out.push_back(absolute(path));
        if (!out.empty()) return out;
        std::optional<std::vector<std::string>> testpaths = translation_.table.testpaths;
        if (!testpaths) {
            if (auto table = config::read_velmora_table(plan_.root)) testpaths = table->testpaths;
        }
        // A testpaths entry that does not exist is dropped silently.
        for (const std::string& path : testpaths.value_or(std::vector<std::string>{})) {
            std::error_code ec;
            fs::path full = (plan_.root / path).lexically_normal();
            if (fs::exists(full, ec)) out.push_back(full);
        }
        // Only when no given path and no existing testpaths entry remain does the walk cover the
        // whole project, which narrows which non-test modules are migrated.
        if (out.empty()) {
            out.push_back(plan_.root);
            whole_project_ = true;
        }
        return out;
    }

    // Whether `dir` holds a test module or a conftest.py: a module next to them supports tests.
    bool is_test_directory(const fs::path& dir) {
        // Results are cached per directory. The entry starts as false, so a directory that cannot
        // be listed stays false.
        auto [it, fresh] = test_directories_.try_emplace(dir, false);
        if (!fresh) return it->second;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            std::string name = entry.path().filename().string();
            if (name == "conftest.py" || (name.ends_with(".py") && test_file_patterns().matches(name))) {
                it->second = true;
                break;
            }
        }
        return it->second;
    }

    const discovery::GlobSet& test_file_patterns() {
        // Built once on first use. If the configured patterns fail to build, the defaults are used
        // instead.
        if (!patterns_) {
            std::vector<std::string> patterns =
                translation_.table.python_files.value_or(discovery::DiscoveryInput{}.python_files);
            auto set = discovery::build_glob_set(patterns);
            if (!set) set = discovery::build_glob_set(discovery::DiscoveryInput{}.python_files);
            patterns_ = std::move(*set);
        }
        return *patterns_;
    }

    void migrate_file(const fs::path& path) {
        std::error_code ec;
        // The link itself is never rewritten. Only a link whose target resolves outside the
        // project, or cannot be resolved, becomes a problem.
        if (fs::is_symlink(path, ec)) {
            fs::path target = fs::weakly_canonical(path, ec);
            if (ec || !is_within(target, plan_.root)) {
                problem(path, 1, "a symbolic link to a file outside the project: not followed");
            }
            return;  // a link inside the project: its target is migrated where it lives
        }
        auto file = read_file(path);
        if (!file) return problem(path, 1, "cannot be read; left untouched");
        const std::string& text = file->text;
        // Test modules and conftests can hold what pytest alone understands without naming it
        // (xunit set-up, its built-in fixtures); other modules matter when they use its API.
        SourceOptions options;
        options.test_module = test_file_patterns().matches(path.filename().string());
        bool conftest = path.filename() == "conftest.py";
        if (!options.test_module && !conftest) {
            // A cheap substring check: a plain module mentioning neither name is skipped without
            // being parsed.
            if (text.find("pytest") == std::string::npos && text.find("velmora") == std::string::npos) return;
            // Walking the whole project, the package's own modules (a pytest plugin it ships, a
            // script calling pytest.main) are no part of the suite.
            if (whole_project_ && !is_test_directory(path.parent_path())) return;
        }
        // Checked before parsing, so migrate_source only ever sees valid UTF-8.
        if (!utf8::is_valid(text)) return problem(path, 1, "not UTF-8 text; left untouched");
        auto migrated = migrate_source(text, options);
        if (!migrated) {
            // The parser reports a byte offset, which is turned into a line for the problem.
            discovery::python_ast::LineCol at = discovery::python_ast::line_col(text, migrated.error().offset);
            return problem(path, at.line, fmt::format("does not parse ({}); left untouched", migrated.error().message));
        }
        // Findings, marks and fixture requests are kept even when the file needs no edits.
        for (const Finding& f : migrated->findings) problem(path, f.line, f.message);
        marks_.insert(migrated->marks.begin(), migrated->marks.end());
        fixtures_defined_.insert(migrated->fixtures_defined.begin(), migrated->fixtures_defined.end());
        for (const FixtureRequest& r : migrated->pytest_only_fixtures) requests_.push_back({path, r});
        if (migrated->edits.empty()) return;
        std::string after = apply_edits(text, migrated->edits);
        // The rewritten text is parsed again, and a file whose edits break parsing is left as it
        // was.
        if (!migrate_source(after, options)) {
            return problem(path, 1, "the rewritten text would not parse (a fault of velmora migrate); left untouched");
        }
        // Write permission is only checked for files that would change, so an unchanged read-only
        // file raises nothing.
        if (is_read_only(path, file->mode)) return problem(path, 1, "read-only; left untouched");
        // Positional fields: path, display, before, after, create=false, mode, mtime and size as
        // read.
        plan_.changes.push_back({path, display_of(path, plan_.root), text, std::move(after), false, file->mode,
                                 file->mtime_ns, file->size});
    }

    void check_fixture_requests() {
        for (const auto& [path, request] : requests_) {
            // A request is satisfied when any scanned file defines a fixture of that name, as it
            // may override the built-in one.
            if (fixtures_defined_.contains(request.name)) continue;
            std::string hint = request.name == "tmpdir" ? "; use tmp_path (a pathlib.Path)" : "";
            problem(path, request.line,
                    fmt::format("fixture `{}` is built into pytest, not velmora{}", request.name, hint));
        }
    }

    void migrate_config() {
        ConfigTranslation translation = translate_settings(settings_, marks_);
        for (const ConfigNote& note : translation.notes) problem(plan_.root / note.file, note.line, note.message);
        fs::path pyproject = plan_.root / "pyproject.toml";
        std::error_code ec;
        // A linked pyproject.toml is only a problem when there would be keys to add.
        if (fs::is_symlink(pyproject, ec)) {
            if (!render_keys(translation.table).empty()) {
                problem(pyproject, 1, "a symbolic link: not followed; add the [tool.velmora] table by hand");
            }
            return;
        }
        std::optional<ReadFile> existing;
        if (fs::exists(pyproject, ec)) {
            existing = read_file(pyproject);
            // An existing but unreadable pyproject.toml is reported rather than overwritten.
            if (!existing) return problem(pyproject, 1, "cannot be read; add the [tool.velmora] table by hand");
        }
        PyprojectUpdate update = update_pyproject(existing ? std::optional(existing->text) : std::nullopt,
                                                  translation.table, settings_ ? settings_->label : "");
        for (const ConfigNote& note : update.notes) problem(pyproject, note.line, note.message);
        // No text means pyproject.toml needs no change.
        if (!update.text) return;
        if (existing && is_read_only(pyproject, existing->mode)) {
            return problem(pyproject, 1, "read-only; add the [tool.velmora] table by hand");
        }
        // With no existing file, create is true and mode stays empty, so write_change derives the
        // mode from the umask.
        FileChange change{pyproject,
                          display_of(pyproject, plan_.root),
                          existing ? existing->text : "",
                          std::move(*update.text),
                          !existing,
                          std::nullopt,
                          0,
                          0};
        if (existing) {
            change.mode = existing->mode;
            change.mtime_ns = existing->mtime_ns;
            change.size = existing->size;
        }
        plan_.changes.push_back(std::move(change));
    }

    fs::path cwd_;
    const config::MigrateArgs& args_;
    bool use_gitignore_ = true;
    Plan plan_;
    std::optional<PytestSettings> settings_;
    ConfigTranslation translation_;  // of the settings alone: where the tests are
    std::optional<discovery::GlobSet> patterns_;
    bool whole_project_ = false;  // no paths given and no testpaths: the walk starts at the root
    std::map<fs::path, bool> test_directories_;
    std::set<std::string> marks_;
    std::set<std::string> fixtures_defined_;
    std::vector<std::pair<fs::path, FixtureRequest>> requests_;
};

// ---------------------------------------------------------------------------------------------
// Writing

std::string errno_text(int error) { return std::strerror(error); }

// Replaces `change.path` by a file holding `change.after`, through a temporary file in the same
// directory renamed over it: a reader sees the old file or the new one, never half of one. The
// mode and (as far as allowed) the owner stay; a file that changed since it was read is left.
std::expected<void, std::string> write_change(const FileChange& change) {
    struct stat now {};
    // lstat does not follow links, so a link now standing where a file was fails the size and
    // mtime check.
    bool exists = ::lstat(change.path.c_str(), &now) == 0;
    // A new file must still be absent. An existing one must have the size and nanosecond mtime
    // recorded when it was read, so an edit in between leaves it alone.
    if (change.create ? exists
                      : !exists || now.st_size != static_cast<off_t>(change.size) ||
                now.st_mtim.tv_sec * 1'000'000'000LL + now.st_mtim.tv_nsec != change.mtime_ns) {
        return std::unexpected(std::string("changed while velmora migrate ran"));
    }
    // The temporary file sits in the same directory, for example ".conftest.py.velmora-XXXXXX", so
    // the rename never crosses filesystems.
    std::string temp =
        (change.path.parent_path() / ("." + change.path.filename().string() + ".velmora-XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return std::unexpected(errno_text(errno));
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(error));
    };
    std::string_view rest = change.after;
    // write may take only part of the buffer or be interrupted, so the loop resumes from what is
    // left and retries on EINTR.
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    mode_t mode = 0;
    if (change.mode) {
        // All permission bits, including setuid, setgid and sticky, are carried over from the mode
        // as read.
        mode = *change.mode & 07777;
        if (::fchown(fd, now.st_uid, now.st_gid) != 0) {
            // Not allowed to give the file away: it becomes ours, with the same mode.
        }
    } else {
        // umask can only be read by setting it, so it is restored at once. With umask 022 a new
        // file gets 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // fsync comes before the rename so the new contents are on disk before the name points at
    // them.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(error));
    }
    if (::rename(temp.c_str(), change.path.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(error));
    }
    return {};
}

// The text is written as raw bytes, with no formatting applied.
void print_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

Plan plan_migration(const fs::path& cwd, const config::MigrateArgs& args, bool use_gitignore) {
    return Planner(cwd, args, use_gitignore).run();
}

// Every path must exist (a dangling link counts, through symlink_status), and every path must lie
// within the project of the first one. The first failure found is returned.
std::optional<std::string> usage_problem(const config::MigrateArgs& args) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    std::optional<fs::path> root;
    for (const std::string& path : args.paths) {
        fs::path full = (cwd / path).lexically_normal();
        if (!fs::exists(fs::symlink_status(full, ec)))
            return fmt::format("migrate: no such file or directory: {}", path);
        if (!root) root = project_root(full);
        if (!is_within(full, *root) && full != *root) {
            return fmt::format("migrate: {} is outside the project at {}", path, root->string());
        }
    }
    return std::nullopt;
}

ExitCode run_migrate(const config::MigrateArgs& args, bool use_gitignore) {
    std::error_code ec;
    Plan plan = plan_migration(fs::current_path(ec), args, use_gitignore);
    std::size_t rewritten = 0;
    std::size_t config_lines = 0;
    std::size_t files = 0;
    for (const FileChange& change : plan.changes) {
        // A created file is diffed against "/dev/null".
        std::string before_name = change.create ? "/dev/null" : "a/" + change.display;
        UnifiedDiff diff = unified_diff(before_name, "b/" + change.display, change.before, change.after);
        // Only the pyproject.toml at the project root counts as configuration in the summary.
        bool config = change.path.filename() == "pyproject.toml" && change.path.parent_path() == plan.root;
        if (!args.write) {
            print_out(diff.text);
        } else if (auto written = write_change(change); !written) {
            // A failed write becomes a problem and is not counted among the files changed.
            plan.problems.push_back(
                {change.display, 1, fmt::format("not written: {}; left untouched", written.error())});
            continue;
        } else {
            print_out(fmt::format("migrated {}\n", change.display));
        }
        ++files;
        (config ? config_lines : rewritten) += config ? diff.added : diff.removed;
    }
    // stdout is flushed before the problems go to stderr, so on a shared terminal the diffs come
    // first.
    std::fflush(stdout);

    for (const Problem& p : plan.problems) support::print(stderr, "{}:{}: {}\n", p.path, p.line, p.message);
    std::string summary;
    if (files == 0) {
        summary = args.write ? "nothing changed" : "nothing to change";
    } else {
        summary = fmt::format("{} {} {} ({} lines rewritten{})", files, files == 1 ? "file" : "files",
                              args.write ? "changed" : "to change", rewritten,
                              config_lines ? fmt::format(", {} lines of [tool.velmora]", config_lines) : "");
    }
    // Write failures, added after the planner's sort, are counted here and listed last.
    if (!plan.problems.empty()) {
        summary += fmt::format("; {} {} a hand (listed above)", plan.problems.size(),
                               plan.problems.size() == 1 ? "place needs" : "places need");
    }
    if (!args.write && files > 0) summary += "; `velmora migrate --write` applies the changes";
    support::print(stderr, "velmora migrate: {}\n", summary);
    // Something listed needs a hand: the same code as failing tests, so CI notices.
    return plan.problems.empty() ? ExitCode::Success : ExitCode::TestsFailed;
}

}  // namespace velmora::migrate
