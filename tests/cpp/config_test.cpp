/*
 * Tests the configuration layer. It covers locating the project root by walking up to a marker
 * file, decoding the [tool.velmora] table from pyproject text, and the nesting-depth guard. It
 * also checks that Config::load lays the table over the defaults, and that the merge_run_args,
 * merge_debug_args and merge_query_args overlays apply command-line arguments on top. Table text
 * flows through velmora_table_from_text and apply_table into a Config, which the overlays then
 * rewrite. LogCapture asserts how many warning lines each step logs, and CwdGuard changes the
 * process working directory for tests that resolve relative paths.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/pyproject.h"
#include "config/toml_nesting.h"
#include "config/toml_value.h"
#include "log_capture.h"
#include "support/log.h"
#include "temp_dir.h"

namespace velmora::config {
namespace {

namespace fs = std::filesystem;

// Restores the working directory on scope exit.
class CwdGuard {
public:
    // The previous directory is saved before switching, and the destructor restores it, so an
    // ASSERT that returns early still leaves the working directory as it was.
    explicit CwdGuard(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~CwdGuard() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

// Mirrors the upward walk of find_rootdir, so tests that expect no marker at all can skip when one
// sits above the temp directory; the loop ends at the filesystem root, where the parent equals the
// path, or when a relative path runs out of parents.
bool any_ancestor_has_marker(fs::path dir) {
    for (;;) {
        for (auto marker : {"pyproject.toml", "setup.cfg", "tox.ini"}) {
            if (fs::exists(dir / marker)) return true;
        }
        if (dir.parent_path() == dir || dir.parent_path().empty()) return false;
        dir = dir.parent_path();
    }
}

// ---------------------------------------------------------------------------------------------
// find_rootdir

TEST(FindRootdir, MarkerTwoLevelsUpIsTheRootAndGivesDefaults) {
    TempDir tmp;
    // The marker is two levels above the start directory, so the walk has to climb past a and b to
    // find it.
    tmp.write("tox.ini", "[tox]\n");
    fs::path start = tmp.mkdir("a/b");
    fs::path root = find_rootdir(start);
    EXPECT_EQ(root, tmp.path());

    LogCapture capture;
    // tox.ini marks the root but holds no velmora settings, so loading gives pure defaults: the
    // root as the only test path, maxfail 0, cache_max_age 50, and no log output.
    Config config = Config::load(root);
    EXPECT_EQ(config.rootdir, tmp.path());
    EXPECT_EQ(config.paths, std::vector<fs::path>{tmp.path()});
    EXPECT_EQ(config.maxfail, 0u);
    EXPECT_EQ(config.cache_max_age, 50u);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(FindRootdir, WithoutMarkerTheRootIsTheCanonicalStart) {
    TempDir tmp;
    if (any_ancestor_has_marker(tmp.path())) GTEST_SKIP() << "a marker file exists above the temp directory";
    fs::path real = tmp.mkdir("x/y");
    // The expected root is the resolved real directory, whether the start goes through a symlink
    // or through a "x/.." detour.
    fs::create_directory_symlink(real, tmp.path() / "link");
    EXPECT_EQ(find_rootdir(tmp.path() / "link"), real);
    EXPECT_EQ(find_rootdir(tmp.path() / "x" / ".." / "x" / "y"), real);
}

TEST(FindRootdir, FileArgumentStartsInItsDirectory) {
    TempDir tmp;
    tmp.write("pyproject.toml", "");
    fs::path test_file = tmp.write("tests/test_a.py", "def test_x(): pass\n");
    // A file argument starts the walk in its own directory, tests/, so the marker one level up
    // wins.
    EXPECT_EQ(find_rootdir(test_file), tmp.path());

    tmp.write("tests/setup.cfg", "");
    // The nearest marker wins: once tests/ holds its own setup.cfg, the walk stops there.
    EXPECT_EQ(find_rootdir(test_file), tmp.path() / "tests");
}

TEST(FindRootdir, AMarkerThatIsADirectoryCounts) {
    TempDir tmp;
    // A directory named pyproject.toml is enough to mark the root.
    tmp.mkdir("pyproject.toml");
    EXPECT_EQ(find_rootdir(tmp.mkdir("src/pkg")), tmp.path());

    // Only existence is asked: Config::load then silently falls back to the defaults.
    LogCapture capture;
    Config config = Config::load(tmp.path());
    EXPECT_EQ(config.paths, std::vector<fs::path>{tmp.path()});
    EXPECT_TRUE(capture.lines().empty());
}

TEST(FindRootdir, MissingStartStillWalksUpwards) {
    TempDir tmp;
    tmp.write("setup.cfg", "");
    // The start does not exist, yet the walk still climbs through its would-be parents until it
    // reaches the marker.
    EXPECT_EQ(find_rootdir(tmp.path() / "missing" / "deeper"), tmp.path());
}

TEST(FindRootdir, RelativeStartsResolveAgainstTheWorkingDirectory) {
    TempDir tmp;
    tmp.write("pyproject.toml", "");
    tmp.write("sub/test_a.py", "");
    CwdGuard cwd(tmp.path() / "sub");
    // With no start at all, the working directory sub/ is used, and its parent holds the marker.
    EXPECT_EQ(find_rootdir(std::nullopt), tmp.path());
    EXPECT_EQ(find_rootdir(fs::path("test_a.py")), tmp.path());  // a bare file name: its directory is "."
    EXPECT_EQ(find_rootdir(fs::path(".")), tmp.path());
    EXPECT_EQ(find_rootdir(fs::path("")), tmp.path());  // e.g. the file part of "::test_x"
    // A missing relative path still walks through the working directory and its parents.
    EXPECT_EQ(find_rootdir(fs::path("missing/deeper/")), tmp.path());
}

TEST(FindRootdir, MissingStartWithoutMarkerIsMadeAbsolute) {
    TempDir tmp;
    if (any_ancestor_has_marker(tmp.path())) GTEST_SKIP() << "a marker file exists above the temp directory";
    CwdGuard cwd(tmp.path());
    // Without any marker the missing start itself is returned, made absolute, with "." and the
    // trailing separator removed.
    EXPECT_EQ(find_rootdir(fs::path("missing/./deeper/")), tmp.path() / "missing" / "deeper");
}

// ---------------------------------------------------------------------------------------------
// [tool.velmora] decoding

struct AcceptedCase {
    // The TOML text under test, with all keys of interest under [tool.velmora].
    const char* text;
    // Receives the decoded table and asserts on the fields this case sets.
    std::function<void(const VelmoraConfig&)> check;
};

TEST(VelmoraTable, AcceptedTexts) {
    // Unknown keys inside the table are ignored, and "auto" is matched regardless of case; enum
    // values such as tb are case-sensitive, as the rejected cases show.
    const std::vector<AcceptedCase> cases = {
        {"", [](const VelmoraConfig& c) { EXPECT_EQ(c, VelmoraConfig{}); }},
        {"[project]\nname = \"x\"\n", [](const VelmoraConfig& c) { EXPECT_EQ(c, VelmoraConfig{}); }},
        {"[tool.black]\nline-length = 100\n[tool.velmora]\nfoo = 1\nbar = { a = 1 }\n",
         [](const VelmoraConfig& c) { EXPECT_EQ(c, VelmoraConfig{}); }},
        {"[tool.velmora]\nworkers = \"AUTO\"\n",
         [](const VelmoraConfig& c) { EXPECT_EQ(c.workers, WorkerCount::automatic()); }},
        {"[tool.velmora]\nworkers = \"auto\"\n",
         [](const VelmoraConfig& c) { EXPECT_EQ(c.workers, WorkerCount::automatic()); }},
        {"[tool.velmora]\nworkers = 4\n", [](const VelmoraConfig& c) { EXPECT_EQ(c.workers, WorkerCount::of(4)); }},
        // Keys from other runners: arrays, or one string in the form those runners write it.
        {"[tool.velmora]\nfilterwarnings = [\"error\", \"ignore::DeprecationWarning\"]\nxfail_strict = true\n"
         "doctest_optionflags = \"NORMALIZE_WHITESPACE  ELLIPSIS\"\npythonpath = [\"src\"]\n"
         "addopts = \"-x --tb line -k 'a and b'\"\n",
         [](const VelmoraConfig& c) {
             // A single addopts string is split the way a shell splits words, so the quoted 'a and
             // b' stays one argument.
             EXPECT_EQ(c.filterwarnings, (std::vector<std::string>{"error", "ignore::DeprecationWarning"}));
             EXPECT_EQ(c.xfail_strict, true);
             // A string of option flags is split on runs of whitespace, so the double space yields
             // no empty entry.
             EXPECT_EQ(c.doctest_optionflags, (std::vector<std::string>{"NORMALIZE_WHITESPACE", "ELLIPSIS"}));
             EXPECT_EQ(c.pythonpath, (std::vector<std::string>{"src"}));
             EXPECT_EQ(c.addopts, (std::vector<std::string>{"-x", "--tb", "line", "-k", "a and b"}));
         }},
        {"[tool.velmora]\nfilterwarnings = \"\"\"\n  error\n\n  ignore::UserWarning\n\"\"\"\npythonpath = \"a b\"\n"
         "addopts = [\"-k\", \"x y\"]\n",
         [](const VelmoraConfig& c) {
             // A multi-line string gives one entry per non-blank line with surrounding spaces
             // trimmed, while pythonpath "a b" is split on whitespace.
             EXPECT_EQ(c.filterwarnings, (std::vector<std::string>{"error", "ignore::UserWarning"}));
             EXPECT_EQ(c.pythonpath, (std::vector<std::string>{"a", "b"}));
             EXPECT_EQ(c.addopts, (std::vector<std::string>{"-k", "x y"}));
         }},
        {"[tool.velmora]\ntimeout_multiplier = 2\nspawn_overhead_ms = 12.5\n",
         [](const VelmoraConfig& c) {
             // An integer is accepted where a float is expected and widens to 2.0.
             EXPECT_EQ(c.timeout_multiplier, 2.0);
             EXPECT_EQ(c.spawn_overhead_ms, 12.5);
         }},
        {"[tool.velmora]\nauto_arrange = false\n",
         [](const VelmoraConfig& c) { EXPECT_EQ(c.auto_arrange, AutoArrangeToml{false}); }},
        {"[tool.velmora]\nauto_arrange = true\n",
         [](const VelmoraConfig& c) { EXPECT_EQ(c.auto_arrange, AutoArrangeToml{true}); }},
        {"[tool.velmora]\nauto_arrange = 50\n",
         [](const VelmoraConfig& c) { EXPECT_EQ(c.auto_arrange, AutoArrangeToml{AutoArrangeThreshold{50}}); }},
        {"[tool.velmora]\nauto_arrange = 255\n",
         [](const VelmoraConfig& c) { EXPECT_EQ(c.auto_arrange, AutoArrangeToml{AutoArrangeThreshold{255}}); }},
        {"[tool.velmora]\ncache_max_age = 4294967295\ntimeout = 0\nmaxfail = 0x10\n",
         [](const VelmoraConfig& c) {
             // 4294967295 is the largest value cache_max_age accepts; one more is rejected below.
             EXPECT_EQ(c.cache_max_age, 4294967295u);
             EXPECT_EQ(c.timeout, 0u);
             // TOML hexadecimal integers are accepted, so 0x10 decodes to 16.
             EXPECT_EQ(c.maxfail, 16u);
         }},
        {"[tool.velmora]\nretries_delay = 9223372036854775807\ndurations = 5\nmin_parallel_tests = 7\nretries = 2\n",
         [](const VelmoraConfig& c) {
             // retries_delay accepts the largest signed 64-bit integer TOML can express.
             EXPECT_EQ(c.retries_delay, 9223372036854775807u);
             EXPECT_EQ(c.durations, 5u);
             EXPECT_EQ(c.min_parallel_tests, 7u);
             EXPECT_EQ(c.retries, 2u);
         }},
        {"[tool.velmora]\nstrict = \"enforce\"\nschedule = \"random\"\nfailed = \"first\"\ntb = \"line\"\n"
         "verbosity = \"full\"\ncolor = \"never\"\nkeep_tmp = \"always\"\n",
         [](const VelmoraConfig& c) {
             EXPECT_EQ(c.strict, StrictMode::Enforce);
             EXPECT_EQ(c.schedule, ScheduleStrategy::Random);
             EXPECT_EQ(c.failed, FailedMode::First);
             EXPECT_EQ(c.tb, TbStyle::Line);
             EXPECT_EQ(c.verbosity, Verbosity::Full);
             EXPECT_EQ(c.color, ColorMode::Never);
             EXPECT_EQ(c.keep_tmp, KeepTmpMode::Always);
         }},
        {"[tool.velmora]\nserial = true\nshow_locals = true\nshow_internals = false\nuse_gitignore = false\n"
         "doctest_modules = true\n",
         [](const VelmoraConfig& c) {
             EXPECT_EQ(c.serial, true);
             EXPECT_EQ(c.show_locals, true);
             EXPECT_EQ(c.show_internals, false);
             EXPECT_EQ(c.use_gitignore, false);
             EXPECT_EQ(c.doctest_modules, true);
         }},
        {"[tool.velmora]\ntestpaths = []\npython_files = [\"check_*.py\"]\nnorecursedirs = [\"out\"]\n"
         "plugins = [\"a\", \"b\"]\nasync_backend = \"trio\"\naffected_base = \"main\"\n",
         [](const VelmoraConfig& c) {
             EXPECT_EQ(c.testpaths, std::vector<std::string>{});
             EXPECT_EQ(c.python_files, std::vector<std::string>{"check_*.py"});
             EXPECT_EQ(c.norecursedirs, std::vector<std::string>{"out"});
             EXPECT_EQ(c.plugins, (std::vector<std::string>{"a", "b"}));
             EXPECT_EQ(c.async_backend, "trio");
             EXPECT_EQ(c.affected_base, "main");
         }},
        // Dotted keys at the top level reach the same table.
        {"tool.velmora.serial = true\n", [](const VelmoraConfig& c) { EXPECT_EQ(c.serial, true); }},
        {"[tool.velmora.plugin_settings]\nname = \"x\"\nlimit = 3\nratio = 0.5\non = true\n"
         "when = 1979-05-27T07:32:00Z\nlist = [1, \"two\"]\nnested = { deep = [] }\n",
         [](const VelmoraConfig& c) {
             ASSERT_TRUE(c.plugin_settings);
             // plugin_settings is kept as a raw TomlTable, with each TOML value type preserved as
             // it was written.
             const TomlTable& s = *c.plugin_settings;
             EXPECT_EQ(s.at("name"), TomlValue{std::string("x")});
             EXPECT_EQ(s.at("limit"), TomlValue{std::int64_t{3}});
             EXPECT_EQ(s.at("ratio"), TomlValue{0.5});
             EXPECT_EQ(s.at("on"), TomlValue{true});
             // An offset date-time is kept as its source text.
             EXPECT_EQ(s.at("when"), TomlValue{TomlDatetime{"1979-05-27T07:32:00Z"}});
             // The JSON form orders keys alphabetically and writes the date-time as a string.
             EXPECT_EQ(toml_table_to_json(s),
                       R"({"limit":3,"list":[1,"two"],"name":"x","nested":{"deep":[]},"on":true,"ratio":0.5,)"
                       R"("when":"1979-05-27T07:32:00Z"})");
         }},
    };
    // Each case gets its own trace and log capture, and success means both a decoded table and
    // zero log lines.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture capture;
        // The path argument is only used to name the file in a warning, which the rejected cases
        // check.
        auto table = velmora_table_from_text(c.text, "/p/pyproject.toml");
        ASSERT_TRUE(table.has_value());
        c.check(*table);
        EXPECT_TRUE(capture.lines().empty());
    }
}

struct RejectedCase {
    const char* text;
    const char* error_part;  // must appear in the warning's error field
};

TEST(VelmoraTable, RejectedTextsDiscardTheWholeTableWithOneWarning) {
    // One bad key discards the whole table, including valid keys such as serial = true in the
    // first case. Repeated keys and repeated tables are syntax errors at the line of the repeat,
    // and a syntax error in another table such as [project] rejects the file too.
    const std::vector<RejectedCase> cases = {
        {"[tool.velmora]\nserial = true\nworkers = 0\n",
         "`tool.velmora.workers` at line 3, column 11: worker count must be at least 1"},
        {"[tool.velmora]\nworkers = -2\n", "worker count must be at least 1"},
        {"[tool.velmora]\nworkers = \"4\"\n", "expected \"auto\", got \"4\""},
        {"[tool.velmora]\nworkers = 2.0\n", "`tool.velmora.workers`"},
        {"[tool.velmora]\ntimeout = 1.5\n",
         "`tool.velmora.timeout` at line 2, column 11: expected a non-negative integer, found a float"},
        {"[tool.velmora]\ntb = \"Detail\"\n", "unknown value \"Detail\", expected one of \"detail\", \"line\", \"no\""},
        {"[tool.velmora]\nstrict = \"ABORT\"\n", "`tool.velmora.strict`"},
        {"[tool.velmora]\nschedule = \"longest_first\"\n", "`tool.velmora.schedule`"},
        {"[tool.velmora]\nretries = -1\n",
         "`tool.velmora.retries` at line 2, column 11: expected a non-negative integer, found -1"},
        {"[tool.velmora]\nauto_arrange = 300\n", "data did not match any variant of untagged enum AutoArrangeToml"},
        {"[tool.velmora]\nauto_arrange = -1\n", "data did not match any variant of untagged enum AutoArrangeToml"},
        {"[tool.velmora]\nauto_arrange = \"yes\"\n", "data did not match any variant of untagged enum AutoArrangeToml"},
        {"[tool.velmora]\nmaxfail = 1\nmaxfail = 2\n", "TOML syntax error at line 3"},
        {"[tool.velmora]\nxfail_strict = \"yes\"\n", "`tool.velmora.xfail_strict`"},
        {"[tool.velmora]\nfilterwarnings = 1\n", "expected an array of strings or a string, found an integer"},
        {"[tool.velmora]\naddopts = \"-k 'open\"\n",
         "`tool.velmora.addopts` at line 2, column 11: unterminated ' quote"},
        {"[tool.velmora]\nserial = true\n[tool.velmora]\nretries = 1\n", "TOML syntax error at line 3"},
        {"[tool.velmora\nserial = true\n", "TOML syntax error at line 1"},
        {"[project]\nname = \n[tool.velmora]\nserial = true\n", "TOML syntax error at line 2"},
        {"[tool.velmora]\ncache_max_age = 4294967296\n", "expected an integer from 0 to 4294967295, found 4294967296"},
        {"[tool.velmora]\ncache_max_age = -1\n", "`tool.velmora.cache_max_age`"},
        {"[tool.velmora]\ntestpaths = [\"tests\", 1]\n", "expected an array of strings, found an integer at index 1"},
        {"[tool.velmora]\nmarkers = \"slow\"\n", "`tool.velmora.markers`"},
        {"[tool.velmora]\nplugin_settings = 3\n", "`tool.velmora.plugin_settings`"},
        {"[tool.velmora]\nserial = \"true\"\n",
         "`tool.velmora.serial` at line 2, column 10: expected a boolean, found a string"},
        {"[tool.velmora]\nspawn_overhead_ms = \"fast\"\n", "expected a number, found a string"},
        {"[tool.velmora]\nasync_backend = 1\n", "`tool.velmora.async_backend`"},
        {"tool = 3\n", "`tool`"},
        {"[tool]\nvelmora = [1]\n", "`tool.velmora` at line 2"},
    };
    // Every rejection must produce no table and exactly one warning, naming the file and carrying
    // an error field that starts with the backquoted key path or with the syntax error's position.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture capture;
        auto table = velmora_table_from_text(c.text, "/proj/pyproject.toml");
        EXPECT_FALSE(table.has_value());
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = lines[0];
        EXPECT_NE(line.find("WARN _velmora::config: pyproject.toml parse failed \u2014 running with default config"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("path=/proj/pyproject.toml"), std::string::npos) << line;
        // The error names the offending key, or the position of a syntax error.
        EXPECT_TRUE(line.find("error=`tool") != std::string::npos ||
                    line.find("error=TOML syntax error at line") != std::string::npos)
            << line;
        EXPECT_NE(line.find(c.error_part), std::string::npos) << line;
    }
}

// Each construct that nests, at the limit and one level past it. The table is shared with the
// worker's own check (tests/python), so runner and workers refuse the same files.
TEST(TomlNesting, EveryConstructCountsAndStringsAndCommentsDoNot) {
    // VELMORA_SOURCE_DIR locates the shared case file, whose "limit" field gives the depth every
    // case is checked against.
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/cases/toml_nesting.json");
    ASSERT_TRUE(in) << "tests/cases/toml_nesting.json";
    auto table = nlohmann::json::parse(in);
    const auto limit = table.at("limit").get<std::size_t>();
    for (const auto& c : table.at("cases")) {
        const auto text = c.at("text").get<std::string>();
        SCOPED_TRACE(text);
        // A returned message means the text nests past the limit; it is printed when the
        // expectation fails.
        auto error = toml_nesting_error(text, limit);
        EXPECT_EQ(error.has_value(), c.at("too_deep").get<bool>()) << error.value_or("");
    }
    EXPECT_EQ(toml_nesting_error("x = 1\n\n[a.b.c.d]\n", 3), "TOML nesting deeper than 3 levels at line 3");
}

// A file nesting tens of thousands of levels, in a table that is not even ours, is a malformed file
// (one warning, defaults), never a crash of the library's recursion.
TEST(VelmoraTable, DeepNestingIsAMalformedFileNotACrash) {
    // 40000 levels is far past the 128-level limit. The five texts cover a dotted key inside
    // another table, a dotted table header, an array-of-tables header, nested arrays in a foreign
    // table, and nested inline tables.
    constexpr int kDepth = 40000;
    std::string dotted;
    // Builds "k.k.k…" with 40000 segments, with the separator added only before the second and
    // later segments.
    for (int i = 0; i < kDepth; ++i) dotted += i ? ".k" : "k";
    std::string inline_tables = "x = ";
    for (int i = 0; i < kDepth; ++i) inline_tables += "{a = ";
    // Closes every one of the opened inline tables after the innermost value 1.
    inline_tables += "1" + std::string(kDepth, '}') + "\n";
    const std::vector<std::string> texts = {
        "[other]\n" + dotted + " = 1\n[tool.velmora]\nserial = true\n",
        "[" + dotted + "]\n[tool.velmora]\nserial = true\n",
        "[[" + dotted + "]]\n",
        "[tool.velmora]\nserial = true\n[tool.other]\nx = " + std::string(kDepth, '[') + std::string(kDepth, ']') +
            "\n",
        inline_tables,
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        LogCapture capture;
        EXPECT_FALSE(velmora_table_from_text(text, "/proj/pyproject.toml").has_value());
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        // The guard reports its depth limit of 128 instead of letting the parser recurse.
        EXPECT_NE(lines[0].find("error=TOML nesting deeper than 128 levels at line"), std::string::npos) << lines[0];
    }

    // A deep table that stays within the bound is read like any other.
    std::string deep_but_fine;
    // 120 segments stays under the limit, so the file decodes normally and the velmora table
    // inside it is read.
    for (int i = 0; i < 120; ++i) deep_but_fine += i ? ".k" : "k";
    LogCapture capture;
    auto table = velmora_table_from_text("[" + deep_but_fine + "]\nx = [[1]]\n[tool.velmora]\nserial = true\n",
                                         "/proj/pyproject.toml");
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->serial, true);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(VelmoraTable, MarkerDescriptions) {
    // A name is the text before the colon, trimmed of spaces including no-break and ideographic
    // spaces. "empty:" counts as described because it has a colon, while entries with no colon
    // land in without_description. Duplicates and the empty entry are kept in both lists.
    auto markers = parse_marker_descriptions(
        {"slow: long tests", "flaky", " db : needs a database", "empty:", "\u00a0nbsp\u3000", "", "slow"});
    EXPECT_EQ(markers.names, (std::vector<std::string>{"slow", "flaky", "db", "empty", "nbsp", "", "slow"}));
    EXPECT_EQ(markers.without_description, (std::vector<std::string>{"flaky", "nbsp", "", "slow"}));
}

TEST(VelmoraTable, UnreadableOrNonUtf8FilesAreSilentlyIgnored) {
    TempDir tmp;
    LogCapture capture;
    // A missing pyproject.toml is not an error and logs nothing.
    EXPECT_FALSE(read_velmora_table(tmp.path()).has_value());  // no file

    // The bytes \xff\xfe are not valid UTF-8, so the file is skipped without a warning, unlike a
    // syntax error, and serial keeps its default of false.
    tmp.write("pyproject.toml", "[tool.velmora]\nserial = true\nname = \"\xff\xfe\"\n");
    EXPECT_FALSE(read_velmora_table(tmp.path()).has_value());
    EXPECT_FALSE(Config::load(tmp.path()).serial);
    EXPECT_TRUE(capture.lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Config::load

TEST(ConfigLoad, TableOverDefaults) {
    TempDir tmp;
    // Combines relative and absolute test paths, described and bare markers, a nested plugin table
    // and several scalar keys, to check how each is carried into the Config.
    tmp.write("pyproject.toml",
              "[project]\nname = \"demo\"\n\n"
              "[tool.velmora]\n"
              "testpaths = [\"tests\", \"/abs/it\"]\n"
              "markers = [\"slow: long tests\", \"flaky\", \" db : needs a database\"]\n"
              "timeout = 30\n"
              "auto_arrange = false\n"
              "maxfail = 3\n"
              "workers = \"auto\"\n"
              "verbosity = \"full\"\n"
              "plugin_settings = { my_plugin = { level = 2 } }\n");
    LogCapture capture;
    Config config = Config::load(tmp.path());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(config.rootdir, tmp.path());
    // A relative testpath is joined to the root, while an absolute one is kept as written.
    EXPECT_EQ(config.paths, (std::vector<fs::path>{tmp.path() / "tests", "/abs/it"}));
    EXPECT_EQ(config.markers, (std::vector<std::string>{"slow", "flaky", "db"}));
    EXPECT_EQ(config.markers_without_description, std::vector<std::string>{"flaky"});
    EXPECT_EQ(config.timeout, 30u);
    // Setting auto_arrange to false disables the feature but keeps the default threshold of 70.
    EXPECT_EQ(config.auto_arrange, (AutoArrange{false, 70}));
    EXPECT_EQ(config.maxfail, 3u);
    EXPECT_EQ(config.workers, WorkerCount::automatic());
    EXPECT_EQ(config.verbosity, Verbosity::Full);
    EXPECT_EQ(toml_table_to_json(config.plugin_settings), R"({"my_plugin":{"level":2}})");
    // Untouched keys keep their defaults.
    EXPECT_EQ(config.python_files, (std::vector<std::string>{"test_*.py", "*_test.py"}));
    EXPECT_EQ(config.norecursedirs.size(), 8u);
    EXPECT_EQ(config.spawn_overhead_ms, 250.0);
    EXPECT_EQ(config.min_parallel_tests, 100u);
    EXPECT_EQ(config.async_backend, "asyncio");
    EXPECT_EQ(config.affected_base, "HEAD");
    EXPECT_EQ(config.schedule, ScheduleStrategy::LongestFirst);
    EXPECT_TRUE(config.use_gitignore);
    EXPECT_FALSE(config.narrowed);
}

TEST(ConfigLoad, AutoArrangeThresholdAndEmptyTestpaths) {
    TempDir tmp;
    // A number sets the threshold and enables arranging, and an empty testpaths list stays empty
    // instead of falling back to the root.
    tmp.write("pyproject.toml", "[tool.velmora]\nauto_arrange = 50\ntestpaths = []\n");
    Config config = Config::load(tmp.path());
    EXPECT_EQ(config.auto_arrange, (AutoArrange{true, 50}));
    EXPECT_TRUE(config.paths.empty());
}

TEST(ConfigLoad, BadTableGivesDefaultsAndOneWarning) {
    TempDir tmp;
    // workers = 0 is invalid, so the valid serial and maxfail lines are discarded along with it.
    fs::path file = tmp.write("pyproject.toml", "[tool.velmora]\nserial = true\nmaxfail = 2\nworkers = 0\n");
    LogCapture capture;
    Config config = Config::load(tmp.path());
    EXPECT_FALSE(config.serial);
    EXPECT_EQ(config.maxfail, 0u);
    // Without a valid table the worker count is left unset.
    EXPECT_FALSE(config.workers.has_value());
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("path=" + file.string()), std::string::npos) << lines[0];
}

// ---------------------------------------------------------------------------------------------
// Overlays

Config config_from(const fs::path& root, std::string_view toml) {
    // Decodes the text and lays it over the defaults for root; a failed decode is flagged, and an
    // empty table is used so the test can continue.
    auto table = velmora_table_from_text(toml, root / "pyproject.toml");
    EXPECT_TRUE(table.has_value());
    return apply_table(Config::defaults(root), table.value_or(VelmoraConfig{}));
}

TEST(MergeRunArgs, MaxfailAndExitfirst) {
    Config base = config_from("/proj", "[tool.velmora]\nmaxfail = 3\n");
    RunArgs zero;
    zero.maxfail = 0;
    // A command-line maxfail of 0 keeps the table's value of 3, and exitfirst forces 1.
    EXPECT_EQ(merge_run_args(base, zero).maxfail, 3u);
    RunArgs five;
    five.maxfail = 5;
    EXPECT_EQ(merge_run_args(base, five).maxfail, 5u);
    RunArgs exitfirst;
    exitfirst.exitfirst = true;
    EXPECT_EQ(merge_run_args(base, exitfirst).maxfail, 1u);
    EXPECT_EQ(merge_run_args(base, RunArgs{}).maxfail, 3u);
}

TEST(MergeRunArgs, Verbosity) {
    struct Case {
        std::uint8_t count;
        std::optional<Verbosity> verbose;
        const char* table;
        Verbosity expected;
    };
    // Each -v raises the level by one, from Normal to Detailed to Full, and counts above 2 stay at
    // Full. An explicit verbose level beats the count, and a single -v overrides the table's
    // "full".
    const std::vector<Case> cases = {
        {0, std::nullopt, "", Verbosity::Normal},
        {1, std::nullopt, "", Verbosity::Detailed},
        {2, std::nullopt, "", Verbosity::Full},
        {5, std::nullopt, "", Verbosity::Full},
        {0, Verbosity::Detailed, "", Verbosity::Detailed},
        {2, Verbosity::Normal, "", Verbosity::Normal},  // --verbose=L wins over -v counts
        {0, std::nullopt, "[tool.velmora]\nverbosity = \"full\"\n", Verbosity::Full},
        {1, std::nullopt, "[tool.velmora]\nverbosity = \"full\"\n", Verbosity::Detailed},
    };
    for (const auto& c : cases) {
        RunArgs args;
        args.verbosity.verbose_count = c.count;
        args.verbosity.verbose = c.verbose;
        EXPECT_EQ(merge_run_args(config_from("/proj", c.table), args).verbosity, c.expected)
            << int(c.count) << " " << c.table;
    }
}

TEST(MergeRunArgs, Affected) {
    Config base = config_from("/proj", "[tool.velmora]\naffected_base = \"main\"\n");
    RunArgs bare;
    // An empty string stands for the bare flag with no ref, which takes the table's affected_base,
    // or "HEAD" from the defaults.
    bare.filtering.affected = "";
    Config merged = merge_run_args(base, bare);
    EXPECT_EQ(merged.affected, "main");
    EXPECT_TRUE(merged.narrowed);

    RunArgs explicit_ref;
    explicit_ref.filtering.affected = "dev";
    EXPECT_EQ(merge_run_args(base, explicit_ref).affected, "dev");

    // Without the flag, affected stays unset and the selection is not marked narrowed.
    Config untouched = merge_run_args(base, RunArgs{});
    EXPECT_FALSE(untouched.affected.has_value());
    EXPECT_FALSE(untouched.narrowed);
    EXPECT_EQ(merge_run_args(Config::defaults("/proj"), bare).affected, "HEAD");
}

TEST(MergeRunArgs, OptionsOverTheTable) {
    Config base = config_from("/proj",
                              "[tool.velmora]\nserial = true\nshow_locals = true\ntimeout = 10\nretries = 2\n"
                              "tb = \"line\"\nfailed = \"only\"\nstrict = \"enforce\"\nworkers = 3\n");
    // Flags only switch settings on: the table's booleans survive a command line without them.
    Config plain = merge_run_args(base, RunArgs{});
    EXPECT_TRUE(plain.serial);
    EXPECT_TRUE(plain.show_locals);
    EXPECT_EQ(plain.timeout, 10u);
    EXPECT_EQ(plain.failed, FailedMode::Only);
    EXPECT_FALSE(plain.cov);
    EXPECT_FALSE(plain.collection_profile);

    RunArgs args;
    // Unlike maxfail, an explicit timeout or retries of 0 replaces the table's value.
    args.timeout = 0;
    args.retries = 0;
    args.tb = TbStyle::No;
    args.failed_filter.ff = true;
    args.failed_filter.failed = FailedMode::Only;
    args.strict = StrictMode::Abort;
    args.workers = WorkerCount::of(8);
    args.schedule = ScheduleStrategy::FailedFirst;
    args.keep_tmp = KeepTmpMode::Failed;
    args.color = ColorMode::Always;
    args.durations = 0;
    args.cov = true;
    args.cov_report = CovReportFormat::Html;
    args.collection_profile = true;
    args.doctest_modules = true;
    args.show_internals = true;
    Config merged = merge_run_args(base, args);
    EXPECT_EQ(merged.timeout, 0u);
    EXPECT_EQ(merged.retries, 0u);
    EXPECT_EQ(merged.tb, TbStyle::No);
    EXPECT_EQ(merged.failed, FailedMode::First);  // --ff ranks above --failed
    EXPECT_EQ(merged.strict, StrictMode::Abort);
    EXPECT_EQ(merged.workers, WorkerCount::of(8));
    EXPECT_EQ(merged.schedule, ScheduleStrategy::FailedFirst);
    EXPECT_EQ(merged.keep_tmp, KeepTmpMode::Failed);
    EXPECT_EQ(merged.color, ColorMode::Always);
    EXPECT_EQ(merged.durations, 0u);
    EXPECT_TRUE(merged.cov);
    EXPECT_EQ(merged.cov_report, CovReportFormat::Html);
    EXPECT_TRUE(merged.collection_profile);
    EXPECT_TRUE(merged.doctest_modules);
    EXPECT_TRUE(merged.show_internals);
    // The run overlay never sets debug_mode.
    EXPECT_FALSE(merged.debug_mode.has_value());

    // When both are set, --lf beats --ff and yields Only.
    RunArgs lf;
    lf.failed_filter.lf = true;
    lf.failed_filter.ff = true;
    EXPECT_EQ(merge_run_args(base, lf).failed, FailedMode::Only);
}

// Timeouts beyond any clock's reach mean no limit, from the table and from the command line.
TEST(MergeRunArgs, AnEndlessTimeoutIsNoLimit) {
    // 9300000000 seconds removes the limit entirely, while 1000000000 comes out as
    // kLongestTimeoutSecs; the u64 maximum given on the command line also removes the table's
    // limit.
    Config table = config_from("/proj", "[tool.velmora]\ntimeout = 9300000000\n");
    EXPECT_FALSE(table.timeout.has_value());
    EXPECT_EQ(config_from("/proj", "[tool.velmora]\ntimeout = 1000000000\n").timeout, kLongestTimeoutSecs);
    RunArgs args;
    args.timeout = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(merge_run_args(config_from("/proj", "[tool.velmora]\ntimeout = 5\n"), args).timeout.has_value());
}

TEST(MergeRunArgs, UseGitignoreIsAPlainFieldForTheCaller) {
    Config config = config_from("/proj", "[tool.velmora]\nuse_gitignore = true\n");
    // The run overlay leaves use_gitignore as the table set it, so the caller can still change the
    // field afterwards.
    config = merge_run_args(std::move(config), RunArgs{});
    EXPECT_TRUE(config.use_gitignore);
    config.use_gitignore = false;  // what the driver does for --no-use-gitignore
    EXPECT_FALSE(config.use_gitignore);
}

TEST(MergeRunArgs, PathsJoinTheRootNotTheWorkingDirectory) {
    TempDir tmp;
    tmp.write("pyproject.toml", "[tool.velmora]\ntestpaths = [\"tests\", \"/abs/it\"]\n");
    fs::path test_file = tmp.write("sub/test_a.py", "def test_x(): pass\n");
    tmp.mkdir("elsewhere");
    // The working directory is one where sub/test_a.py does not exist, so relative paths must be
    // joined to the root.
    CwdGuard cwd(tmp.path() / "elsewhere");

    Config base = Config::load(tmp.path());
    EXPECT_EQ(base.paths, (std::vector<fs::path>{tmp.path() / "tests", "/abs/it"}));

    RunArgs args;
    args.paths = {"sub/test_a.py", "/abs/other"};
    args.node_ids = {NodeId("sub/test_a.py::test_x")};
    Config merged = merge_run_args(base, args);
    EXPECT_TRUE(merged.narrowed);
    EXPECT_EQ(merged.paths, (std::vector<fs::path>{tmp.path() / "sub/test_a.py", "/abs/other"}));
    // The node id's file part is rewritten to the file's absolute path, and that path is added to
    // node_id_files.
    EXPECT_EQ(merged.node_ids, std::vector<NodeId>{NodeId(test_file.string() + "::test_x")});
    EXPECT_EQ(merged.node_id_files, std::set<std::string>{test_file.string()});
}

TEST(MergeRunArgs, EmptyTestpathsStayEmptyUnlessPathsAreGiven) {
    Config base = config_from("/proj", "[tool.velmora]\ntestpaths = []\n");
    EXPECT_TRUE(merge_run_args(base, RunArgs{}).paths.empty());
    RunArgs args;
    args.paths = {"t"};
    // Paths given on the command line replace the empty testpaths list, joined to the root.
    EXPECT_EQ(merge_run_args(base, args).paths, std::vector<fs::path>{"/proj/t"});
}

TEST(MergeDebugArgs, DebugOverlay) {
    Config base = config_from("/proj", "[tool.velmora]\ntb = \"line\"\ntimeout = 5\nmaxfail = 4\n");
    // Even with no arguments, the debug overlay forces serial running, no timeout, maxfail 1,
    // detailed tracebacks and internals, with debug_mode set to false.
    Config debug = merge_debug_args(base, DebugArgs{});
    EXPECT_TRUE(debug.serial);
    EXPECT_FALSE(debug.timeout.has_value());
    EXPECT_EQ(debug.maxfail, 1u);
    EXPECT_EQ(debug.tb, TbStyle::Detail);
    EXPECT_TRUE(debug.show_internals);
    EXPECT_EQ(debug.debug_mode, false);
    EXPECT_FALSE(debug.narrowed);

    DebugArgs always;
    always.always = true;
    always.tb = TbStyle::No;
    always.paths = {"t_not_in_cwd"};
    always.filtering.affected = "";
    always.verbosity.verbose_count = 2;
    always.failed_filter.lf = true;
    always.keep_tmp = KeepTmpMode::Always;
    always.show_locals = true;
    always.color = ColorMode::Never;
    // With always set, the table's maxfail of 4 survives and debug_mode becomes true. The bare
    // affected flag falls back to "HEAD" because the table sets no base, two -v give Full, and
    // --lf gives Only.
    Config debug_always = merge_debug_args(base, always);
    EXPECT_EQ(debug_always.maxfail, 4u);
    EXPECT_EQ(debug_always.debug_mode, true);
    EXPECT_EQ(debug_always.tb, TbStyle::No);
    EXPECT_EQ(debug_always.paths, std::vector<fs::path>{"/proj/t_not_in_cwd"});
    EXPECT_EQ(debug_always.affected, "HEAD");
    EXPECT_TRUE(debug_always.narrowed);
    EXPECT_EQ(debug_always.verbosity, Verbosity::Full);
    EXPECT_EQ(debug_always.failed, FailedMode::Only);
    EXPECT_EQ(debug_always.keep_tmp, KeepTmpMode::Always);
    EXPECT_TRUE(debug_always.show_locals);
    EXPECT_EQ(debug_always.color, ColorMode::Never);
}

TEST(MergeRunArgs, RelativePathsPreferTheWorkingDirectory) {
    TempDir cwd;
    fs::create_directories(cwd.path() / "here");
    fs::path saved = fs::current_path();
    fs::current_path(cwd.path());
    RunArgs args;
    args.paths = {"here", "elsewhere"};
    // "here" exists under the working directory and resolves there, while "elsewhere" does not and
    // falls back to the root.
    Config merged = merge_run_args(Config::defaults("/proj"), args);
    fs::current_path(saved);
    // The canonical form is compared because the temp directory's path may pass through symlinks.
    EXPECT_EQ(merged.paths, (std::vector<fs::path>{fs::canonical(cwd.path()) / "here", "/proj/elsewhere"}));
}

TEST(MergeQueryArgs, PathsAndColourOnly) {
    Config base = config_from("/proj", "[tool.velmora]\nverbosity = \"full\"\n");
    QueryArgs args;
    args.paths = {"t_not_in_cwd", "s_not_in_cwd", "/abs/lib"};
    args.color = ColorMode::Never;
    args.expression = "tests::foo";
    // The query overlay takes only paths and colour from its arguments; the expression creates no
    // node id, and the table's verbosity stays.
    Config merged = merge_query_args(base, args);
    EXPECT_EQ(merged.paths, (std::vector<fs::path>{"/proj/t_not_in_cwd", "/proj/s_not_in_cwd", "/abs/lib"}));
    EXPECT_TRUE(merged.narrowed);
    EXPECT_TRUE(merged.node_ids.empty());
    EXPECT_TRUE(merged.node_id_files.empty());
    EXPECT_EQ(merged.color, ColorMode::Never);
    EXPECT_EQ(merged.verbosity, Verbosity::Full);

    QueryArgs node_like;
    node_like.paths = {"tests/test_a.py::test_x"};
    Config kept = merge_query_args(base, node_like);
    EXPECT_TRUE(kept.node_ids.empty());
    // A path containing "::" is kept as a plain path joined to the root, not split into a node id.
    EXPECT_EQ(kept.paths, std::vector<fs::path>{"/proj/tests/test_a.py::test_x"});
}

// ---------------------------------------------------------------------------------------------
// Node ids

TEST(CanonicalizeNodeIds, RewritesExistingFilesAndKeepsTheRest) {
    TempDir tmp;
    fs::path test_a = tmp.write("tests/test_a.py", "");
    tmp.mkdir("real");
    fs::path test_b = tmp.write("real/test_b.py", "");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");

    Config config = Config::defaults(tmp.path());
    // Preset stale values show that canonicalizing replaces node_ids and node_id_files instead of
    // adding to them.
    config.node_ids = {NodeId("stale::x")};
    config.node_id_files = {"stale"};
    // File parts that exist are rewritten to the canonical absolute file, with ".." and the
    // symlink resolved. Brackets in the test part are kept, and a glob in the file part is joined
    // to the root without a lookup. A missing file and a plain word are kept as typed.
    canonicalize_node_ids(config,
                          {
                              NodeId("tests/test_a.py::test_x"),
                              NodeId("tests/../tests/test_a.py::Cls::test_y"),
                              NodeId(test_a.string() + "::test_abs"),
                              NodeId("link/test_b.py::test_z"),
                              NodeId("tests/test_a.py::test_p[1-2]"),
                              NodeId("tests/test_*.py::test_x"),
                              NodeId("tests/test_a.py::test_[ab]"),
                              NodeId("missing.py::test_x"),
                              NodeId("plain_word"),
                          });
    const std::vector<NodeId> expected = {
        NodeId(test_a.string() + "::test_x"),
        NodeId(test_a.string() + "::Cls::test_y"),
        NodeId(test_a.string() + "::test_abs"),
        NodeId(test_b.string() + "::test_z"),
        NodeId(test_a.string() + "::test_p[1-2]"),
        NodeId((tmp.path() / "tests/test_*.py").string() + "::test_x"),
        NodeId(test_a.string() + "::test_[ab]"),
        NodeId("missing.py::test_x"),
        NodeId("plain_word"),
    };
    EXPECT_EQ(config.node_ids, expected);
    // Every id names its file unless the file part itself is a glob; an id kept as typed still
    // names its file part.
    EXPECT_EQ(config.node_id_files, (std::set<std::string>{test_a.string(), test_b.string(), "missing.py"}));
}

TEST(CanonicalizeNodeIds, GlobFilePartIsNotLookedUpOnDisk) {
    Config config = Config::defaults("/no/such/root");
    // The root does not exist, which shows glob file parts are never looked up; a relative glob is
    // joined to the root and an absolute one is left alone.
    canonicalize_node_ids(config, {NodeId("t?st/*.py::test_x"), NodeId("/abs/[ab].py::t")});
    EXPECT_EQ(config.node_ids,
              (std::vector<NodeId>{NodeId("/no/such/root/t?st/*.py::test_x"), NodeId("/abs/[ab].py::t")}));
    EXPECT_TRUE(config.node_id_files.empty());
}

TEST(CanonicalizeNodeIds, AParametrisedIdNamesItsFile) {
    TempDir tmp;
    tmp.write("a.py", "");
    Config config = Config::defaults(tmp.path());
    RunArgs args;
    args.paths = {"a.py"};
    // Brackets after "::" belong to the test name, so the file part a.py is still found and
    // recorded through merge_run_args.
    args.node_ids = {NodeId("a.py::test_x[1]")};
    Config merged = merge_run_args(config, args);
    EXPECT_EQ(merged.node_ids, std::vector<NodeId>{NodeId((tmp.path() / "a.py").string() + "::test_x[1]")});
    EXPECT_EQ(merged.node_id_files, std::set<std::string>{(tmp.path() / "a.py").string()});
}

}  // namespace
}  // namespace velmora::config

namespace velmora::config {
namespace {

TEST(SplitCommandLine, AsAShellSplitsWords) {
    // Runs of spaces and tabs separate words, and leading or trailing whitespace yields no empty
    // word.
    EXPECT_EQ(split_command_line("  -x   --tb=line\t-n 2 "), (std::vector<std::string>{"-x", "--tb=line", "-n", "2"}));
    EXPECT_EQ(split_command_line("-k 'a and b' -m \"slow or db\""),
              (std::vector<std::string>{"-k", "a and b", "-m", "slow or db"}));
    // A backslash escapes the space outside quotes and the quote inside double quotes, but stays
    // literal inside single quotes; adjacent quoted parts join a word, so x''y gives "xy".
    EXPECT_EQ(split_command_line("a\\ b \"q\\\"uote\" 'no\\escape' x''y"),
              (std::vector<std::string>{"a b", "q\"uote", "no\\escape", "xy"}));
    EXPECT_EQ(split_command_line(""), (std::vector<std::string>{}));
    // The unterminated double quote is the fourth character of "-k \"open", so it is reported at
    // column 4.
    EXPECT_EQ(split_command_line("-k \"open").error(), "unterminated \" quote at column 4");
}

TEST(MergeRunArgs, SettingsOfOtherRunnersAndMinusS) {
    TempDir dir;
    std::ofstream(dir.path() / "pyproject.toml")
        << "[tool.velmora]\nfilterwarnings = [\"error\"]\nxfail_strict = true\npythonpath = [\"src\", \"/abs\"]\n";
    Config config = Config::load(dir.path());
    EXPECT_EQ(config.filterwarnings, (std::vector<std::string>{"error"}));
    EXPECT_TRUE(config.xfail_strict);
    // A relative pythonpath entry is joined to the root, while an absolute one is kept.
    EXPECT_EQ(config.pythonpath, (std::vector<std::filesystem::path>{dir.path() / "src", "/abs"}));
    EXPECT_FALSE(config.doctest_optionflags.has_value());
    // Output capture is on by default, and no_capture turns it off through the run overlay.
    EXPECT_TRUE(config.capture);
    RunArgs args;
    args.no_capture = true;
    EXPECT_FALSE(merge_run_args(config, args).capture);
}

}  // namespace
}  // namespace velmora::config
