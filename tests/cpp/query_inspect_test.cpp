/*
 * These tests cover the query layer. format_inspect builds an inspect page: a title between rules,
 * a per-resource field table aligned at one column, and, for named functions, the function's
 * source lines found by parsing the file. The page is built with or without ANSI colour.
 * find_function_lines and next_stmt_line give those line ranges, and highlight_python styles
 * Python tokens with escape codes. run_fzf and fzf_arguments are exercised through a fake fzf
 * script placed as the only PATH entry. The last test compares the highlighter's soft keywords
 * with CPython's syntax tree over the standard library, obtained through py_eval.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/py.h"
#include "discovery/source_model.h"
#include "py_eval.h"
#include "query/extract.h"
#include "query/fzf.h"
#include "query/highlight.h"
#include "query/inspect.h"
#include "temp_dir.h"

namespace velmora::query {
namespace {

namespace fs = std::filesystem;

// The parent directories are created first. Binary mode writes CRLF and odd bytes exactly as
// given, and the path is returned so a declaration can write and name the file in one step.
fs::path write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The styles, spelled out so a change in the colour helpers shows up here.
std::string kw(std::string_view t) { return fmt::format("\x1b[1;36m{}\x1b[0m", t); }
// Each helper wraps its text in an SGR colour code and the reset "\x1b[0m". Keywords use bold
// cyan, numbers blue, strings green, decorators dim cyan and labels dim.
std::string num(std::string_view t) { return fmt::format("\x1b[34m{}\x1b[0m", t); }
std::string str(std::string_view t) { return fmt::format("\x1b[32m{}\x1b[0m", t); }
std::string deco(std::string_view t) { return fmt::format("\x1b[2;36m{}\x1b[0m", t); }
std::string dim(std::string_view t) { return fmt::format("\x1b[2m{}\x1b[0m", t); }

// ---- format_inspect: fields ----------------------------------------------------------------------

TEST(FormatInspect, AsyncTestWithTwoMarksShowsFieldsThenTheWholeFunction) {
    TempDir dir;
    fs::path file = write_file(dir.path() / "test_a.py", R"(import velmora

@velmora.mark.slow
@velmora.mark.db
async def test_async():
    value = await compute()
    assert value == 42


def test_next():
    pass
)");
    // make_test_entry is given the marks as the comma list "slow,db", and the page shows them as
    // bullets in that order.
    const std::string path = file.string();
    QueryEntry entry = make_test_entry(path, "test_async", std::nullopt, true, "slow,db");
    // Labels are padded so that every value starts at column 16: two spaces, "source:" and seven
    // spaces. The source block starts at the def line, not at the decorators, and stops before the
    // blank lines that precede test_next.
    EXPECT_EQ(format_inspect(entry, config::ResourceKind::Tests, false),
              fmt::format("─── {0}::test_async ───\n"
                          "\n"
                          "  source:       {0}\n"
                          "  mark:\n"
                          "    - slow\n"
                          "    - db\n"
                          "  async:        true\n"
                          "\n"
                          "async def test_async():\n"
                          "    value = await compute()\n"
                          "    assert value == 42\n",
                          path));

    // With colour: the same layout, values aligned in the same column as without it.
    EXPECT_EQ(format_inspect(entry, config::ResourceKind::Tests, true),
              fmt::format("{1} \x1b[1;36m{0}::test_async\x1b[0m {1}\n"
                          "\n"
                          "  {2}       \x1b[34m{0}\x1b[0m\n"
                          "  {3}\n"
                          "    {4} slow\n"
                          "    {4} db\n"
                          "  {5}        \x1b[2;32mtrue\x1b[0m\n"
                          "\n"
                          "{6} {7} test_async():\n"
                          "    value = {8} compute()\n"
                          "    {9} value == {10}\n",
                          path, dim("───"), dim("source:"), dim("mark:"), dim("-"), dim("async:"), kw("async"),
                          kw("def"), kw("await"), kw("assert"), num("42")));
}

// A single value stays on the label's line, while a comma list with more than one piece becomes
// bullets. Fields missing from a resource's table, such as a fixture's line or origin, are never
// shown.
TEST(FormatInspect, FieldTablePerResource) {
    struct Case {
        config::ResourceKind resource;
        QueryEntry entry;
        std::string expected;
    };
    const Case cases[] = {
        // A mark: only used_in, no source block.
        {config::ResourceKind::Marks,
         {{"name", "slow"}, {"used_in", "tests/a.py,tests/b.py"}},
         "─── slow ───\n\n  used_in:\n    - tests/a.py\n    - tests/b.py\n"},
        {config::ResourceKind::Marks,
         {{"name", "db"}, {"used_in", "tests/a.py"}},
         "─── db ───\n\n  used_in:      tests/a.py\n"},
        // Empty fields are left out: an unused mark is its title alone.
        {config::ResourceKind::Marks, {{"name", "flaky"}, {"used_in", ""}}, "─── flaky ───\n\n"},
        // Fixture fields in table order whatever the entry's order; fields outside the table hidden.
        {config::ResourceKind::Fixtures,
         {{"name", "db"},
          {"source", "/no/such/conftest.py"},
          {"description", "A database."},
          {"shared", "true"},
          {"autouse", "false"},
          {"async", "false"},
          {"line", "12"},
          {"origin", "conftest"}},
         "─── db ───\n\n"
         "  description:  A database.\n"
         "  source:       /no/such/conftest.py\n"
         "  shared:       true\n"
         "  autouse:      false\n"
         "  async:        false\n"},
        // List pieces are trimmed; an empty piece still gets its bullet.
        {config::ResourceKind::Plugins,
         {{"name", "p"}, {"protocol", " reporter , ,fixtures"}},
         "─── p ───\n\n  protocol:\n    - reporter\n    - \n    - fixtures\n"},
        // No name: a placeholder title and no source block even with a source.
        {config::ResourceKind::Helpers,
         {{"source", "/no/such.py"}},
         "─── <unknown> ───\n\n  source:       /no/such.py\n"},
    };
    for (const auto& c : cases) {
        // The expected page is printed as the label of a failing case.
        EXPECT_EQ(format_inspect(c.entry, c.resource, false), c.expected) << c.expected;
    }
}

// Colour depends on the whole value. "true" becomes dim green and "false" dim, but "true story"
// and "maybe" stay plain, and a source path is always blue.
TEST(FormatInspect, ColouredValues) {
    QueryEntry entry{{"name", "db"},     {"source", "/no/such.py"}, {"description", "true story"},
                     {"shared", "true"}, {"autouse", "false"},      {"async", "maybe"}};
    EXPECT_EQ(format_inspect(entry, config::ResourceKind::Fixtures, true),
              fmt::format("{0} \x1b[1;36mdb\x1b[0m {0}\n\n"
                          "  {1}  true story\n"
                          "  {2}       \x1b[34m/no/such.py\x1b[0m\n"
                          "  {3}       \x1b[2;32mtrue\x1b[0m\n"
                          "  {4}      {6}\n"
                          "  {5}        maybe\n",
                          dim("───"), dim("description:"), dim("source:"), dim("shared:"), dim("autouse:"),
                          dim("async:"), dim("false")));
}

// ---- format_inspect: the source block --------------------------------------------------------------

struct SourceFile {
    TempDir dir;
    fs::path path;

    // dir is declared before path, so the temporary directory exists before path's initializer
    // writes the file into it.
    explicit SourceFile(const std::string& text) : path(write_file(dir.path() / "test_file.py", text)) {}

    // The inspect text of a helper entry naming `name` in this file.
    std::string inspect(const std::string& name, bool color = false) const {
        // The Helpers entry holds only a name and this file, so the page is the header plus any
        // lines found for that name.
        return format_inspect(QueryEntry{{"name", name}, {"source", path.string()}}, config::ResourceKind::Helpers,
                              color);
    }
    std::string header(const std::string& name) const {
        return fmt::format("─── {} ───\n\n  source:       {}\n", name, path.string());
    }
    // The expected text: the header, then the function's lines when there are some.
    std::string shown(const std::string& name, std::optional<std::string> lines) const {
        // When lines are found, a blank line separates them from the header; otherwise the header
        // alone is expected.
        return lines ? header(name) + "\n" + *lines : header(name);
    }
};

// Lookup tries module level first and then descends only into classes named Test..., including
// nested ones, and the first match wins. A match ends before the next statement, keeps trailing
// comments, drops trailing blank lines and keeps a method's indentation. The last function has no
// final newline, yet its shown text ends in one.
TEST(FormatInspect, FunctionRanges) {
    SourceFile file(R"(import velmora


def test_first():
    return 1
# about test_first

@velmora.mark.slow
@velmora.mark.db
def test_second():
    pass
    # the last line of test_second's body is this comment


class Helper:
    def test_in_helper(self):
        pass


def test_dup():
    return "module"


class TestOuter:
    @staticmethod
    def test_dup():
        return "method"

    class TestInner:
        def test_nested(self):
            return None

    class Plain:
        def test_hidden(self):
            pass


class TestLater:
    def test_twice(self):
        return "first"


class TestLatest:
    def test_twice(self):
        return "second"


def test_last():
    assert (1 +
            2))");  // no line end after the last line
    struct Case {
        std::string name;
        std::optional<std::string> lines;
    };
    const Case cases[] = {
        // A comment after the function belongs to it; the blank line before the decorators does not.
        {"test_first", "def test_first():\n    return 1\n# about test_first\n"},
        // Decorators are not shown.
        {"test_second", "def test_second():\n    pass\n    # the last line of test_second's body is this comment\n"},
        {"test_in_helper", std::nullopt},  // a class not named Test... is not searched
        {"test_dup", "def test_dup():\n    return \"module\"\n"},  // module-level first
        {"tests/test_file.py::TestOuter::TestInner::test_nested",
         "        def test_nested(self):\n            return None\n"},
        {"test_hidden", std::nullopt},  // Plain inside TestOuter is not searched either
        {"test_twice", "    def test_twice(self):\n        return \"first\"\n"},
        {"test_last", "def test_last():\n    assert (1 +\n            2)\n"},
        {"nosuch", std::nullopt},
        {"test_", std::nullopt},  // the name must match exactly
    };
    // A qualified id is resolved too, even though its path prefix "tests/test_file.py" is not the
    // file's real path.
    for (const auto& c : cases) {
        EXPECT_EQ(file.inspect(c.name), file.shown(c.name, c.lines)) << c.name;
    }
}

TEST(FormatInspect, LineEndsAndTrailingBlankLines) {
    // CRLF line ends are shown as "\n"; white-space-only lines at the end of the range are dropped.
    SourceFile crlf("def test_a():\r\n    return 1\r\n    \r\n\t\r\n\r\ndef test_b():\r\n    pass\r\n");
    // test_a's range runs up to test_b. Its lines holding only spaces, a tab or nothing are
    // dropped, and each "\r\n" prints as "\n".
    EXPECT_EQ(crlf.inspect("test_a"), crlf.shown("test_a", "def test_a():\n    return 1\n"));
    EXPECT_EQ(crlf.inspect("test_b"), crlf.shown("test_b", "def test_b():\n    pass\n"));

    // A one-line function whose next statement shares nothing with it.
    SourceFile one_line("def test_a(): pass\ndef test_b(): pass\nx = 1\n");
    // Because a range stops at the next statement's line, a one-line function shows only its own
    // line.
    EXPECT_EQ(one_line.inspect("test_a"), one_line.shown("test_a", "def test_a(): pass\n"));
    EXPECT_EQ(one_line.inspect("test_b"), one_line.shown("test_b", "def test_b(): pass\n"));
}

TEST(FormatInspect, SourcesThatCannotBeShown) {
    // A file that does not parse shows only the header, even though the def line itself could be
    // found by text.
    SourceFile broken("def test_a(:\n    pass\n");
    EXPECT_EQ(broken.inspect("test_a"), broken.shown("test_a", std::nullopt));

    // The invalid UTF-8 bytes after the function make the whole file unusable, so no lines are
    // shown.
    SourceFile binary(std::string("def test_a():\n    pass\n\xff\xfe\n"));
    EXPECT_EQ(binary.inspect("test_a"), binary.shown("test_a", std::nullopt));

    TempDir dir;  // a directory is not a readable file
    QueryEntry entry{{"name", "test_a"}, {"source", dir.path().string()}};
    EXPECT_EQ(format_inspect(entry, config::ResourceKind::Helpers, false),
              fmt::format("─── test_a ───\n\n  source:       {}\n", dir.path().string()));

    // Root would still be able to read the file, so the permission case only runs as an ordinary
    // user.
    if (::geteuid() != 0) {  // root reads anything
        SourceFile unreadable("def test_a():\n    pass\n");
        // Removing every permission bit makes opening the file fail.
        fs::permissions(unreadable.path, fs::perms::none);
        EXPECT_EQ(unreadable.inspect("test_a"), unreadable.shown("test_a", std::nullopt));
    }
}

// Without colour, neither the f-string, the comment, the decorator nor the field table may emit a
// single ESC byte.
TEST(FormatInspect, ColourOffHoldsNoEscapeSequences) {
    SourceFile file(
        "import velmora\n\n@velmora.mark.slow\nasync def test_a():\n    x = f\"{1!r}\"  # note\n"
        "    return None\n");
    QueryEntry entry = make_test_entry(file.path.string(), "test_a", std::nullopt, true, "slow,db");
    std::string plain = format_inspect(entry, config::ResourceKind::Tests, false);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_TRUE(plain.ends_with("\n\nasync def test_a():\n    x = f\"{1!r}\"  # note\n    return None\n")) << plain;
    EXPECT_NE(format_inspect(entry, config::ResourceKind::Tests, true).find('\x1b'), std::string::npos);
}

// ---- find_function_lines / next_stmt_line ---------------------------------------------------------

TEST(FunctionLines, NextStatementStartsAtItsFirstDecorator) {
    TempDir dir;
    fs::path file = write_file(dir.path() / "m.py", R"(def a():
    pass

@deco
# between
@other
class B:
    pass
x = 1
)");
    auto parsed = discovery::python_ast::parse_file(file);
    ASSERT_TRUE(parsed);
    auto index = discovery::python_ast::build_line_index(parsed->source());
    EXPECT_EQ(next_stmt_line(parsed->body, 0, index), 4u);
    EXPECT_EQ(next_stmt_line(parsed->body, 1, index), 9u);
    EXPECT_EQ(next_stmt_line(parsed->body, 2, index), std::nullopt);
    EXPECT_EQ(find_function_lines(parsed->body, "a", index), (std::pair<uint32_t, uint32_t>{1, 4}));
    EXPECT_EQ(find_function_lines(parsed->body, "B", index), std::nullopt);  // classes are not functions
}

// ---- highlight_python ------------------------------------------------------------------------------

TEST(HighlightPython, StyleTable) {
    // The style table covers decimal, complex and hex numbers, and string prefixes styled with
    // their string. A triple-quoted string spanning lines is one token. Comments stay unstyled,
    // keywords inside them included, and a line continuation and empty input pass through
    // unchanged.
    struct Case {
        std::string source;
        std::string expected;
    };
    const Case cases[] = {
        {"def f():\n    return None\n", kw("def") + " f():\n    " + kw("return") + " " + kw("None") + "\n"},
        {"x = 42 + 1.5j - 0x1F\n", "x = " + num("42") + " + " + num("1.5j") + " - " + num("0x1F") + "\n"},
        {"s = 'a' rb\"b\"\n", "s = " + str("'a'") + " " + str("rb\"b\"") + "\n"},
        {"t = \"\"\"one\ntwo\"\"\"\n", "t = " + str("\"\"\"one\ntwo\"\"\"") + "\n"},
        // An f-string is one literal, replacement fields and nested f-strings included.
        {"f\"a{b!r:>{w}}c\" + f'{f\"{x}\"}'\n", str("f\"a{b!r:>{w}}c\"") + " + " + str("f'{f\"{x}\"}'") + "\n"},
        {"x = 1  # def return None\n", "x = " + num("1") + "  # def return None\n"},
        // Only the "@" and the first name of a decorator.
        {"@velmora.mark.slow\n", deco("@") + deco("velmora") + ".mark.slow\n"},
        {"@ staticmethod\n", deco("@") + " " + deco("staticmethod") + "\n"},
        {"@(lambda f: f)\n", deco("@") + "(" + kw("lambda") + " f: f)\n"},
        {"True or False and not x is y in z\n",
         kw("True") + " " + kw("or") + " " + kw("False") + " " + kw("and") + " " + kw("not") + " x " + kw("is") +
             " y " + kw("in") + " z\n"},
        {"x = \\\n  1\n", "x = \\\n  " + num("1") + "\n"},  // a line continuation is copied
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(highlight_python(c.source, true), c.expected) << c.source;
}

// match, case and type are styled only where the whole line makes them statements. "match
// (point):" ends in a colon and opens a match, while "match(a)" is a call. "type Alias = int" is
// an alias, while "type(x)" and "type = 1" are not. case is styled only inside a match block.
TEST(HighlightPython, SoftKeywordsOnlyWhereTheyActAsKeywords) {
    std::string source = R"(match command:
    case [x, *rest] if x:
        pass
    case {"k": v}: print(v)
match (point):
    case _:
        type = 1
match = 1
match: int = 2
match(a)
match[x]: int
type Alias = int
type(x)
case = 2
print(match, case, type)
)";
    std::string expected = kw("match") + " command:\n" +  //
        "    " + kw("case") + " [x, *rest] " + kw("if") + " x:\n" +  //
        "        " + kw("pass") + "\n" +  //
        "    " + kw("case") + " {" + str("\"k\"") + ": v}: print(v)\n" +  //
        kw("match") + " (point):\n" +  //
        "    " + kw("case") + " _:\n" +  //
        "        type = " + num("1") + "\n" +  //
        "match = " + num("1") + "\n" +  //
        "match: int = " + num("2") + "\n" +  //
        "match(a)\n" +  //
        "match[x]: int\n" +  //
        kw("type") + " Alias = int\n" +  //
        "type(x)\n" +  //
        "case = " + num("2") + "\n" +  //
        "print(match, case, type)\n";
    EXPECT_EQ(highlight_python(source, true), expected);
}

// Method snippets from inspect arrive indented. The leading indentation is copied and the rest is
// styled as usual instead of failing as an unexpected indent.
TEST(HighlightPython, IndentedSnippetOfAMethod) {
    EXPECT_EQ(highlight_python("    def test_y(self):\n        yield 1\n", true),
              "    " + kw("def") + " test_y(self):\n        " + kw("yield") + " " + num("1") + "\n");
}

// On a tokenizer error, such as an unterminated string or f-string or a dedent to an unknown
// level, tokens before the error keep their styles. Everything from the failing line on is copied
// unchanged, which is why "y = 'abc" and "b = 2" stay plain.
TEST(HighlightPython, TokenizerErrorsCopyTheRestUnchanged) {
    const std::pair<std::string, std::string> cases[] = {
        {"x = 1\ny = 'abc\nz = 2\n", "x = " + num("1") + "\ny = 'abc\nz = 2\n"},
        {"x = 1\ny = \"\"\"abc\nz = 2\n", "x = " + num("1") + "\ny = \"\"\"abc\nz = 2\n"},
        {"x = f\"{1 + \ny = 2\n", "x = f\"{1 + \ny = 2\n"},
        {"if x:\n        a = 1\n    b = 2\n", kw("if") + " x:\n        a = " + num("1") + "\n    b = 2\n"},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(highlight_python(source, true), expected) << source;
}

// With colour off the input comes back byte for byte. With colour on, a null byte or invalid UTF-8
// also returns the whole text unstyled, unlike the partial styling after a tokenizer error.
TEST(HighlightPython, ColourOffOrUnreadableTextIsReturnedAsItIs) {
    const std::string sources[] = {"def f():\n    return 'x'\n", std::string("x = 1\0\n", 7), "x = '\xff'\n"};
    for (const auto& source : sources) EXPECT_EQ(highlight_python(source, false), source);
    EXPECT_EQ(highlight_python(sources[1], true), sources[1]);
    EXPECT_EQ(highlight_python(sources[2], true), sources[2]);
}

// ---- run_fzf -------------------------------------------------------------------------------------

// Sets PATH for one test and restores it afterwards.
class ScopedPath {
public:
    // The old value is kept only when PATH is set.
    explicit ScopedPath(const std::string& value) {
        if (const char* old = ::getenv("PATH")) old_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    // When PATH was unset before, it is removed again instead of being left as an empty string.
    ~ScopedPath() {
        if (old_)
            ::setenv("PATH", old_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

private:
    // nullopt records that PATH was unset when the object was created.
    std::optional<std::string> old_;
};

// tests lists the files handed to run_fzf, and config keeps its default values.
struct FzfProject {
    TempDir dir;
    std::vector<fs::path> tests;
    config::Config config;

    // The run queries tests with an optional filter expression. It returns the error text, or
    // nullopt once fzf has run.
    std::optional<std::string> run(std::optional<std::string> expression = std::nullopt) const {
        config::QueryArgs args;
        args.resource = config::ResourceKind::Tests;
        args.expression = std::move(expression);
        return run_fzf(args, tests, {}, nullptr, config);
    }
    // This directory becomes the whole PATH, so "fzf" can only resolve to the script written by
    // fake_fzf.
    fs::path bin() const { return dir.path() / "bin"; }
    // The default permissions give the owner read, write and execute, so the script can run.
    void fake_fzf(const std::string& script, fs::perms perms = fs::perms::owner_all) const {
        write_file(bin() / "fzf", script);
        fs::permissions(bin() / "fzf", perms);
    }
};

// The fake fzf touches "$0.started", which is bin/fzf.started, so that file exists only if fzf was
// started. None of these cases may reach it: an empty test list, a parse error, a predicate the
// resource does not allow, or a query that matches nothing.
TEST(RunFzf, ErrorsBeforeStartingFzf) {
    FzfProject p;
    p.fake_fzf("#!/bin/sh\ntouch \"$0.started\"\n");
    ScopedPath path(p.bin().string());
    EXPECT_EQ(p.run(), "no results to display");
    p.tests.push_back(write_file(p.dir.path() / "test_a.py", "def test_x(): pass\n"));
    EXPECT_EQ(p.run("name(foo"), "parse error: expected RParen, got end of input");
    EXPECT_EQ(p.run("shared()"), "predicate 'shared' is not valid for resource 'tests'");
    EXPECT_EQ(p.run("name(nomatch)"), "no results to display");
    EXPECT_FALSE(fs::exists(p.bin() / "fzf.started"));
}

TEST(RunFzf, SpawnFailures) {
    FzfProject p;
    p.tests.push_back(write_file(p.dir.path() / "test_a.py", "def test_x(): pass\n"));
    fs::create_directories(p.bin());
    {
        ScopedPath path(p.bin().string());  // an empty directory
        // With fzf absent from PATH the message advises installing it.
        EXPECT_EQ(p.run(), "fzf not found. Install fzf to use --fzf.");
    }
    {
        // Without any execute bit not even root may run it.
        p.fake_fzf("#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write);
        ScopedPath path(p.bin().string());
        // The spawn error carries the system's text for the refused execution.
        EXPECT_EQ(p.run(), "failed to spawn fzf: Permission denied");
    }
}

// 3000 long test names fill the pipe to fzf, and the fake fzf exits with status 130 without
// reading any of it. The run must still return nullopt despite the unread list and the nonzero
// status.
TEST(RunFzf, ExitStatusIsIgnoredAndAnEarlyExitIsNoError) {
    FzfProject p;
    // Enough tests that the list overflows the pipe buffer: fzf quits without reading any of it.
    std::string many;
    for (int i = 0; i < 3000; ++i) many += fmt::format("def test_a_rather_long_test_name_number_{}(): pass\n", i);
    p.tests.push_back(write_file(p.dir.path() / "test_many.py", many));
    p.fake_fzf("#!/bin/sh\nexit 130\n");
    ScopedPath path(p.bin().string());
    EXPECT_EQ(p.run(), std::nullopt);
}

// Every resource shares these arguments, with its own preview command at index 3. The tests
// resource adds multi-select, run and debug bindings, fixtures add a tree view, and the others
// only copy and edit.
TEST(RunFzf, Arguments) {
    std::vector<std::string> common{
        "--ansi",
        "--delimiter=\t",
        "--with-nth=1..",
        "",
        "--preview-window=right:50%:wrap",
        "--bind=ctrl-y:execute-silent(echo -n {1} | xclip -selection clipboard 2>/dev/null || "
        "echo -n {1} | pbcopy 2>/dev/null)",
        "--bind=ctrl-e:execute($EDITOR {2} 2>/dev/null)",
    };
    auto with = [&](std::string_view resource, std::vector<std::string> tail) {
        std::vector<std::string> args = common;
        // The doubled braces are fmt escapes, so the preview command contains fzf's "{1}"
        // placeholder.
        args[3] = fmt::format("--preview=velmora query {} --inspect {{1}} --color always", resource);
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    EXPECT_EQ(fzf_arguments(config::ResourceKind::Tests),
              with("tests",
                   {"--multi", "--bind=enter:become(velmora run {+1})", "--bind=ctrl-r:become(velmora debug {1})",
                    "--header=TAB select │ ENTER run │ ^R debug │ ^Y copy │ ^E edit"}));
    EXPECT_EQ(fzf_arguments(config::ResourceKind::Fixtures),
              with("fixtures",
                   {"--bind=enter:execute(velmora query fixtures --tree)", "--header=ENTER tree │ ^Y copy │ ^E edit"}));
    EXPECT_EQ(fzf_arguments(config::ResourceKind::Marks), with("marks", {"--header=^Y copy │ ^E edit"}));
    EXPECT_EQ(fzf_arguments(config::ResourceKind::Helpers), with("helpers", {"--header=^Y copy │ ^E edit"}));
    EXPECT_EQ(fzf_arguments(config::ResourceKind::Plugins), with("plugins", {"--header=^Y copy │ ^E edit"}));
}

}  // namespace
}  // namespace velmora::query

namespace velmora::query {
namespace {

// ---- highlight_python against CPython on the standard library -------------------------------------

// What the highlighter did to a text: the text without its escape sequences, and the source
// offsets of the soft keywords it styled as keywords.
struct Unstyled {
    std::string text;
    std::vector<long> soft_keywords;
};

// Every byte other than ESC is copied, so the text equals the source when the highlighter only
// inserted escape codes. At an escape the loop notes whether it is the keyword style, then skips
// past the "m" that ends the sequence. For "\x1b[1;36mmatch\x1b[0m x" it gives the text "match x"
// and soft keyword offsets {0}.
Unstyled unstyle(std::string_view highlighted) {
    const std::string keyword_style = "\x1b[1;36m";
    Unstyled out;
    std::size_t i = 0;
    while (i < highlighted.size()) {
        if (highlighted[i] != '\x1b') {
            out.text += highlighted[i++];
            continue;
        }
        bool keyword = highlighted.substr(i).starts_with(keyword_style);
        i = highlighted.find('m', i) + 1;
        if (!keyword) continue;
        // The styled word runs up to the next ESC, which is its reset code.
        std::string_view word = highlighted.substr(i, highlighted.find('\x1b', i) - i);
        if (word == "match" || word == "case" || word == "type") {
            // The length of the text copied so far is the word's byte offset in the source.
            out.soft_keywords.push_back(static_cast<long>(out.text.size()));
        }
    }
    return out;
}

TEST(HighlightPython, StandardLibraryKeepsEveryByteAndFindsSoftKeywordsAsCPythonDoes) {
    // For every standard library module: its text and the byte offsets of the soft keywords in
    // use, from CPython's syntax tree (match statements, their case clauses, type alias
    // statements). Only modules with a line starting with "match" or "type" are parsed (the
    // others have none in use); those CPython does not parse are left out.
    bridge::py::Ref result = py_eval(R"(
import ast, re, sysconfig, warnings
from pathlib import Path

CANDIDATE = re.compile(rb"^[ \t]*(match|type)\b", re.M)

def soft_keywords(data, tree):
    line_starts = [0]
    for i, byte in enumerate(data):
        if byte == 10:
            line_starts.append(i + 1)
    offsets = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.Match, ast.TypeAlias)):
            offsets.append(line_starts[node.lineno - 1] + node.col_offset)
        if isinstance(node, ast.Match):
            for case in node.cases:
                start = line_starts[case.pattern.lineno - 1] + case.pattern.col_offset
                offsets.append(data.rfind(b"case", 0, start))
    return sorted(offsets)

result = []
root = Path(sysconfig.get_paths()["stdlib"])
for path in sorted(root.rglob("*.py")):
    if "site-packages" in path.parts:
        continue
    data = path.read_bytes()
    if b"\0" in data or b"\r" in data:
        continue
    try:
        text = data.decode("utf-8")
        offsets = []
        if CANDIDATE.search(data):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                offsets = soft_keywords(data, ast.parse(data))
    except (SyntaxError, UnicodeDecodeError, ValueError):
        continue
    result.append((str(path), text, offsets))
)");
    // py_eval returns an empty reference when the script failed, and has then already recorded the
    // error.
    ASSERT_TRUE(result);
    Py_ssize_t files = PyList_Size(result.get());
    // More than 500 files shows that the standard library was actually found and read.
    ASSERT_GT(files, 500);
    std::size_t files_with_soft_keywords = 0;
    for (Py_ssize_t i = 0; i < files; ++i) {
        PyObject* item = PyList_GetItem(result.get(), i);
        // The texts come back as UTF-8 bytes, the same units as the byte offsets computed in
        // Python.
        std::string path = PyUnicode_AsUTF8(PyTuple_GetItem(item, 0));
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(item, 1), &size);
        std::string_view source(data, static_cast<std::size_t>(size));
        std::vector<long> expected;
        PyObject* offsets = PyTuple_GetItem(item, 2);
        for (Py_ssize_t k = 0; k < PyList_Size(offsets); ++k)
            expected.push_back(PyLong_AsLong(PyList_GetItem(offsets, k)));

        Unstyled got = unstyle(highlight_python(source, true));
        // This is an ASSERT, because offsets can only be compared once the unstyled text matches
        // the source exactly.
        ASSERT_EQ(got.text, source) << path;
        EXPECT_EQ(got.soft_keywords, expected) << path;
        files_with_soft_keywords += !expected.empty();
    }
    // At least six files with soft keywords keep the offset comparison from passing with nothing
    // to compare.
    EXPECT_GT(files_with_soft_keywords, 5u);
}

}  // namespace
}  // namespace velmora::query
