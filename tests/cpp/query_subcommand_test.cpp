/*
 * Tests the query subcommand's pieces that need no Python session: the static extractors that read
 * test files and conftest files, the output formatters, the check for whether Python is needed,
 * `run_query` with no session, and the bridge reader for entries returned by Python. `Project`
 * writes files into a temporary directory and hands back their paths, and the extractor tests feed
 * those paths in. `QueryProject` builds one small project: a test file, a conftest and a
 * registered marker. Every `run_query` case runs against that same project, so the expected
 * strings are built from its paths.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bridge/query_calls.h"
#include "py_eval.h"
#include "query/extract.h"
#include "query/output.h"
#include "query/subcommand.h"
#include "temp_dir.h"

namespace velmora::query {
namespace {

namespace fs = std::filesystem;

// Owns a temporary directory for one test. Files written through it live under that directory.
struct Project {
    TempDir dir;

    // Creates missing parent directories first, so nested relative paths such as "pkg/test_two.py"
    // work. The file is opened in binary mode, so the text is written byte for byte with no
    // newline translation.
    fs::path write(const std::string& relative, const std::string& text) {
        fs::path path = dir.path() / relative;
        fs::create_directories(path.parent_path());
        // The temporary ofstream is destroyed at the end of this statement, which flushes and
        // closes the file before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

// Pulls one field out of each entry, keeping the entries' order. An absent field becomes
// "<missing>", so the result stays index-aligned with `entries` and a failure shows which entry
// lacked the field.
std::vector<std::string> field_values(const std::vector<QueryEntry>& entries, std::string_view field) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        const std::string* value = entry.get(field);
        out.push_back(value ? *value : "<missing>");
    }
    return out;
}

// ---- static extractors -------------------------------------------------------------------------

TEST(ExtractTests, OneEntryPerTestFunctionTestMethodAndParametrizeCase) {
    Project p;
    fs::path a = p.write("test_a.py", R"(import velmora
import velmora as vel

def test_x():
    pass

@velmora.mark.slow
@vel.mark.db(reason="needs db")
@velmora.parametrize("n", [1, 2, 3])
async def test_async(n):
    pass

def helper():
    pass

class TestK:
    @velmora.mark.slow
    @velmora.mark.slow
    def test_y(self):
        pass

    def not_a_test(self):
        pass

    class TestInner:
        def test_nested(self):
            pass

class HelperTests:
    def test_ignored(self):
        pass

if True:
    def test_conditional():
        pass

class TestDerived(TestK):
    def test_own(self):
        pass
)");
    // The expected list records the extraction rules. Plain functions and methods not named test_
    // are skipped. The nested TestInner class and the HelperTests class contribute nothing. A test
    // under `if True:` is still found. Marks are read through both the "velmora" and "vel"
    // aliases. Each parametrize value becomes its own case, and a repeated mark is kept twice. A
    // derived class lists its own test first, then the inherited one under its own class name.
    auto entries = extract_test_entries(std::vector<fs::path>{a});
    std::string path = a.string();
    // Each expected entry is built from the file path, the function name with any case suffix, the
    // enclosing class (or none), the async flag and the comma-joined marks.
    std::vector<QueryEntry> expected{
        make_test_entry(path, "test_x", std::nullopt, false, ""),
        make_test_entry(path, "test_async[1]", std::nullopt, true, "slow,db"),
        make_test_entry(path, "test_async[2]", std::nullopt, true, "slow,db"),
        make_test_entry(path, "test_async[3]", std::nullopt, true, "slow,db"),
        make_test_entry(path, "test_y", "TestK", false, "slow,slow"),
        make_test_entry(path, "test_conditional", std::nullopt, false, ""),
        make_test_entry(path, "test_own", "TestDerived", false, ""),
        make_test_entry(path, "test_y", "TestDerived", false, "slow,slow"),
    };
    EXPECT_EQ(entries, expected);
    // The name field joins path, class (when there is one) and function with "::", so an inherited
    // method shows up as TestDerived::test_y.
    EXPECT_EQ(field_values(entries, "name"),
              (std::vector<std::string>{path + "::test_x", path + "::test_async[1]", path + "::test_async[2]",
                                        path + "::test_async[3]", path + "::TestK::test_y", path + "::test_conditional",
                                        path + "::TestDerived::test_own", path + "::TestDerived::test_y"}));
    // Entry 1 is test_async[1]. Its async field is the text "true", not a bool, since entries hold
    // only strings.
    EXPECT_EQ(*entries[1].get("async"), "true");
    EXPECT_EQ(*entries[1].get("source"), path);
}

// A file with a syntax error and a path that does not exist both yield nothing, and neither one
// stops the rest. test_b comes before test_a because the input order is kept; there is no
// alphabetical sort.
TEST(ExtractTests, KeepsFileOrderAndSkipsFilesThatDoNotParse) {
    Project p;
    fs::path b = p.write("test_b.py", "def test_b(): pass\n");
    fs::path broken = p.write("test_broken.py", "def test_broken(:\n    pass\n");
    fs::path a = p.write("test_a.py", "def test_a(): pass\n");
    fs::path missing = p.dir.path() / "test_missing.py";
    auto entries = extract_test_entries(std::vector<fs::path>{b, broken, missing, a});
    EXPECT_EQ(field_values(entries, "name"),
              (std::vector<std::string>{b.string() + "::test_b", a.string() + "::test_a"}));
}

// Mark entries combine the registered marks with those used in the files, and are sorted by name.
// The mark from the unparsable file does not appear, and an unused registered mark gets an empty
// used_in.
TEST(ExtractMarks, RegisteredAndUsedMarksWithTheFilesUsingThem) {
    Project p;
    fs::path two = p.write("pkg/test_two.py", R"(import velmora
@velmora.mark.slow
def test_a(): pass
@velmora.mark.db
def helper(): pass
class TestC:
    @velmora.mark.db
    def test_c(self): pass
)");
    fs::path one =
        p.write("pkg/test_one.py", "import velmora\n@velmora.mark.slow\n@velmora.mark.slow\ndef test_b(): pass\n");
    // This file fails to parse, so its "broken" mark must not reach the output.
    fs::path broken = p.write("pkg/test_zz.py", "import velmora\n@velmora.mark.broken\ndef test_z(:\n");
    std::vector<std::string> registered{"unused", "slow"};
    auto entries = extract_mark_entries(std::vector<fs::path>{two, one, broken}, registered);
    // "slow" appears once even though test_one.py applies it twice and two files use it.
    EXPECT_EQ(field_values(entries, "name"), (std::vector<std::string>{"db", "slow", "unused"}));
    // used_in joins file paths with ","; for slow, test_one.py comes before test_two.py even
    // though test_two.py came first in the input.
    EXPECT_EQ(field_values(entries, "used_in"),
              (std::vector<std::string>{two.string(), one.string() + "," + two.string(), ""}));
}

// With no files, only the registered marks remain. The duplicate "b" collapses to one entry, and
// the list comes out sorted.
TEST(ExtractMarks, NoFilesListsTheRegisteredMarksOnce) {
    std::vector<std::string> registered{"b", "a", "b"};
    auto entries = extract_mark_entries({}, registered);
    EXPECT_EQ(entries, (std::vector<QueryEntry>{{{"name", "a"}, {"used_in", ""}}, {{"name", "b"}, {"used_in", ""}}}));
}

// Helpers are the public module-level functions of each conftest. Names starting with "_" or
// "test_" are dropped, class methods are dropped and async functions are kept. Within a file they
// are listed by name, so fetch precedes make_user. The unparsable conftest adds nothing.
TEST(ExtractHelpers, PublicModuleLevelFunctionsOfEachConftest) {
    Project p;
    fs::path root = p.write("conftest.py", R"(import velmora
def _private(): pass
def make_user(): pass
def test_helper(): pass
async def fetch(): pass
class Builder:
    def build(self): pass
)");
    fs::path sub = p.write("sub/conftest.py", "def another(): pass\n");
    fs::path broken = p.write("bad/conftest.py", "def broken(:\n");
    auto entries = extract_helper_entries(std::vector<fs::path>{root, broken, sub});
    EXPECT_EQ(entries,
              (std::vector<QueryEntry>{{{"name", "fetch"}, {"source", root.string()}},
                                       {{"name", "make_user"}, {"source", root.string()}},
                                       {{"name", "another"}, {"source", sub.string()}}}));
}

// ---- output formats ----------------------------------------------------------------------------

const std::vector<QueryEntry> kHelpers{
    {{"name", "make_user"}, {"source", "tests/conftest.py"}},
    {{"name", "a_much_longer_helper"}, {"source", "conftest.py"}},
    {{"name", "db"}, {"source", "x/conftest.py"}},
};

// Default columns per resource: helpers show name and source, tests show name and note, and
// fixtures, marks and plugins show only the name.
TEST(Output, DefaultColumns) {
    auto names = [](config::ResourceKind r) {
        auto columns = default_columns(r);
        return std::vector<std::string>(columns.begin(), columns.end());
    };
    EXPECT_EQ(names(config::ResourceKind::Helpers), (std::vector<std::string>{"name", "source"}));
    EXPECT_EQ(names(config::ResourceKind::Tests), (std::vector<std::string>{"name", "note"}));
    for (auto r : {config::ResourceKind::Fixtures, config::ResourceKind::Marks, config::ResourceKind::Plugins}) {
        EXPECT_EQ(names(r), (std::vector<std::string>{"name"}));
    }
}

// One table holds the exact output of each formatter. In columnar output, every column but the
// last is padded to its widest value plus two. For example, "a_much_longer_helper" is 20
// characters, so the name column is 22 wide and "make_user" gets 13 spaces. Columnar output ends
// with a blank line and "N results", or "1 result". An empty list prints "no results" in columnar
// and tab form, and nothing at all in jsonl.
TEST(Output, ExactTextOfEachFormat) {
    const std::vector<QueryEntry> tests{{{"name", "t.py::test_x"}, {"mark", "slow"}},
                                        {{"name", "t.py::TestK::test_y"}, {"mark", ""}}};
    const std::vector<QueryEntry> one{{{"name", "only"}}};
    const std::vector<QueryEntry> none;
    std::vector<std::string_view> name_only{"name"};
    std::vector<std::string_view> name_source{"name", "source"};
    std::vector<std::string_view> no_columns;
    const std::vector<QueryEntry> noted{{{"name", "t.py::test_long_name"}},
                                        {{"name", "t.py::test_n"}, {"note", "cases not expanded"}}};
    std::vector<std::string_view> name_note{"name", "note"};
    // Each case carries a label that is printed when its comparison fails, so the failing row can
    // be found.
    struct Case {
        const char* what;
        std::string actual;
        std::string expected;
    };
    // Empty trailing values are dropped together with their separator, while inner empty values
    // keep it. With no columns, each entry still prints an empty line. In jsonl, an entry holding
    // text that is not UTF-8 is written as "{}" and the following entries are unaffected. Counts
    // are not singularised for the resource ("1 plugins"), but the count of functions whose cases
    // were not expanded is ("1 function", "2 functions").
    Case cases[] = {
        {"columns, one column", format_columnar(tests, name_only), "t.py::test_x\nt.py::TestK::test_y\n\n2 results\n"},
        {"columns, one entry", format_columnar(one, name_only), "only\n\n1 result\n"},
        {"columns, no entries", format_columnar(none, name_only), "no results\n"},
        {"columns, padded to the widest name plus two", format_columnar(kHelpers, name_source),
         "make_user             tests/conftest.py\n"
         "a_much_longer_helper  conftest.py\n"
         "db                    x/conftest.py\n"
         "\n3 results\n"},
        // Trailing empty values are left out with their padding; inner ones are padded.
        {"columns, a missing last field", format_columnar(tests, name_source),
         "t.py::test_x\nt.py::TestK::test_y\n\n2 results\n"},
        {"columns, a missing inner field", format_columnar(kHelpers, std::vector<std::string_view>{"mark", "name"}),
         "  make_user\n  a_much_longer_helper\n  db\n\n3 results\n"},
        {"columns, a note on some rows", format_columnar(noted, name_note),
         "t.py::test_long_name\nt.py::test_n          cases not expanded\n\n2 results\n"},
        {"columns, none", format_columnar(tests, no_columns), "\n\n\n2 results\n"},
        {"tab", format_tab(kHelpers, name_source),
         "make_user\ttests/conftest.py\na_much_longer_helper\tconftest.py\ndb\tx/conftest.py\n"},
        {"tab, one column", format_tab(tests, name_only), "t.py::test_x\nt.py::TestK::test_y\n"},
        {"tab, missing last field", format_tab(one, name_source), "only\n"},
        {"tab, missing inner field", format_tab(one, std::vector<std::string_view>{"mark", "name"}), "\tonly\n"},
        {"tab, a note on some rows", format_tab(noted, name_note),
         "t.py::test_long_name\nt.py::test_n\tcases not expanded\n"},
        {"tab, no entries", format_tab(none, name_only), "no results\n"},
        {"jsonl", format_jsonl(tests),
         "{\"mark\":\"slow\",\"name\":\"t.py::test_x\"}\n{\"mark\":\"\",\"name\":\"t.py::TestK::test_y\"}\n"},
        {"jsonl, no entries", format_jsonl(none), ""},
        {"jsonl, escapes", format_jsonl({{{"name", "a\"b\\c\td\n"}, {"mark", "é"}}}),
         "{\"mark\":\"é\",\"name\":\"a\\\"b\\\\c\\td\\n\"}\n"},
        {"jsonl, text that is not UTF-8", format_jsonl({{{"name", "bad\xff"}}, {{"name", "ok"}}}),
         "{}\n{\"name\":\"ok\"}\n"},
        {"count", format_count(12, config::ResourceKind::Tests), "12 tests\n"},
        {"count, with functions not expanded", format_count(12, config::ResourceKind::Tests, 1),
         "12 tests (1 function with parametrize cases not expanded)\n"},
        {"count, with functions not expanded", format_count(3, config::ResourceKind::Tests, 2),
         "3 tests (2 functions with parametrize cases not expanded)\n"},
        {"count, plugins", format_count(1, config::ResourceKind::Plugins), "1 plugins\n"},
    };
    // Every case is checked even after one fails, since EXPECT_EQ does not stop the loop.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// Widths are measured in characters, not bytes. "é€x" is 3 characters but 6 bytes, and the widest
// name "abcd" gives a column width of 4 + 2 = 6, so "é€x" gets 3 spaces.
TEST(Output, ColumnsCountCharactersNotBytes) {
    std::vector<QueryEntry> entries{{{"name", "é€x"}, {"source", "a"}}, {{"name", "abcd"}, {"source", "b"}}};
    std::vector<std::string_view> columns{"name", "source"};
    EXPECT_EQ(format_columnar(entries, columns), "é€x   a\nabcd  b\n\n2 results\n");
}

TEST(Output, JsonlSortsFieldsByName) {
    // "Zed" sorts first because uppercase letters come before lowercase in byte order ('Z' is
    // 0x5A, 'a' is 0x61).
    std::vector<QueryEntry> entries{{{"source", "s"}, {"name", "n"}, {"async", "false"}, {"mark", "m"}, {"Zed", "z"}}};
    EXPECT_EQ(format_jsonl(entries),
              "{\"Zed\":\"z\",\"async\":\"false\",\"mark\":\"m\",\"name\":\"n\",\"source\":\"s\"}\n");
}

// ---- whether Python is needed ------------------------------------------------------------------

TEST(NeedsPython, FromTheResourceAndThePredicates) {
    // A resource, an optional filter expression and whether the query must start Python.
    struct Case {
        config::ResourceKind resource;
        std::optional<std::string> expression;
        bool expected;
    };
    // Fixtures and plugins always need Python. Tests, marks and helpers need it only when the
    // expression names a predicate such as shared, autouse or protocol. A value that merely spells
    // such a word does not count, and an expression that does not parse counts as needing nothing.
    // fixture(x) on tests gives false even though validation rejects it later.
    const Case cases[] = {
        {config::ResourceKind::Fixtures, std::nullopt, true},
        {config::ResourceKind::Plugins, std::nullopt, true},
        {config::ResourceKind::Fixtures, "name(x)", true},
        {config::ResourceKind::Tests, std::nullopt, false},
        {config::ResourceKind::Marks, std::nullopt, false},
        {config::ResourceKind::Helpers, std::nullopt, false},
        {config::ResourceKind::Tests, "name(x) & mark(slow) | async()", false},
        {config::ResourceKind::Tests, "shared()", true},
        {config::ResourceKind::Tests, "name(x) | !autouse()", true},
        {config::ResourceKind::Helpers, "(name(a) & not protocol(reporter))", true},
        {config::ResourceKind::Tests, "name(shared)", false},  // a value, not a predicate
        {config::ResourceKind::Tests, "shared(", false},  // does not parse: reported without Python
        {config::ResourceKind::Tests, "", false},
        {config::ResourceKind::Tests, "fixture(x)", false},  // parses; validation rejects it later
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needs_python(c.resource, c.expression), c.expected)
            << config::enum_word(c.resource) << " " << c.expression.value_or("<none>");
    }
}

// ---- run_query without a session ---------------------------------------------------------------

struct QueryProject {
    // The project's files, kept alive for as long as the paths below are used.
    Project p;
    std::vector<fs::path> tests;
    std::vector<fs::path> conftests;
    config::Config config;

    // Sets up one test file with a plain test and an async, slow-marked method in TestK, and a
    // conftest with one public and one private helper. It also registers the marker "flaky", which
    // no file uses.
    QueryProject() {
        tests.push_back(p.write("tests/test_a.py", R"(import velmora
def test_x(): pass
class TestK:
    @velmora.mark.slow
    async def test_y(self): pass
)"));
        conftests.push_back(p.write("tests/conftest.py", "def make_user(): pass\ndef _hidden(): pass\n"));
        config.markers = {"flaky"};
    }

    // The test file's path as text, which every expected name and source begins with.
    std::string a() const { return tests[0].string(); }

    // Passes nullptr where a session would go, so everything runs without Python. The interactive
    // flag picks the output style.
    std::expected<std::string, std::string> run(config::QueryArgs args, bool interactive = false) const {
        return run_query(args, tests, conftests, nullptr, config, interactive, false);
    }
};

// Query arguments with only the resource set; all other fields keep their defaults.
config::QueryArgs query_of(config::ResourceKind resource) {
    config::QueryArgs args;
    args.resource = resource;
    return args;
}

// Interactive output adds the blank line and result count, and non-interactive output lists names
// only. With an expression and jsonl, only the matching entry is written, with its fields sorted.
// Inspect prints a header with the full name, the entry's other fields, then the function's source
// as it stands in the file. Non-interactive helpers come out tab-separated with name and source.
// Marks list the registered "flaky" alongside the used "slow".
TEST(RunQuery, EachOutputForm) {
    QueryProject q;
    config::QueryArgs tests = query_of(config::ResourceKind::Tests);
    EXPECT_EQ(q.run(tests, true), fmt::format("{0}::test_x\n{0}::TestK::test_y\n\n2 results\n", q.a()));
    EXPECT_EQ(q.run(tests, false), fmt::format("{0}::test_x\n{0}::TestK::test_y\n", q.a()));

    config::QueryArgs count = tests;
    count.count = true;
    EXPECT_EQ(q.run(count), "2 tests\n");

    config::QueryArgs jsonl = tests;
    jsonl.expression = "mark(slow)";
    jsonl.format = config::QueryFormat::Jsonl;
    EXPECT_EQ(q.run(jsonl),
              fmt::format("{{\"async\":\"true\",\"mark\":\"slow\","
                          "\"name\":\"{0}::TestK::test_y\",\"source\":\"{0}\"}}\n",
                          q.a()));

    config::QueryArgs inspect = tests;
    inspect.inspect = "TestK";
    EXPECT_EQ(q.run(inspect),
              fmt::format("─── {0}::TestK::test_y ───\n\n"
                          "  source:       {0}\n"
                          "  mark:         slow\n"
                          "  async:        true\n\n"
                          "    async def test_y(self): pass\n",
                          q.a()));

    config::QueryArgs helpers = query_of(config::ResourceKind::Helpers);
    EXPECT_EQ(q.run(helpers), fmt::format("make_user\t{}\n", q.conftests[0].string()));

    config::QueryArgs marks = query_of(config::ResourceKind::Marks);
    EXPECT_EQ(q.run(marks, true), "flaky\nslow\n\n2 results\n");
    marks.format = config::QueryFormat::Jsonl;
    EXPECT_EQ(
        q.run(marks),
        fmt::format("{{\"name\":\"flaky\",\"used_in\":\"\"}}\n{{\"name\":\"slow\",\"used_in\":\"{}\"}}\n", q.a()));
}

// Count takes precedence over jsonl. Once inspect is also set, it takes precedence over count.
// test_x has no marks, so its block has no mark line.
TEST(RunQuery, CountAndInspectComeBeforeTheFormat) {
    QueryProject q;
    config::QueryArgs args = query_of(config::ResourceKind::Tests);
    args.format = config::QueryFormat::Jsonl;
    args.count = true;
    EXPECT_EQ(q.run(args), "2 tests\n");
    args.inspect = "test_x";
    EXPECT_EQ(q.run(args),
              fmt::format("─── {0}::test_x ───\n\n"
                          "  source:       {0}\n"
                          "  async:        false\n\n"
                          "def test_x(): pass\n",
                          q.a()));
}

// Each row is an error from run_query. Inspect with no match reports "no <resource> matching
// '<text>'". The filter runs before inspect, so a name excluded by mark(db) is reported as not
// matching. Expression errors come back as their plain messages.
TEST(RunQuery, Errors) {
    QueryProject q;
    struct Case {
        config::ResourceKind resource;
        std::optional<std::string> expression;
        std::optional<std::string> inspect;
        std::string error;
    };
    const Case cases[] = {
        {config::ResourceKind::Tests, std::nullopt, "nosuch", "no tests matching 'nosuch'"},
        {config::ResourceKind::Helpers, std::nullopt, "nosuch", "no helpers matching 'nosuch'"},
        {config::ResourceKind::Tests, "mark(db)", "test_x", "no tests matching 'test_x'"},  // filtered out first
        {config::ResourceKind::Tests, "shared()", std::nullopt, "predicate 'shared' is not valid for resource 'tests'"},
        {config::ResourceKind::Tests, "name(foo", std::nullopt, "parse error: expected RParen, got end of input"},
        {config::ResourceKind::Marks, "  ", std::nullopt, "empty expression"},
        {config::ResourceKind::Tests, "name(/[/)", std::nullopt, "invalid regex pattern '[': missing ]: ["},
    };
    for (const auto& c : cases) {
        config::QueryArgs args = query_of(c.resource);
        args.expression = c.expression;
        args.inspect = c.inspect;
        auto result = q.run(args);
        // ASSERT stops before error() is called on a result that holds a value.
        ASSERT_FALSE(result.has_value()) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
}

// Without a session, fixtures and plugins yield no entries, so the listing says "no results" and
// the count is zero.
TEST(RunQuery, SessionResourcesWithoutASessionAreEmpty) {
    QueryProject q;
    EXPECT_EQ(q.run(query_of(config::ResourceKind::Fixtures)), "no results\n");
    config::QueryArgs plugins = query_of(config::ResourceKind::Plugins);
    plugins.count = true;
    EXPECT_EQ(q.run(plugins), "0 plugins\n");
}

// ---- reading the companion package's entries ---------------------------------------------------

TEST(QueryEntriesFromPython, ReadsMappingsOfStrStrictly) {
    // Any Python sequence of mappings is accepted: here a tuple holding a dict and a read-only
    // MappingProxyType.
    bridge::py::Ref good = py_eval(R"(
import types
result = ({"name": "db", "shared": "true"}, types.MappingProxyType({"name": "x"}))
)");
    // The second argument is the label that error messages start their path with.
    auto entries = bridge::read_query_entries(good.get(), "fixture_entries()");
    // On failure, the error's display text is shown.
    ASSERT_TRUE(entries) << entries.error().display();
    EXPECT_EQ(*entries, (std::vector<QueryEntry>{{{"name", "db"}, {"shared", "true"}}, {{"name", "x"}}}));

    struct Case {
        const char* code;
        const char* error;
    };
    // A str is rejected although Python treats it as a sequence, and a bare dict is rejected as
    // well. Errors name the exact place: the index, then the key, or "key" when the key itself is
    // not a str.
    const Case cases[] = {
        {"result = 'name'", "TypeError: fixture_entries(): expected a sequence, got str"},
        {"result = {'name': 'x'}", "TypeError: fixture_entries(): expected a sequence, got dict"},
        {"result = [['name', 'x']]", "TypeError: fixture_entries()[0]: expected a mapping of str to str, got list"},
        {"result = [{'name': 'x'}, {'line': 3}]", "TypeError: fixture_entries()[1]['line']: expected str, got int"},
        {"result = [{1: 'x'}]", "TypeError: fixture_entries()[0] key: expected str, got int"},
    };
    for (const auto& c : cases) {
        bridge::py::Ref value = py_eval(c.code);
        auto read = bridge::read_query_entries(value.get(), "fixture_entries()");
        ASSERT_FALSE(read) << c.code;
        EXPECT_EQ(read.error().display(), c.error) << c.code;
    }
}

}  // namespace
}  // namespace velmora::query
