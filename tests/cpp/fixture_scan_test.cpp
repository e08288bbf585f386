#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/read.h"
#include "discovery/fixture_scan.h"
#include "discovery/python_ast/parser.h"
#include "py_eval.h"

namespace velmora::discovery {
namespace {

// "name" for a module fixture, "Class.name" style marker "class:name" for a fixture method, each
// with the options that differ from the defaults.
std::vector<std::string> fixtures_of(const std::string& source) {
    auto parsed = discovery::python_ast::parse_module(source);
    EXPECT_TRUE(parsed.has_value()) << source;
    if (!parsed) return {};
    std::vector<std::string> out;
    for (const StaticFixture& f : module_fixtures(*parsed)) {
        std::string text = (f.in_class ? "class:" : "") + f.name;
        if (!f.shared) text += " shared?";
        if (f.shared == true) text += " shared";
        if (!f.autouse) text += " autouse?";
        if (f.autouse == true) text += " autouse";
        if (f.is_async) text += " async";
        if (!f.description) text += " doc?";
        text += " @" + std::to_string(f.line);
        out.push_back(text);
    }
    return out;
}

TEST(ModuleFixtures, DecoratorFormsThatRegisterAFixture) {
    struct Case {
        const char* source;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"import velmora\n@velmora.fixture\ndef a(): pass\n", {"a @3"}},
        {"import vel\n@vel.fixture()\nasync def a(): pass\n", {"a async @3"}},
        {"from velmora.fixtures import fixture as f\n@f(shared=True, autouse=0)\ndef a(): pass\n", {"a shared @3"}},
        {"from velmora import fixture\n@fixture(name='b', shared=None)\ndef a(): pass\n", {"b @3"}},
        {"import velmora\n@velmora.fixture(shared=flag, autouse=1.5)\ndef a(): pass\n", {"a shared? autouse @3"}},
        {"import velmora\n@velmora.fixture\ndef a():\n    '\\N{BULLET}'\n", {"a doc? @3"}},
        // Not fixtures, or not ones the import would register.
        {"import velmora\n@velmora.fixture(name='not valid')\ndef a(): pass\n", {}},
        {"import velmora\n@velmora.fixture(name=NAME)\ndef a(): pass\n", {}},
        {"import velmora\n@velmora.fixture(lambda: 1)\ndef a(): pass\n", {}},
        // Scopes and params: "session" is shared, the other scopes are not.
        {"import velmora\n@velmora.fixture(scope='module', params=[1, 2], ids=['a', 'b'])\ndef a(request): pass\n",
         {"a @3"}},
        {"import velmora\n@velmora.fixture(scope='session')\ndef a(): pass\n", {"a shared @3"}},
        {"import velmora\n@velmora.fixture(scope=SCOPE, params=VALUES)\ndef a(): pass\n", {"a shared? @3"}},
        {"import velmora as pytest\n@pytest.fixture(scope=None)\ndef a(): pass\n", {"a @3"}},
        {"import velmora\n@velmora.fixture(scoped='module')\ndef a(): pass\n", {}},
        {"import velmora\n@velmora.fixture\n@velmora.fixture\ndef a(): pass\n", {}},
        {"@fixture\ndef a(): pass\n", {}},  // not imported from the package
        {"import pytest\n@pytest.fixture\ndef a(): pass\n", {}},
        {"import velmora\nclass TestA:\n    @property\n    @velmora.fixture\n    def a(self): pass\n"
         "    def test_x(self): pass\n",
         {}},
        // The def line, found the way the companion package finds it.
        {"import velmora\n@velmora.fixture(\n    shared=True,\n)\n\ndef a(): pass\n", {"a shared @6"}},
        {"import velmora\nif True:\n    @velmora.fixture\n    async def a(): pass\n", {"a async @4"}},
        // Classes: only test classes with tests, bases first, each class once.
        {"import velmora\nclass Base:\n    @velmora.fixture\n    def b(self): pass\n"
         "class TestA(Base):\n    @velmora.fixture\n    def a(self): pass\n    def test_1(self): pass\n"
         "class TestB(Base):\n    def test_2(self): pass\n"
         "class TestC:\n    @velmora.fixture\n    def c(self): pass\n",
         {
             "class:b @4",
             "class:a @7",
         }},
        {"import velmora\nimport other\nclass TestA(other.Base):\n    @velmora.fixture\n    def a(self): pass\n",
         {"class:a @5"}},  // a foreign base may hold the tests
    };
    for (const Case& c : cases) EXPECT_EQ(fixtures_of(c.source), c.expected) << c.source;
}

// The description against inspect.getdoc, over docstrings built from the characters that matter:
// tabs, Python's white space and line breaks, and non-ASCII text.
TEST(DocstringSummary, AgreesWithInspectGetdoc) {
    bridge::py::Ref pairs = py_eval(R"(
import inspect, json, random
rng = random.Random(7)
palette = ["a", "b c", " ", "  ", "\t", "\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1f", "\x85", "\xa0",
           "\u2028", "\u3000", "\u200b", "é", "x\ty", "    "]
docs = ["", "one", "  padded  ", "\n    Summary.\n\n    Body.\n    ", "a\tb\tc", "\ttab first"]
for _ in range(3000):
    docs.append("".join(rng.choice(palette) for _ in range(rng.randint(0, 12))))
def summary(doc):
    def f(): pass
    f.__doc__ = doc
    text = inspect.getdoc(f) or ""
    return text.strip().splitlines()[0] if text.strip() else ""
result = json.dumps([[d, summary(d)] for d in docs])
)");
    ASSERT_TRUE(pairs);
    auto text = bridge::py::read_str(pairs.get(), "pairs");
    ASSERT_TRUE(text);
    auto all = nlohmann::json::parse(*text);
    ASSERT_GT(all.size(), 3000u);
    for (const auto& pair : all) {
        std::string doc = pair[0].get<std::string>();
        EXPECT_EQ(docstring_summary(doc), pair[1].get<std::string>()) << nlohmann::json(doc).dump();
    }
}

}  // namespace
}  // namespace velmora::discovery
