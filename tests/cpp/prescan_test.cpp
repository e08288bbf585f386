/*
 * Checks the module prescan, which reads a Python file's syntax tree without importing it. Each
 * case writes source to a temporary file and calls prescan_with_ast, whose outcome is one of
 * NoTests, ParseFailed or a PrescanResult. A PrescanResult lists the items found with their marks,
 * fixture parameters, weights and expected run times, plus module-wide flags such as has_dynamic
 * and import_weight. Separate tests cover bare asserts (read from the file or from a kept tree),
 * prescan_files keeping input order, and the doctest scanner.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "discovery/doctest_scan.h"
#include "discovery/prescan.h"
#include "temp_dir.h"

namespace velmora::discovery {
namespace {

namespace fs = std::filesystem;

// dir is declared before path, so the temporary directory exists when path is built from it in the
// initializer. The file is written in binary mode so the bytes reach the file without newline
// translation, which matters for the raw byte in the encoding case.
struct SourceFile {
    TempDir dir;
    fs::path path;
    explicit SourceFile(const std::string& text, const std::string& name = "test_mod.py") : path(dir.path() / name) {
        // The unnamed stream is flushed and closed at the end of this statement, so the file is
        // complete before any prescan reads it.
        std::ofstream(path, std::ios::binary) << text;
    }
};

// When the outcome is not a PrescanResult, the failure is recorded and an empty default result is
// returned, so the checks that follow fail without std::get throwing.
PrescanResult scanned(const std::string& text, bool keep_tree = false) {
    SourceFile file(text);
    auto outcome = prescan_with_ast(file.path, keep_tree);
    EXPECT_TRUE(std::holds_alternative<PrescanResult>(outcome)) << text;
    return std::holds_alternative<PrescanResult>(outcome) ? std::get<PrescanResult>(std::move(outcome))
                                                          : PrescanResult{};
}

template <class T>
bool outcome_is(const std::string& text) {
    SourceFile file(text);
    return std::holds_alternative<T>(prescan_with_ast(file.path, false));
}

// A function counts only with a name starting test_, so test and testing are skipped. A class must
// start with Test, so CheckTest's method is skipped. A latin-1 coding line over a raw non-UTF-8
// byte gives ParseFailed.
TEST(Prescan, RecognisesTestsOnlyByTheirNames) {
    EXPECT_TRUE(outcome_is<NoTests>("def build_data(): pass\nclass CheckTest:\n    def test_a(self): pass\n"));
    EXPECT_TRUE(outcome_is<NoTests>("def test(): pass\ndef testing(): pass\n"));
    EXPECT_TRUE(outcome_is<PrescanResult>("def test_(): pass\n"));
    EXPECT_TRUE(outcome_is<PrescanResult>("class Tests:\n    def test_a(self): pass\n"));
    EXPECT_TRUE(outcome_is<ParseFailed>("def test_a(:\n"));
    EXPECT_TRUE(outcome_is<ParseFailed>("# -*- coding: latin-1 -*-\ndef test_a(): s = '\xe9'\n"));
}

// Methods are written as Class::name and module-level tests by their name alone.
std::vector<std::string> item_ids(const PrescanResult& result) {
    std::vector<std::string> ids;
    for (const auto& item : result.items)
        ids.push_back(item.class_name ? *item.class_name + "::" + item.name : item.name);
    return ids;
}

// Tests are found inside if/else, try/except/else/finally and with blocks, but not inside another
// function. A name defined in both branches is listed once. Inherited methods follow the class's
// own, skipping those it overrides. A base imported from another module sets has_dynamic, because
// only the import can list its tests.
TEST(Prescan, FindsTestsInBlocksAndInheritedMethods) {
    struct Case {
        std::string source;
        std::vector<std::string> ids;
        bool dynamic;
    };
    const std::vector<Case> cases = {
        {"import sys\nif sys.version_info >= (3, 12):\n    def test_new(): pass\nelse:\n    def test_old(): pass\n",
         {"test_new", "test_old"},
         false},
        {"if X:\n    def test_a(): pass\nelse:\n    def test_a(): pass\n", {"test_a"}, false},
        {"try:\n    import numpy\nexcept ImportError:\n    def test_skip(): pass\nelse:\n    def test_np(): pass\n"
         "finally:\n    def test_fin(): pass\n",
         {"test_skip", "test_np", "test_fin"},
         false},
        {"with ctx():\n    class TestW:\n        def test_w(self): pass\n", {"TestW::test_w"}, false},
        {"def outer():\n    def test_hidden(): pass\ndef test_visible(): pass\n", {"test_visible"}, false},
        {"class Base:\n    def test_a(self): pass\n    def test_b(self): pass\n"
         "class TestX(Base):\n    def test_b(self): pass\n    def test_c(self): pass\n",
         {"TestX::test_b", "TestX::test_c", "TestX::test_a"},
         false},
        {"class TestBase:\n    def test_a(self): pass\nclass TestY(TestBase, object): pass\n",
         {"TestBase::test_a", "TestY::test_a"},
         false},
        {"from helpers import Base\nclass TestZ(Base):\n    def test_own(self): pass\n", {"TestZ::test_own"}, true},
    };
    for (const auto& c : cases) {
        PrescanResult result = scanned(c.source);
        EXPECT_EQ(item_ids(result), c.ids) << c.source;
        EXPECT_EQ(result.has_dynamic, c.dynamic) << c.source;
    }
    // A test class whose tests all come from an imported base is kept for the import to tell.
    EXPECT_TRUE(outcome_is<PrescanResult>("from helpers import Base\nclass TestOnlyInherited(Base): pass\n"));
}

// Any class name counts when its base is a unittest TestCase. Its methods count when they start
// with test, camel case included, and runTest is used when there is no test method. __test__ =
// False drops the class.
TEST(Prescan, RecognisesUnittestTestCaseClassesThroughTheModulesImports) {
    struct Case {
        std::string source;
        std::vector<std::string> ids;
        bool dynamic;
    };
    const std::string methods = "    def testA(self): pass\n    def test_b(self): pass\n    def helper(self): pass\n";
    const std::vector<Case> cases = {
        // The forms of the base: any name of the class counts, its methods are test*.
        {"import unittest\nclass Widgets(unittest.TestCase):\n" + methods,
         {"Widgets::testA", "Widgets::test_b"},
         false},
        {"import unittest as ut\nclass W(ut.IsolatedAsyncioTestCase):\n" + methods, {"W::testA", "W::test_b"}, false},
        {"from unittest import TestCase as Base\nclass W(Base):\n" + methods, {"W::testA", "W::test_b"}, false},
        {"from unittest.case import TestCase\nclass W(TestCase):\n" + methods, {"W::testA", "W::test_b"}, false},
        {"from unittest import *\nclass W(TestCase):\n" + methods, {"W::testA", "W::test_b"}, false},
        {"import unittest.mock\nclass W(unittest.TestCase):\n" + methods, {"W::testA", "W::test_b"}, false},
        // Through same-module bases and mixins; runTest when there is no test method.
        {"import unittest\nclass Mixin:\n    def test_m(self): pass\nclass Base(unittest.TestCase): pass\n"
         "class Leaf(Mixin, Base):\n    def test_own(self): pass\n",
         {"Leaf::test_own", "Leaf::test_m"},
         false},
        {"import unittest\nclass One(unittest.TestCase):\n    def runTest(self): pass\n", {"One::runTest"}, false},
        {"import unittest\nclass Off(unittest.TestCase):\n    __test__ = False\n    def test_a(self): pass\n",
         {},
         false},
        // Bases known not to be test cases: builtins, the standard library, `unittest.mock`.
        {"import enum\nfrom collections import OrderedDict\nfrom unittest import mock\n"
         "class A(enum.Enum): pass\nclass B(OrderedDict): pass\nclass C(Exception): pass\nclass D(mock.Mock): pass\n"
         "class E(typing.Generic[T]): pass\ndef test_f(): pass\n",
         {"test_f"},
         true /* typing is not imported here: the root of E's base is unknown */},
        {"import typing\nfrom collections import namedtuple\nclass E(typing.Generic[T]): pass\n"
         "class P(namedtuple('P', 'x y')): pass\ndef test_f(): pass\n",
         {"test_f"},
         false},
        // Bases only the import can tell.
        {"from helpers import Base\nclass Things(Base):\n    def test_x(self): pass\ndef test_f(): pass\n",
         {"test_f"},
         true},
        {"from django.test import TestCase\nclass V(TestCase):\n    def test_v(self): pass\n", {"V::test_v"}, true},
        {"import six\nclass M(six.with_metaclass(Meta, object)): pass\ndef test_f(): pass\n", {"test_f"}, true},
        {"Base = make_base()\nclass M(Base): pass\ndef test_f(): pass\n", {"test_f"}, true},
        // A name bound after the class does not count.
        {"import unittest\nclass W(Later):\n    def test_w(self): pass\nclass Later(unittest.TestCase): pass\n"
         "def test_f(): pass\n",
         {"test_f"},
         false},
    };
    // An empty list of ids stands for a module expected to give NoTests, so no result is read for
    // that row.
    for (const auto& c : cases) {
        SourceFile file(c.source);
        auto outcome = prescan_with_ast(file.path, false);
        if (c.ids.empty()) {
            EXPECT_TRUE(std::holds_alternative<NoTests>(outcome)) << c.source;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<PrescanResult>(outcome)) << c.source;
        const auto& result = std::get<PrescanResult>(outcome);
        EXPECT_EQ(item_ids(result), c.ids) << c.source;
        EXPECT_EQ(result.has_dynamic, c.dynamic) << c.source;
    }
    // A module whose only class derives from an unknown base is kept for the import to tell.
    EXPECT_TRUE(outcome_is<PrescanResult>("from helpers import Base\nclass Things(Base): pass\n"));
    // A class whose base is known not to be a test case leaves the module with no tests at all.
    EXPECT_TRUE(outcome_is<NoTests>("import enum\nclass Colour(enum.Enum):\n    RED = 1\n"));
}

// Marks are read in decorator order from top to bottom. The skipif flag is true for the
// sys.platform condition and false for the literal True. parametrize_kwargs collects keyword names
// from both parametrize decorators. Only cache and log are fixture parameters: db is
// positional-only, plain is not a Fixture, and bare Fixture has no subscript. The line is the def
// line (9), not the first decorator's. case_count is 3 × 1 cases for test_a plus one for each
// method.
TEST(Prescan, ReadsMarksFixturesParametrizeAndLines) {
    PrescanResult r = scanned(R"(import sys
import velmora as vel

@velmora.mark.skipif(sys.platform == 'win32', reason='x')
@velmora.mark.skipif(True, reason='x')
@velmora.mark.slow
@velmora.parametrize('x', [1, 2, 3], ids=None)
@vel.parametrize(y=['a'])
def test_a(db: Fixture[Db], /, cache: Fixture[C], *, log: velmora.Fixture[L], plain: int, bare: Fixture):
    pass

class TestA:
    async def test_m(self):
        pass

class TestB:
    def test_m(self):
        pass
)");
    ASSERT_EQ(r.items.size(), 3u);
    const PrescanItem& a = r.items[0];
    EXPECT_EQ(a.marks, (std::vector<PrescanMarker>{{"skipif", true}, {"skipif", false}, {"slow", false}}));
    EXPECT_EQ(a.parametrize_kwargs, (std::vector<std::string>{"ids", "y"}));
    EXPECT_EQ(a.fixture_params, (std::vector<std::string>{"cache", "log"}));
    EXPECT_EQ(a.line, 9u);
    EXPECT_FALSE(a.in_class);
    EXPECT_EQ(r.items[1].class_name, "TestA");
    EXPECT_TRUE(r.items[1].is_async);
    EXPECT_EQ(r.items[2].class_name, "TestB");
    EXPECT_EQ(r.test_count, 3u);
    EXPECT_EQ(r.case_count, 3u + 1 + 1);
}

// Module marks come from a plain assignment to vel_mark holding a single mark, a list or a tuple.
// A mark's call arguments are dropped, as with timeout, and an annotated assignment is not read.
TEST(Prescan, ModuleMarks) {
    struct Case {
        const char* source;
        std::vector<std::string> marks;
    };
    const Case cases[] = {
        {"vel_mark = [velmora.mark.slow, mark.db]\ndef test_a(): pass\n", {"slow", "db"}},
        {"vel_mark = velmora.mark.slow\ndef test_a(): pass\n", {"slow"}},
        {"vel_mark = (vel.mark.timeout(3),)\ndef test_a(): pass\n", {"timeout"}},
        {"vel_mark: list = [velmora.mark.slow]\ndef test_a(): pass\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(scanned(c.source).module_marks, c.marks) << c.source;
}

TEST(Prescan, DynamicModulesAndHeavyImports) {
    struct Case {
        const char* prefix;
        bool dynamic;
        double import_weight;
    };
    const Case cases[] = {
        {"from shared_setup import *\n", true, 0.0},
        {"from os.path import *\n", false, 0.0},
        {"from . import *\n", true, 0.0},
        {"def __getattr__(name): pass\n", true, 0.0},
        {"globals()['test_x'] = lambda: None\n", true, 0.0},
        {"T = type('T', (), {})\n", true, 0.0},
        {"exec('def test_y(): pass')\n", true, 0.0},
        {"import requests.adapters\n", false, 20.0},
        {"from httpx import Client\n", false, 20.0},
        {"def helper():\n    import requests\n", false, 0.0},
    };
    for (const auto& c : cases) {
        PrescanResult r = scanned(std::string(c.prefix) + "def test_a(): pass\n");
        EXPECT_EQ(r.has_dynamic, c.dynamic) << c.prefix;
        EXPECT_EQ(r.import_weight, c.import_weight) << c.prefix;
    }
}

// From the rows: 0.1 per statement, 2 per test, 10 more for async, 1000 per written-out second of
// sleep, and 50 for a sleep without a non-negative literal length. The first row's 508.3 is 0.3 +
// 500 + 2, leaving 6 for its two Fixture parameters. The sleep inside the nested function is not
// counted.
TEST(Prescan, BodyWeights) {
    struct Case {
        const char* source;
        double weight;
    };
    const Case cases[] = {
        {"def test_a(a: Fixture[A], b: Fixture[B]):\n    x = 1\n    time.sleep(0.5)\n    assert x\n", 508.3},
        {"async def test_a():\n    pass\n", 12.1},
        {"async def test_a():\n    await asyncio.sleep(2)\n", 0.1 + 2000 + 2 + 10},
        {"def test_a():\n    time.sleep(delay)\n", 0.1 + 50 + 2},
        {"def test_a():\n    time.sleep()\n", 0.1 + 50 + 2},
        {"def test_a():\n    time.sleep(-1)\n", 0.1 + 50 + 2},
        {"def test_a():\n    if x:\n        y()\n    def inner():\n        time.sleep(9)\n", 0.2 + 2},
    };
    for (const auto& c : cases) EXPECT_NEAR(scanned(c.source).items.at(0).body_weight, c.weight, 1e-9) << c.source;
}

// Expected run times are wall time: quick tests cost next to nothing, written-out sleeps what they
// say, and every parametrize case runs the body again.
TEST(Prescan, ExpectedRunTimes) {
    struct Case {
        const char* source;
        double ms;
    };
    const Case cases[] = {
        {"def test_a(a: Fixture[A], b: Fixture[B]):\n    x = 1\n    assert x\n", 0.05},
        {"def test_a():\n    time.sleep(0.5)\n", 500.05},
        {"async def test_a():\n    await asyncio.sleep(2)\n", 2000.25},
        {"@velmora.parametrize('x', [1, 2, 3])\ndef test_a(x):\n    time.sleep(0.01)\n", 3 * 10.05},
        {"import requests\ndef test_a():\n    pass\n", 0.05},
    };
    for (const auto& c : cases) EXPECT_NEAR(scanned(c.source).items.at(0).expected_ms, c.ms, 1e-9) << c.source;
}

TEST(BareAsserts, ReportedPerTestWithTheirLines) {
    SourceFile file(R"(def test_a():
    assert x, "message"
    if y:
        assert y
    def inner():
        assert z
    assert w

class TestC:
    def test_m(self):
        assert 1
)");
    auto found = collect_bare_asserts(file.path);
    std::string path = file.path.string();
    EXPECT_EQ(found, (std::vector<BareAssert>{{path + "::test_a", {4, 7}}, {path + "::TestC::test_m", {11}}}));
    // A tree kept by prescan_with_ast gives the same asserts as scanning the file again.
    auto kept = prescan_with_ast(file.path, true);
    ASSERT_TRUE(std::get<PrescanResult>(kept).tree);
    EXPECT_EQ(collect_bare_asserts_from_ast(path, *std::get<PrescanResult>(kept).tree), found);
}

// Every third file holds no test; the outcomes are checked by index, so they must come back in the
// order of the paths given.
TEST(Prescan, ManyFilesKeepTheirOrder) {
    TempDir dir;
    std::vector<fs::path> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back(dir.path() / ("test_" + std::to_string(i) + ".py"));
        std::ofstream(paths.back()) << (i % 3 == 0 ? "x = 1\n" : "def test_" + std::to_string(i) + "(): pass\n");
    }
    auto outcomes = prescan_files(paths);
    ASSERT_EQ(outcomes.size(), paths.size());
    for (int i = 0; i < 40; ++i) {
        if (i % 3 == 0) {
            EXPECT_TRUE(std::holds_alternative<NoTests>(outcomes[i]));
        } else {
            EXPECT_EQ(std::get<PrescanResult>(outcomes[i]).items.at(0).name, "test_" + std::to_string(i));
        }
    }
}

// The location's name comes from the file's stem and the dotted path of the function or method,
// with the docstring's first line and the number of examples. The nested function and the f-string
// and bytes docstrings yield nothing.
TEST(Doctests, ExamplesAndLocations) {
    SourceFile file(R"py('''Utilities.

>>> 1 + 1
2
>>> print("a")
a
'''

def add(a, b):
    """Add.

    >>> add(1, 2)
    3
    """

class Stack:
    def push(self, x):
        """>>> Stack().push(1)"""

def outer():
    def inner():
        """>>> 1"""

def fstring():
    f""">>> 1"""

def raw_bytes():
    b""">>> 1"""
)py",
                    "utils.py");
    EXPECT_EQ(scan_doctests(file.path),
              (std::vector<DoctestLocation>{{"utils", 1, 2}, {"utils.add", 9, 1}, {"utils.Stack.push", 17, 1}}));
    // A file that does not parse gives an empty list rather than an error.
    SourceFile broken("def f(:\n", "broken.py");
    EXPECT_TRUE(scan_doctests(broken.path).empty());
}

// Continuation lines lose their "... " prefix. The expected output runs up to the blank line,
// prose included, and a bare ">>>" gives the source "\n". The last field is the example's
// zero-based line within the docstring: 0, 2 and 6 here.
TEST(Doctests, ParsingExamples) {
    auto examples = parse_docstring_examples(">>> x = [\n...     1]\n>>> x\n[1]\nprose right after\n\n>>>\n");
    ASSERT_EQ(examples.size(), 3u);
    EXPECT_EQ(examples[0], (DoctestExample{"x = [\n    1]\n", "", 0}));
    EXPECT_EQ(examples[1], (DoctestExample{"x\n", "[1]\nprose right after\n", 2}));
    EXPECT_EQ(examples[2], (DoctestExample{"\n", "", 6}));
}

}  // namespace
}  // namespace velmora::discovery
