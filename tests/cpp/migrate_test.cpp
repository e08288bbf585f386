// velmora migrate: the rewrite rules (before/after, each checked by CPython and for idempotence),
// what is listed instead of moved, pytest's settings from each of their files, and the
// [tool.velmora] text added to pyproject.toml.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/py.h"
#include "config/cli.h"
#include "config/pyproject.h"
#include "migrate/ini_file.h"
#include "migrate/pytest_config.h"
#include "migrate/source_rewrite.h"
#include "migrate/unified_diff.h"
#include "py_eval.h"
#include "temp_dir.h"

namespace velmora::migrate {
namespace {

// CPython's own verdict on a source text.
bool cpython_parses(const std::string& source) {
    // Builds a fresh globals dictionary for each call, so no name left by one check can affect the
    // next; the built-ins are added because the code run below uses an `import` statement.
    bridge::py::Ref globals = bridge::py::Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    // The source goes in as bytes rather than str, so `ast.parse` decodes it as CPython decodes a
    // file: a byte order mark, CRLF line ends and bytes that are not UTF-8 are judged the same
    // way.
    bridge::py::Ref text =
        bridge::py::Ref::steal(PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())));
    // The Python code below reads the text under the name `src`.
    PyDict_SetItemString(globals.get(), "src", text.get());
    // `Py_file_input` runs the string as a module; a syntax error in `src` surfaces as a null
    // result, not a crash.
    bridge::py::Ref ran = bridge::py::Ref::steal(
        PyRun_String("import ast\nast.parse(src)\n", Py_file_input, globals.get(), globals.get()));
    // A null result means `ast.parse` raised, whether from a syntax error or a decoding error.
    if (!ran) {
        // Prints the traceback into the test log and clears the error indicator, so the next call
        // into the interpreter starts without a pending exception.
        PyErr_Print();
        return false;
    }
    return true;
}

// Migrates and applies the edits in one step; on a source the migrator refuses, it records a
// non-fatal failure and returns the input unchanged, so the remaining cases of a loop still run.
std::string migrated_text(const std::string& source, SourceOptions options = {}) {
    auto migration = migrate_source(source, options);
    if (!migration) {
        ADD_FAILURE() << "does not parse: " << migration.error().message;
        return source;
    }
    // The edits hold offsets into `source`, so they are applied to the same text they were
    // computed from.
    return apply_edits(source, migration->edits);
}

// One rewrite rule: `rule` names the case in the failure trace, `before` must parse under CPython,
// and `after` is the exact text expected, byte for byte.
struct RewriteCase {
    const char* rule;
    std::string before;
    std::string after;
};

// Built once on the first call and shared by the rule test and the edit-order test. For example,
// `from pytest import` with names velmora lacks keeps the movable names in the parenthesised
// import, drops the `FixtureRequest` line along with its comment, and appends `; from pytest
// import FixtureRequest, Config` after the closing parenthesis, so the line count stays the same.
// A positional skip reason gains `reason=`, and `scope = "session"` becomes `shared = True` with
// its spacing and comment kept.
const std::vector<RewriteCase>& rewrite_cases() {
    static const std::vector<RewriteCase> cases = {
        {"import pytest", "import pytest\n\n@pytest.fixture\ndef f():\n    return 1\n",
         "import velmora\n\n@velmora.fixture\ndef f():\n    return 1\n"},
        {"import among others", "import os, pytest\nx = pytest.approx(1)\n",
         "import os, velmora\nx = velmora.approx(1)\n"},
        {"an alias stays, its uses too",
         "import pytest as pt\n\n@pt.fixture(scope='module')\ndef f():\n    pt.skip('x')\n",
         "import velmora as pt\n\n@pt.fixture(scope='module')\ndef f():\n    pt.skip('x')\n"},
        {"from pytest import",
         "from pytest import fixture, raises as r\n\n@fixture\ndef f():\n    with r(ValueError):\n        pass\n",
         "from velmora import fixture, raises as r\n\n@fixture\ndef f():\n    with r(ValueError):\n        pass\n"},
        {"from pytest import with names velmora lacks",
         "from pytest import (  # the helpers\n    FixtureRequest,  # annotations\n    fixture,\n    MonkeyPatch,\n"
         "    Config,\n)\n",
         "from velmora import (  # the helpers\n    fixture,\n    MonkeyPatch,\n); from pytest import FixtureRequest, "
         "Config\n"},
        {"yield_fixture", "import pytest\n\n@pytest.yield_fixture\ndef f():\n    yield 1\n",
         "import velmora\n\n@velmora.fixture\ndef f():\n    yield 1\n"},
        {"from pytest import yield_fixture", "from pytest import yield_fixture\n",
         "from velmora import fixture as yield_fixture\n"},
        {"session scope, comments and odd spacing inside the call",
         "import pytest\n\n@pytest.fixture(  # shared by all\n    scope = \"session\",  # once\n"
         "    autouse=True, params=[1, 2], ids=[\"a\", \"b\"], name=\"db\")\ndef f(request):\n    return "
         "request.param\n",
         "import velmora\n\n@velmora.fixture(  # shared by all\n    shared = True,  # once\n"
         "    autouse=True, params=[1, 2], ids=[\"a\", \"b\"], name=\"db\")\ndef f(request):\n    return "
         "request.param\n"},
        {"module and class scopes stay", "import pytest\n@pytest.fixture(scope='class')\ndef f(): pass\n",
         "import velmora\n@velmora.fixture(scope='class')\ndef f(): pass\n"},
        {"skipif becomes skip",
         "import sys, pytest\n\n@pytest.mark.skipif(sys.platform == 'win32',  # windows\n"
         "                    reason='posix only')\ndef test_a(): pass\n",
         "import sys, velmora\n\n@velmora.mark.skip(sys.platform == 'win32',  # windows\n"
         "                    reason='posix only')\ndef test_a(): pass\n"},
        {"skip takes its reason by keyword",
         "import pytest\n@pytest.mark.skip('not ready')\ndef test_a(): pass\n@pytest.mark.skip( ( # why\n 'b'))\n"
         "def test_b(): pass\n@pytest.mark.skip\ndef test_c(): pass\n@pytest.mark.skip(reason='r')\ndef test_d(): "
         "pass\n",
         "import velmora\n@velmora.mark.skip(reason='not ready')\ndef test_a(): pass\n@velmora.mark.skip( reason=( # "
         "why\n "
         "'b'))\ndef test_b(): pass\n@velmora.mark.skip\ndef test_c(): pass\n@velmora.mark.skip(reason='r')\n"
         "def test_d(): pass\n"},
        {"mark imported by name",
         "from pytest import mark\n\n@mark.skipif(True, reason='r')\n@mark.slow\ndef test_a(): pass\n",
         "from velmora import mark\n\n@mark.skip(True, reason='r')\n@mark.slow\ndef test_a(): pass\n"},
        {"mark kept in a variable",
         "import pytest\nmark = pytest.mark\nlinux = mark.skipif(False, reason='r')\n\n@linux\ndef test_a(): pass\n",
         "import velmora\nmark = velmora.mark\nlinux = mark.skip(False, reason='r')\n\n@linux\ndef test_a(): pass\n"},
        {"pytestmark", "import pytest\npytestmark = [pytest.mark.slow, pytest.mark.db]\n",
         "import velmora\nvel_mark = [velmora.mark.slow, velmora.mark.db]\n"},
        {"annotated pytestmark in a block", "import pytest\nif True:\n    pytestmark: list = [pytest.mark.slow]\n",
         "import velmora\nif True:\n    vel_mark: list = [velmora.mark.slow]\n"},
        {"parametrize, param, ids",
         "import pytest\n@pytest.mark.parametrize('a, b', [pytest.param(1, 2, id='one', marks=pytest.mark.slow)], "
         "ids=str)\ndef test_a(a, b): pass\n",
         "import velmora\n@velmora.mark.parametrize('a, b', [velmora.param(1, 2, id='one', marks=velmora.mark.slow)], "
         "ids=str)\ndef test_a(a, b): pass\n"},
        {"xfail, usefixtures, timeout",
         "import pytest\n@pytest.mark.usefixtures('db')\n@pytest.mark.timeout(5)\n"
         "@pytest.mark.xfail(sys.version_info < (3, 14), raises=ValueError, strict=True, reason='r')\ndef test_a(): "
         "pass\n",
         "import velmora\n@velmora.mark.usefixtures('db')\n@velmora.mark.timeout(5)\n"
         "@velmora.mark.xfail(sys.version_info < (3, 14), raises=ValueError, strict=True, reason='r')\ndef test_a(): "
         "pass\n"},
        {"helpers",
         "import pytest\ndef test_x():\n    with pytest.raises(ValueError, match='x'):\n        pass\n"
         "    with pytest.warns(UserWarning):\n        pass\n    with pytest.deprecated_call():\n        pass\n"
         "    assert 0.1 + 0.2 == pytest.approx(0.3)\n    np = pytest.importorskip('numpy')\n"
         "    pytest.skip('no'); pytest.xfail('no'); pytest.fail('no')\n",
         "import velmora\ndef test_x():\n    with velmora.raises(ValueError, match='x'):\n        pass\n"
         "    with velmora.warns(UserWarning):\n        pass\n    with velmora.deprecated_call():\n        pass\n"
         "    assert 0.1 + 0.2 == velmora.approx(0.3)\n    np = velmora.importorskip('numpy')\n"
         "    velmora.skip('no'); velmora.xfail('no'); velmora.fail('no')\n"},
        {"the outcome exceptions",
         "import pytest\ntry:\n    pass\nexcept (pytest.skip.Exception, pytest.fail.Exception, "
         "pytest.xfail.Exception):\n"
         "    pass\n",
         "import velmora\ntry:\n    pass\nexcept (velmora.outcomes.Skipped, velmora.outcomes.Failed, "
         "velmora.outcomes.XFailed):\n"
         "    pass\n"},
        {"fixture classes for annotations",
         "import pytest\ndef test_a(monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]): pass\n",
         "import velmora\ndef test_a(monkeypatch: velmora.MonkeyPatch, capsys: velmora.CaptureFixture[str]): pass\n"},
        {"what stays pytest's keeps pytest imported",
         "import pytest\n\ndef test_a(request: pytest.FixtureRequest):\n    pytest.fail('x')\n",
         "import velmora, pytest\n\ndef test_a(request: pytest.FixtureRequest):\n    velmora.fail('x')\n"},
        {"an alias with uses that stay pytest's",
         "import pytest as pt\n\n@pt.hookimpl(tryfirst=True)\ndef pytest_runtest_setup(item): pass\n\n"
         "def test_a():\n    pt.fail('x')\n",
         "import velmora as pt, pytest\n\n@pytest.hookimpl(tryfirst=True)\ndef pytest_runtest_setup(item): pass\n\n"
         "def test_a():\n    pt.fail('x')\n"},
        {"nothing movable: untouched", "import pytest\n\nConfig = pytest.Config\n",
         "import pytest\n\nConfig = pytest.Config\n"},
        {"nothing movable through an alias: untouched", "import pytest as pt\n\nConfig = pt.Config\nmain = pt.main\n",
         "import pytest as pt\n\nConfig = pt.Config\nmain = pt.main\n"},
        {"an import in a function", "def test_a():\n    import pytest\n    pytest.skip('later')\n",
         "def test_a():\n    import velmora\n    velmora.skip('later')\n"},
        {"velmora already imported under a name",
         "import velmora as vel\nimport pytest\n@pytest.mark.slow\ndef test_a(): pass\n",
         "import velmora as vel\nimport velmora\n@vel.mark.slow\ndef test_a(): pass\n"},
        {"comments and strings stay",
         "import pytest  # pytest.fixture\n# @pytest.mark.skipif(x)\nDOC = 'pytest.fixture'\n@pytest.mark.slow\ndef "
         "test_a():\n"
         "    '''pytest.skip()'''\n",
         "import velmora  # pytest.fixture\n# @pytest.mark.skipif(x)\nDOC = 'pytest.fixture'\n@velmora.mark.slow\ndef "
         "test_a():\n"
         "    '''pytest.skip()'''\n"},
        {"byte order mark, CRLF, tabs",
         "\xEF\xBB\xBFimport pytest\r\n\r\nclass TestA:\r\n\t@pytest.mark.skipif(True,\r\n\t\t\treason='r')\r\n"
         "\tdef test_a(self):\r\n\t\tassert 1 == pytest.approx(1)\r\n",
         "\xEF\xBB\xBFimport velmora\r\n\r\nclass TestA:\r\n\t@velmora.mark.skip(True,\r\n\t\t\treason='r')\r\n"
         "\tdef test_a(self):\r\n\t\tassert 1 == velmora.approx(1)\r\n"},
        {"an f-string", "import pytest\nx = f\"{pytest.approx(1)!r:>10}\"\n",
         "import velmora\nx = f\"{velmora.approx(1)!r:>10}\"\n"},
        {"already velmora", "import velmora\n@velmora.mark.skip(reason='x')\ndef test_a(): pass\n",
         "import velmora\n@velmora.mark.skip(reason='x')\ndef test_a(): pass\n"},
    };
    // Returned by reference to the function-local static, so callers never copy the table.
    return cases;
}

// For each case: the input parses, the output matches exactly, the output parses, and a second
// migration leaves it unchanged.
TEST(MigrateSource, RewriteRules) {
    for (const RewriteCase& c : rewrite_cases()) {
        SCOPED_TRACE(c.rule);
        // A fatal assertion inside the loop ends the whole test, not just this case, since a case
        // whose input does not parse is itself wrong.
        ASSERT_TRUE(cpython_parses(c.before));
        std::string after = migrated_text(c.before);
        // Non-fatal, so the parse and idempotence checks still run on a mismatch and show whether
        // the output is at least valid Python.
        EXPECT_EQ(after, c.after);
        EXPECT_TRUE(cpython_parses(after));
        // Idempotence: migrating the output again changes nothing.
        EXPECT_EQ(migrated_text(after), after);
    }
}

// Every case's edits must be ordered by position and must not overlap; `EXPECT_LE` allows one edit
// to end exactly where the next begins.
TEST(MigrateSource, EditsAreSortedAndDisjoint) {
    for (const RewriteCase& c : rewrite_cases()) {
        auto migration = migrate_source(c.before);
        // Every `before` parses, as the rule test checks, so a failure here points at the
        // migrator.
        ASSERT_TRUE(migration);
        for (std::size_t i = 1; i < migration->edits.size(); ++i) {
            EXPECT_LE(migration->edits[i - 1].end, migration->edits[i].start) << c.rule;
        }
    }
}

// A syntax error and a byte that is not valid UTF-8 both come back as errors, not as an empty set
// of edits.
TEST(MigrateSource, ASourceThatDoesNotParseIsAnError) {
    auto migration = migrate_source("import pytest\ndef test_a(:\n    pass\n");
    ASSERT_FALSE(migration);
    // The result tests false whenever it holds an error rather than a migration.
    EXPECT_FALSE(migrate_source("import pytest\n\xff\n"));
}

// One case of what the migrator lists but does not move: `expected` pairs a one-based line with a
// piece of the message, in the order the findings come, and `test_module` is passed through to the
// migrator's options.
struct FindingCase {
    const char* what;
    std::string source;
    std::vector<std::pair<uint32_t, std::string>> expected;  // line, a part of the message
    bool test_module = true;
};

// With `test_module` false, `testfoo` and `setup_module` give no findings, while the same names in
// a test module do. A `request` parameter of a plain function, and `setup_method` on a
// `unittest.TestCase`, give none either. The filterwarnings mark is listed even under
// `velmora.mark`, which the second-run check below needs.
TEST(MigrateSource, WhatCannotMoveIsListedWithItsLine) {
    const std::vector<FindingCase> cases = {
        {"hooks",
         "import pytest\n\ndef pytest_configure(config):\n    pass\n",
         {{3, "pytest hook `pytest_configure`"}}},
        {"plugins", "pytest_plugins = ['helpers']\n", {{1, "`pytest_plugins`"}}},
        {"request.config in a fixture",
         "import pytest\n@pytest.fixture\ndef f(request):\n    return request.config.getoption('x')\n",
         {{4, "`request.config`"}}},
        {"request.node members",
         "def test_a(request):\n    request.node.add_marker('x')\n    return request.node.name\n",
         {{2, "`request.node.add_marker`"}}},
        {"a request that is no fixture", "def handler(request):\n    return request.json\n", {}},
        {"xunit set-up in a test class",
         "class TestA:\n    def setup_method(self, method):\n        pass\n    def test_a(self):\n        pass\n",
         {{2, "`TestA.setup_method`"}}},
        {"xunit set-up of unittest is unittest's",
         "import unittest\nclass TestA(unittest.TestCase):\n    def setup_method(self):\n        pass\n",
         {}},
        {"module set-up", "def setup_module(module):\n    pass\n", {{1, "`setup_module`"}}},
        {"pytest's test names",
         "def testfoo():\n    pass\nclass TestA:\n    def testbar(self):\n        pass\n",
         {{1, "`testfoo`"}, {4, "`testbar`"}}},
        {"not in a conftest", "def testfoo():\n    pass\ndef setup_module():\n    pass\n", {}, false},
        {"class pytestmark",
         "import pytest\nclass TestA:\n    pytestmark = pytest.mark.slow\n",
         {{3, "class-level `pytestmark`"}}},
        {"arguments velmora has no counterpart for",
         "import pytest\n@pytest.mark.skipif(True, False, reason='r')\n@pytest.mark.xfail(run=False)\n"
         "@pytest.mark.parametrize('a', [1], indirect=True)\n@pytest.mark.timeout(5, method='thread')\n"
         "def test_a(a):\n    pytest.fail('x', pytrace=False)\n    pytest.skip(msg='x')\n",
         {{2, "several skip conditions"},
          {3, "`mark.xfail(run=...)`"},
          {4, "`mark.parametrize(indirect=...)`"},
          {5, "`mark.timeout(method=...)`"},
          {7, "`fail(pytrace=...)`"},
          {8, "`skip(msg=...)`"}}},
        {"scopes",
         "import pytest\n@pytest.fixture(scope='package')\ndef a(): pass\n@pytest.fixture(scope=pick)\ndef b(): pass\n",
         {{2, "no package scope"}, {4, "chosen at run time"}}},
        {"filterwarnings mark",
         "import pytest\n@pytest.mark.filterwarnings('error')\ndef test_a(): pass\n",
         {{2, "`mark.filterwarnings` has no effect"}}},
        {"filterwarnings mark, once moved",
         "import velmora\n@velmora.mark.filterwarnings('error')\ndef test_a(): pass\n",
         {{2, "`mark.filterwarnings` has no effect"}}},
        {"star import", "from pytest import *\n", {{1, "`from pytest import *`"}}},
        {"private modules",
         "import _pytest.monkeypatch\nfrom _pytest.fixtures import FixtureRequest\n",
         {{1, "`_pytest.monkeypatch`"}, {2, "`_pytest.fixtures`"}}},
        {"the module as a value",
         "import pytest\nversion = getattr(pytest, '__version__')\n",
         {{2, "the module itself is used here"}}},
        {"the outcome exception through a name",
         "from pytest import skip\ntry:\n    pass\nexcept skip.Exception:\n    pass\n",
         {{4, "`skip.Exception`"}}},
    };
    // Each case checks the count, then each finding's line and message, then a second run over the
    // migrated text.
    for (const FindingCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The designated initialiser sets only `test_module`; every other option keeps its
        // default.
        auto migration = migrate_source(c.source, {.test_module = c.test_module});
        ASSERT_TRUE(migration);
        // Fatal on a count mismatch, so the indexing below never reads past either vector.
        ASSERT_EQ(migration->findings.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(migration->findings[i].line, c.expected[i].first);
            // Only a fragment of the message is required, so wording around it may change without
            // breaking the test.
            EXPECT_NE(migration->findings[i].message.find(c.expected[i].second), std::string::npos)
                << migration->findings[i].message;
        }
        // A second run over the migrated text lists the same places, in the same words.
        auto again = migrate_source(apply_edits(c.source, migration->edits), {.test_module = c.test_module});
        // The whole findings are compared here, line numbers and full messages included, so the
        // edits must not shift any listed line.
        ASSERT_TRUE(again);
        EXPECT_EQ(again->findings, migration->findings);
    }
}

TEST(MigrateSource, MarksFixturesAndPytestOnlyFixtures) {
    auto migration = migrate_source(
        "import pytest, velmora\nfrom pytest import mark\n@pytest.mark.slow\n@mark.db\n@velmora.mark.net\n"
        "@pytest.mark.skipif(True, reason='r')\n@pytest.mark.parametrize('a', [1])\ndef test_a(a, tmpdir, cache):\n"
        "    pass\n@pytest.fixture(name='tmpdir')\ndef my_tmpdir(tmp_path):\n    return tmp_path\n"
        "@pytest.fixture\ndef other(pytestconfig):\n    pass\ndef helper(tmpdir):\n    pass\n");
    ASSERT_TRUE(migration);
    // The expected set is brace-initialised and sorted, so the order of first use does not matter.
    EXPECT_EQ(migration->marks, (std::set<std::string>{"db", "net", "slow"}));
    EXPECT_EQ(migration->fixtures_defined, (std::set<std::string>{"other", "tmpdir"}));
    std::vector<std::pair<std::string, uint32_t>> requested;
    for (const auto& r : migration->pytest_only_fixtures) requested.emplace_back(r.name, r.line);
    EXPECT_EQ(requested,
              (std::vector<std::pair<std::string, uint32_t>>{{"tmpdir", 8}, {"cache", 8}, {"pytestconfig", 14}}));
}

// ---------------------------------------------------------------------------------------------
// pytest's settings

TEST(IniFile, ReadsAsPytestDoes) {
    // A 500-character value checks that a long line is kept whole.
    std::string long_value(500, 'x');
    // The text mixes a byte order mark, a comment before the first section, an inline `;` that
    // stays in the value, continuation lines with a comment and a blank line among them, a `:`
    // separator and a CRLF line end on the last value.
    std::string text =
        "\xEF\xBB\xBF# comment\n[pytest]\naddopts = -x ; kept\nmarkers =\n    slow: slow ones\n"
        "    # a comment line\n\n    db: database\nfilterwarnings = error\n    ignore:a;b\n"
        "python_files: check_*.py\nlong = " +
        long_value + "\r\n[other]\nkey=v\n";
    auto sections = read_ini(text);
    ASSERT_TRUE(sections) << sections.error().message;
    const IniSection* pytest = find_section(*sections, "pytest");
    ASSERT_NE(pytest, nullptr);
    std::vector<IniValue> expected = {
        {"addopts", "-x ; kept", 3},
        {"markers", "slow: slow ones\ndb: database", 4},
        {"filterwarnings", "error\nignore:a;b", 9},
        {"python_files", "check_*.py", 11},
        {"long", long_value, 12},
    };
    EXPECT_EQ(pytest->values, expected);
    ASSERT_NE(find_section(*sections, "other"), nullptr);
}

// Each broken text comes with the line the error must name: an unclosed header (1), a key before
// any section (1), a continuation with no key to continue (2), the second of two equal keys (3),
// and a line with no separator (2).
TEST(IniFile, Errors) {
    // The structured binding copies each pair, which is fine for strings this short.
    for (auto [text, line] : std::vector<std::pair<std::string, uint32_t>>{{"[pytest\nx = 1\n", 1},
                                                                           {"x = 1\n", 1},
                                                                           {"[pytest]\n  continued\n", 2},
                                                                           {"[pytest]\nx = 1\nx = 2\n", 3},
                                                                           {"[pytest]\nnot a setting\n", 2}}) {
        auto sections = read_ini(text);
        ASSERT_FALSE(sections) << text;
        EXPECT_EQ(sections.error().line, line) << text;
    }
}

// The same settings in each of the four files pytest reads.
struct SourceCase {
    // `file` is the name written into the temporary directory, and `text` is its whole content.
    const char* file;
    std::string text;
};

TEST(PytestSettings, EachSourceTranslatesToTheSameTable) {
    const std::vector<SourceCase> sources = {
        {"pytest.ini",
         "[pytest]\ntestpaths = tests integration\npython_files = check_*.py test_*.py\nmarkers =\n    slow: slow "
         "ones\n"
         "filterwarnings =\n    error\n    ignore::DeprecationWarning\nxfail_strict = true\ntimeout = 30\n"
         "doctest_optionflags = NORMALIZE_WHITESPACE ELLIPSIS\npythonpath = src\naddopts = -x -k \"not slow\" -n 2\n"},
        {"pyproject.toml",
         "[project]\nname = 'x'\n\n[tool.pytest.ini_options]\ntestpaths = ['tests', 'integration']\n"
         "python_files = 'check_*.py test_*.py'\nmarkers = ['slow: slow ones']\n"
         "filterwarnings = ['error', 'ignore::DeprecationWarning']\nxfail_strict = true\ntimeout = 30\n"
         "doctest_optionflags = ['NORMALIZE_WHITESPACE', 'ELLIPSIS']\npythonpath = ['src']\n"
         "addopts = ['-x', '-k', 'not slow', '-n', '2']\n"},
        {"pytest.toml",
         "[pytest]\ntestpaths = ['tests', 'integration']\npython_files = ['check_*.py', 'test_*.py']\n"
         "markers = ['slow: slow ones']\nfilterwarnings = ['error', 'ignore::DeprecationWarning']\nxfail_strict = "
         "true\n"
         "timeout = 30\ndoctest_optionflags = ['NORMALIZE_WHITESPACE', 'ELLIPSIS']\npythonpath = ['src']\n"
         "addopts = ['-x', '-k', 'not slow', '-n', '2']\n"},
        {"pyproject.toml",
         "[tool.pytest]\ntestpaths = ['tests', 'integration']\npython_files = ['check_*.py', 'test_*.py']\n"
         "markers = ['slow: slow ones']\nfilterwarnings = ['error', 'ignore::DeprecationWarning']\nxfail_strict = "
         "true\n"
         "timeout = 30\ndoctest_optionflags = ['NORMALIZE_WHITESPACE', 'ELLIPSIS']\npythonpath = ['src']\n"
         "addopts = ['-x', '-k', 'not slow', '-n', '2']\n"},
        {"tox.ini",
         "[tox]\nenvlist = py313\n\n[pytest]\ntestpaths =\n    tests\n    integration\npython_files = check_*.py "
         "test_*.py\n"
         "markers =\n    slow: slow ones\nfilterwarnings =\n    error\n    ignore::DeprecationWarning\nxfail_strict = "
         "1\n"
         "timeout = 30\ndoctest_optionflags = NORMALIZE_WHITESPACE ELLIPSIS\npythonpath = src\n"
         "addopts = --exitfirst -k 'not slow' --numprocesses=2\n"},
        {"setup.cfg",
         "[metadata]\nname = x\n\n[tool:pytest]\ntestpaths = tests integration\npython_files = check_*.py test_*.py\n"
         "markers =\n    slow: slow ones\nfilterwarnings =\n    error\n    ignore::DeprecationWarning\nxfail_strict = "
         "yes\n"
         "timeout = 30\ndoctest_optionflags = NORMALIZE_WHITESPACE ELLIPSIS\npythonpath = src\naddopts = -x -knot\\ "
         "slow -n2\n"},
    };
    // `db` is used by the tests but registered nowhere, so the translation adds it after the
    // registered `slow` with a generated description.
    config::VelmoraConfig expected;
    expected.testpaths = {"tests", "integration"};
    expected.python_files = {"check_*.py", "test_*.py"};
    expected.markers = {"slow: slow ones", "db: added by velmora migrate"};
    expected.filterwarnings = {"error", "ignore::DeprecationWarning"};
    expected.xfail_strict = true;
    expected.timeout = 30;
    expected.doctest_optionflags = {"NORMALIZE_WHITESPACE", "ELLIPSIS"};
    expected.pythonpath = {"src"};
    expected.addopts = {"-x", "-k", "not slow", "-n", "2"};
    for (const SourceCase& source : sources) {
        SCOPED_TRACE(source.file);
        TempDir dir;
        // Binary mode writes the text exactly, with no newline translation, so the reader sees the
        // same line ends on every platform.
        std::ofstream(dir.path() / source.file, std::ios::binary) << source.text;
        auto settings = read_pytest_settings(dir.path());
        ASSERT_TRUE(settings) << settings.error().message;
        // The outer result says reading worked; the inner optional says a file with pytest
        // settings was found.
        ASSERT_TRUE(*settings);
        EXPECT_EQ((*settings)->file, source.file);
        // The set names the marks the tests use; any of them not among the file's `markers` is
        // appended to the table.
        ConfigTranslation translation = translate_settings(*settings, {"db", "slow"});
        // The streamed message is evaluated only when the check fails, that is when `notes` is not
        // empty, so `front()` never touches an empty vector.
        EXPECT_TRUE(translation.notes.empty()) << translation.notes.front().message;
        EXPECT_EQ(translation.table, expected);
        // The written table reads back as the same keys.
        std::string toml = "[tool.velmora]\n" + render_keys(translation.table);
        auto decoded = config::decode_pyproject(toml);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->tool->velmora, expected) << toml;
    }
}

TEST(PytestSettings, TheFilePytestWouldUse) {
    TempDir dir;
    // Each call truncates and rewrites the file, so a name can be given new content later in the
    // test.
    auto write = [&](const char* file, std::string text) {
        std::ofstream(dir.path() / file, std::ios::binary) << text;
    };
    write("setup.cfg", "[tool:pytest]\ntestpaths = from_setup_cfg\n");
    write("tox.ini", "[tox]\nenvlist = py\n");  // no [pytest]: passed over
    write("pyproject.toml", "[project]\nname = 'x'\n");
    auto settings = read_pytest_settings(dir.path());
    // `&&` short-circuits, so the inner optional is read only after the outer result is known to
    // hold a value.
    ASSERT_TRUE(settings && *settings);
    EXPECT_EQ((*settings)->label, "setup.cfg [tool:pytest]");

    write("pyproject.toml", "[tool.pytest.ini_options]\ntestpaths = ['from_pyproject']\n");
    settings = read_pytest_settings(dir.path());
    EXPECT_EQ((*settings)->file, "pyproject.toml");

    write("pytest.ini", "# no section, and still the one pytest uses\n");
    settings = read_pytest_settings(dir.path());
    EXPECT_EQ((*settings)->file, "pytest.ini");
    // pytest.ini is chosen even with no section, and then yields no settings at all.
    EXPECT_TRUE((*settings)->settings.empty());

    write("pytest.ini", "[pytest\n");
    settings = read_pytest_settings(dir.path());
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().file, "pytest.ini");

    write("pytest.toml", "[pytest]\ntestpaths = ['from_pytest_toml']\n");
    settings = read_pytest_settings(dir.path());
    ASSERT_TRUE(settings && *settings);
    EXPECT_EQ((*settings)->label, "pytest.toml [pytest]");

    std::filesystem::remove(dir.path() / "pytest.toml");
    std::filesystem::remove(dir.path() / "pytest.ini");
    // With both pyproject tables present, the read fails instead of choosing one.
    write("pyproject.toml", "[tool.pytest]\nxfail_strict = true\n[tool.pytest.ini_options]\nxfail_strict = 'true'\n");
    settings = read_pytest_settings(dir.path());
    ASSERT_FALSE(settings);
    EXPECT_NE(settings.error().message.find("pytest refuses"), std::string::npos);
}

// Seven values give six notes in input order. `minversion` and `python_classes` give none, while
// `usefixtures` is noted on its line, 5. A timeout of 2.5 becomes 3. In `norecursedirs`,
// `tests/fixtures/` is widened to every directory named `fixtures`, and `.*` is noted as not kept
// as a pattern. `maybe` is rejected as a truth value.
TEST(PytestSettings, WhatDoesNotMoveIsNoted) {
    PytestSettings settings{"setup.cfg",
                            "setup.cfg [tool:pytest]",
                            {{"minversion", std::string("7.0"), 2},
                             {"python_classes", std::string("Test"), 3},
                             {"python_functions", std::string("check_*"), 4},
                             {"usefixtures", std::string("db"), 5},
                             {"timeout", std::string("2.5"), 6},
                             {"norecursedirs", std::string(".* docs tests/fixtures/"), 7},
                             {"xfail_strict", std::string("maybe"), 8}}};
    ConfigTranslation translation = translate_settings(settings, {});
    std::vector<std::pair<uint32_t, std::string>> notes;
    for (const ConfigNote& n : translation.notes) notes.emplace_back(n.line, n.message);
    ASSERT_EQ(notes.size(), 6u);
    EXPECT_NE(notes[0].second.find("python_functions"), std::string::npos);
    EXPECT_EQ(notes[1].first, 5u);
    EXPECT_NE(notes[2].second.find("set to 3"), std::string::npos);
    EXPECT_NE(notes[3].second.find("every directory named fixtures"), std::string::npos);
    EXPECT_NE(notes[4].second.find("not by pattern: .*"), std::string::npos);
    EXPECT_NE(notes[5].second.find("not a truth value"), std::string::npos);
    // 2.5 seconds is rounded up to a whole 3, never down.
    EXPECT_EQ(translation.table.timeout, 3u);
    ASSERT_TRUE(translation.table.norecursedirs);
    // The table's list ends with `fixtures` and also holds `.venv`, which the file never listed,
    // so entries beyond the file's own are included.
    EXPECT_EQ(translation.table.norecursedirs->back(), "fixtures");
    EXPECT_NE(std::find(translation.table.norecursedirs->begin(), translation.table.norecursedirs->end(), ".venv"),
              translation.table.norecursedirs->end());
}

// Each case gives pytest's words, the expected velmora words, the `-W` filters, which go to
// `filterwarnings` instead of the command line, and how many items are reported as not moved.
TEST(PytestSettings, Addopts) {
    struct Case {
        std::vector<std::string> pytest;
        std::vector<std::string> velmora;
        std::vector<std::string> filters;
        std::size_t not_moved = 0;
    };
    // `-n auto -n0` gives `--serial` because the last count wins, and `--timeout=2.5` gives `3`.
    // In the last case seven items are not moved: `--cov=pkg`, `--cov-report xml`, `-p xdist`,
    // `--import-mode=importlib`, `--ignore docs`, the bare `tests` and `-c x.ini`.
    const std::vector<Case> cases = {
        {{"-ra", "--strict-markers", "--strict", "-p", "no:cacheprovider", "--no-header"}, {}, {}, 0},
        {{"-xvs"}, {"-x", "-v", "-s"}, {}, 0},
        {{"--maxfail=3", "--maxfail", "4"}, {"--maxfail", "3", "--maxfail", "4"}, {}, 0},
        {{"-n", "auto", "-n0"}, {"--serial"}, {}, 0},  // the last count wins
        {{"-n0", "-x", "--numprocesses=logical"}, {"-x", "-n", "auto"}, {}, 0},
        {{"--timeout=2.5", "--tb=short", "--tb", "line", "-l"},
         {"--timeout", "3", "--tb=detail", "--tb=line", "--show-locals"},
         {},
         0},
        {{"-W", "error", "-Wignore::UserWarning", "--pythonwarnings=default"},
         {},
         {"error", "ignore::UserWarning", "default"},
         0},
        {{"--capture=no", "--color=yes", "--durations=5", "--reruns", "2", "--doctest-modules", "-q"},
         {"-s", "--color=always", "--durations", "5", "--retries", "2", "--doctest-modules", "-q"},
         {},
         0},
        {{"-m", "not slow", "-kfoo", "--lf"}, {"-m", "not slow", "-k", "foo", "--lf"}, {}, 0},
        {{"--cov=pkg", "--cov-report", "xml", "-p", "xdist", "--import-mode=importlib", "--ignore", "docs", "tests",
          "-c", "x.ini"},
         {},
         {},
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.pytest, " ")));
        AddoptsTranslation t = translate_addopts(c.pytest);
        // Exact comparison, so the split of joined short flags (`-xvs`) and of attached values
        // (`-kfoo`) is checked word by word.
        EXPECT_EQ(t.words, c.velmora);
        EXPECT_EQ(t.filterwarnings, c.filters);
        EXPECT_EQ(t.not_moved.size(), c.not_moved) << fmt::format("{}", fmt::join(t.not_moved, "\n"));
        // What is written is accepted by `velmora run`.
        std::vector<std::string> line = {"velmora", "run"};
        line.insert(line.end(), t.words.begin(), t.words.end());
        // Every translated command line must pass velmora's own argument parsing, so the migration
        // never writes options the runner rejects.
        auto resolved = config::cli::resolve(line);
        EXPECT_TRUE(resolved) << resolved.error().text;
    }
}

// ---------------------------------------------------------------------------------------------
// pyproject.toml

config::VelmoraConfig some_table() {
    // A table with three keys, used by the pyproject tests; the keys render in the order
    // testpaths, markers, timeout.
    config::VelmoraConfig t;
    t.testpaths = {"tests"};
    t.markers = {"slow: slow ones"};
    t.timeout = 30;
    return t;
}

// With no existing file, the text is the table alone, its header carrying the source label as a
// comment.
TEST(UpdatePyproject, NewFileAndAppendedTable) {
    PyprojectUpdate fresh = update_pyproject(std::nullopt, some_table(), "setup.cfg [tool:pytest]");
    ASSERT_TRUE(fresh.text);
    EXPECT_EQ(*fresh.text,
              "[tool.velmora]  # moved from setup.cfg [tool:pytest]\ntestpaths = [\"tests\"]\n"
              "markers = [\"slow: slow ones\"]\ntimeout = 30\n");

    // No final newline, CRLF line ends and a comment to keep.
    std::string crlf = "[project]\r\nname = \"x\"  # keep me\r\n[tool.black]\r\nline-length = 100";
    // The empty label leaves the header without a comment. The existing line end is reused: one
    // CRLF ends the unterminated last line, and a second one leaves a blank line before the table.
    PyprojectUpdate appended = update_pyproject(crlf, some_table(), "");
    ASSERT_TRUE(appended.text);
    EXPECT_EQ(*appended.text,
              crlf +
                  "\r\n\r\n[tool.velmora]\r\ntestpaths = [\"tests\"]\r\nmarkers = [\"slow: slow ones\"]"
                  "\r\ntimeout = 30\r\n");
    auto decoded = config::decode_pyproject(*appended.text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->tool->velmora, some_table());

    // An empty table gives no text at all, so nothing is written.
    EXPECT_FALSE(update_pyproject("[project]\n", config::VelmoraConfig{}, "").text);  // nothing to add
}

// Only missing keys are inserted, right after the existing header. `timeout = 10` is kept and
// noted, and the existing markers are left as they are, extra `db` included. `slow` counts as
// registered because a marker of that name, `slow: mine`, is already there.
TEST(UpdatePyproject, AnExistingTableKeepsItsKeys) {
    std::string text =
        "[tool.velmora]  # ours\ntimeout = 10\nmarkers = [\"slow: mine\", \"db\"]\n\n[tool.other]\nx = 1\n";
    config::VelmoraConfig table = some_table();
    PyprojectUpdate update = update_pyproject(text, table, "");
    ASSERT_TRUE(update.text);
    EXPECT_EQ(*update.text,
              "[tool.velmora]  # ours\ntestpaths = [\"tests\"]\ntimeout = 10\nmarkers = [\"slow: mine\", "
              "\"db\"]\n\n[tool.other]\nx = 1\n");
    ASSERT_EQ(update.notes.size(), 1u);  // the timeout; the slow mark is registered already
    EXPECT_NE(update.notes[0].message.find("already sets `timeout`"), std::string::npos);

    // A second run finds everything in place: nothing to add, the same note.
    PyprojectUpdate again = update_pyproject(*update.text, table, "");
    EXPECT_FALSE(again.text);
    EXPECT_EQ(again.notes.size(), 1u);

    // `net` is not in the file's markers, so it brings a second note; the existing key is not
    // rewritten, so there is still no text.
    table.markers->push_back("net: added by velmora migrate");
    PyprojectUpdate unregistered = update_pyproject(*update.text, table, "");
    EXPECT_FALSE(unregistered.text);
    EXPECT_EQ(unregistered.notes.size(), 2u);
}

// A file that does not parse is never rewritten: one note asks for the change by hand. Text that
// is not valid UTF-8 likewise gives no text.
TEST(UpdatePyproject, AFileThatDoesNotParseIsLeft) {
    PyprojectUpdate update = update_pyproject("[project\nname = 1\n", some_table(), "");
    EXPECT_FALSE(update.text);
    ASSERT_EQ(update.notes.size(), 1u);
    EXPECT_NE(update.notes[0].message.find("by hand"), std::string::npos);
    EXPECT_FALSE(update_pyproject("name = \"\xff\"\n", some_table(), "").text);
}

// ---------------------------------------------------------------------------------------------
// The diff

TEST(UnifiedDiff, HunksAndLineEnds) {
    std::string before;
    for (int i = 1; i <= 20; ++i) before += fmt::format("line {}\n", i);
    std::string after = before;
    after.replace(after.find("line 2\n"), 7, "LINE 2\n");
    after.replace(after.find("line 18\n"), 8, "LINE 18\n");
    UnifiedDiff diff = unified_diff("a/f.py", "b/f.py", before, after);
    EXPECT_EQ(diff.text,
              "--- a/f.py\n+++ b/f.py\n@@ -1,5 +1,5 @@\n line 1\n-line 2\n+LINE 2\n line 3\n line 4\n line 5\n"
              "@@ -15,6 +15,6 @@\n line 15\n line 16\n line 17\n-line 18\n+LINE 18\n line 19\n line 20\n");
    // Counts are of changed lines: one removed and one added per hunk.
    EXPECT_EQ(diff.removed, 2u);
    EXPECT_EQ(diff.added, 2u);

    EXPECT_EQ(
        unified_diff("a/x", "b/x", "a\nb", "a\nc").text,
        "--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n");
    // An empty old side gives the `-0,0` range used for a created file.
    EXPECT_EQ(unified_diff("/dev/null", "b/x", "", "x = 1\n").text,
              "--- /dev/null\n+++ b/x\n@@ -0,0 +1,1 @@\n+x = 1\n");
    // Equal texts give empty text, not a header with no hunks.
    EXPECT_EQ(unified_diff("a/x", "b/x", "same\n", "same\n").text, "");
}

}  // namespace
}  // namespace velmora::migrate

namespace velmora::migrate {
namespace {

// Every Python file of this repository's own suites (written for pytest: fixtures, parametrize,
// marks, monkeypatch, raises) and of the standard library: the rewrite parses under CPython,
// and a second run edits nothing and lists the same places.
TEST(MigrateSource, RealFilesStayValidAndMigrateOnce) {
    // Collects the repository's Python test files recursively, and only the top level of the
    // standard library.
    std::vector<std::filesystem::path> files;
    auto collect = [&](const std::filesystem::path& dir, bool recursive) {
        // The `error_code` overloads leave a missing directory as an empty listing instead of
        // throwing.
        std::error_code ec;
        if (recursive) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
                if (entry.path().extension() == ".py") files.push_back(entry.path());
            }
        } else {
            for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
                if (entry.path().extension() == ".py") files.push_back(entry.path());
            }
        }
    };
    collect(std::filesystem::path(VELMORA_SOURCE_DIR) / "tests", true);
    // The standard library's directory is asked of the embedded interpreter, so it matches the
    // CPython that judges the output.
    bridge::py::Ref stdlib = py_eval("import sysconfig\nresult = sysconfig.get_paths()['stdlib']\n");
    ASSERT_TRUE(stdlib);
    // `PyUnicode_AsUTF8` returns a buffer owned by `stdlib`, which outlives this call.
    collect(PyUnicode_AsUTF8(stdlib.get()), false);
    // More than 100 files guards against a collection that silently finds nothing and passes with
    // no work.
    ASSERT_GT(files.size(), 100u);

    std::size_t rewritten = 0;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto first = migrate_source(source);
        // Files the migrator refuses are skipped, and files it leaves untouched are not counted.
        if (!first) continue;  // not UTF-8, or a syntax our parser refuses as CPython does
        if (first->edits.empty()) continue;
        ++rewritten;
        SCOPED_TRACE(path.string());
        std::string after = apply_edits(source, first->edits);
        // Every rewritten file must still parse under CPython.
        EXPECT_TRUE(cpython_parses(after));
        auto second = migrate_source(after);
        ASSERT_TRUE(second);
        // A second run must neither edit nor list anything new, matching the idempotence checked
        // on the small cases.
        EXPECT_TRUE(second->edits.empty());
        EXPECT_EQ(second->findings, first->findings);
    }
    // At least 21 files must actually be rewritten, so a migrator that edits nothing cannot pass.
    EXPECT_GT(rewritten, 20u);  // the suites above do use pytest's API
}

}  // namespace
}  // namespace velmora::migrate
