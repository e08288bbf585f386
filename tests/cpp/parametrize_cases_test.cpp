/*
 * Checks how parametrize decorators and fixture params are expanded, without running them, into
 * the case ids of each test. Each test parses a small Python module and calls
 * parametrize_cases_of, which returns one result per test. The helpers flatten each result into a
 * single string, so a whole table of decorator forms can be compared as text. A few checks read
 * the ParamCase values directly to see marks, and one caps the product of the axes. The helpers
 * python_int_str and python_float_str are checked on their own, the float one against the
 * interpreter's repr through py_eval.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/read.h"
#include "discovery/parametrize_cases.h"
#include "discovery/prescan.h"
#include "discovery/python_ast/parser.h"
#include "py_eval.h"

namespace velmora::discovery {
namespace {

// The cases of the module's tests, in prescan order, each written as the ids joined by " | ",
// "<one>" for a single item and "<not expanded>".
std::vector<std::string> cases_of(const std::string& source) {
    // A source that does not parse is reported with its text and yields an empty list, so the
    // caller's comparison fails on size instead of dereferencing an empty result.
    auto parsed = discovery::python_ast::parse_module(source);
    EXPECT_TRUE(parsed.has_value()) << source;
    if (!parsed) return {};
    std::vector<std::string> out;
    // Results come one per test in prescan order, so position in the returned vector identifies
    // the test.
    for (const ParametrizeCases& cases : parametrize_cases_of(*parsed)) {
        if (std::holds_alternative<SingleItem>(cases)) {
            out.emplace_back("<one>");
        } else if (std::holds_alternative<NotExpanded>(cases)) {
            out.emplace_back("<not expanded>");
        } else {
            // The separator goes only between ids, so a single empty id gives an empty string and
            // the ids ('', 'two') give " | two".
            std::string joined;
            bool first = true;
            for (const ParamCase& c : std::get<ExpandedCases>(cases).cases) {
                if (!first) joined += " | ";
                joined += c.id;
                first = false;
            }
            out.push_back(joined);
        }
    }
    return out;
}

// The module imports velmora and names param and mark, so decorators in the table can use either
// spelling, and it defines a single test_t with the given parameter list. A count other than one
// comes back as text such as "<2 tests>", so the mismatch shows in the expectation's output
// without indexing out of range; an empty decorator and signature still yield "<one>".
std::string one_case(const std::string& decorators, const std::string& signature = "x") {
    auto cases = cases_of("import velmora\nfrom velmora import param, mark\n" + decorators + "\ndef test_t(" +
                          signature + "): pass\n");
    return cases.size() == 1 ? cases[0] : "<" + std::to_string(cases.size()) + " tests>";
}

TEST(ParametrizeCases, IdsOfLiteralValues) {
    struct Case {
        const char* decorators;
        const char* signature;
        const char* expected;
    };
    // Each row pairs decorator text and the test's parameter list with the expected flattened ids.
    // The later groups cover what falls back to "<not expanded>": names and calls whose value only
    // importing the module can give, and argument shapes that the import itself would reject.
    const Case cases[] = {
        {"@velmora.parametrize('x', [1, 2.5, True, None, 'a b', -3, +4, -0])", "x",
         "1 | 2.5 | True | None | a b | -3 | 4 | 0"},
        {"@velmora.parametrize('x', [0x1F, 0o17, 0b101, 1_000, 00])", "x", "31 | 15 | 5 | 1000 | 0"},
        {"@velmora.parametrize('x', [1e16, 1e-5, 0.1, -0.0, 1., .5, 1_0.5, 1e22, 123456789012345678.0])", "x",
         "1e+16 | 1e-05 | 0.1 | -0.0 | 1.0 | 0.5 | 10.5 | 1e+22 | 1.2345678901234568e+17"},
        {"@velmora.parametrize('x', ['\\t', 'caf\\xe9', r'\\n', 'a' 'b', u'u', 'a::b[c]'])", "x",
         "\\t | café | \\\\n | ab | u | a::b[c]"},
        // Ids never break a line: control and other unprintable characters are escaped.
        {"@velmora.parametrize('x', ['a\\nb', '\\x1b[0m', '\\u2028', 'no\\xa0break', 'ok \\u00e9\\u0301'])", "x",
         "a\\nb | \\x1b[0m | \\u2028 | no\\xa0break | ok \u00e9\u0301"},
        {"@velmora.parametrize('x', ['\\u2603'])", "x", "<not expanded>"},  // printable? Python's tables tell
        {"@velmora.parametrize('x', [1, 2], ids=['line\\nbreak', None])", "x", "line\\nbreak | 2"},
        // Values of a known type that is none of the above: the argument name and the index.
        {"@velmora.parametrize('x', [[1], {'k': 1}, (2,), b'x', 1j, ..., {3}, lambda: 1, [i for i in 'ab']])", "x",
         "x0 | x1 | x2 | x3 | x4 | x5 | x6 | <lambda> | x8"},
        {"@velmora.parametrize('a, b', [(1, [2]), [3, 's']])", "a, b", "1-b0 | 3-s"},
        {"@velmora.parametrize(['a', ' b '], [(1, 2)])", "a, b", "1-2"},
        // Names given as a sequence: each case is a sequence of values, even for one name.
        {"@velmora.parametrize(('x',), [(1,), [[2]], param(3)])", "x", "1 | x1 | 3"},
        {"@velmora.parametrize(['x'], [1])", "x", "<not expanded>"},
        {"@velmora.parametrize(['x'], [(1, 2)])", "x", "<not expanded>"},
        {"@velmora.parametrize(argnames='a', argvalues=[1])", "a", "1"},
        {"@velmora.parametrize('x', [1, 2], ids=['one', None])", "x", "one | 2"},
        {"@velmora.parametrize('x', [1, 2], ids=('', 'two'))", "x", " | two"},
        {"@velmora.parametrize('x', [param(1, id='p'), param(2), param(3, id=None, marks=mark.slow)], ids=['i', 'j', "
         "'k'])",
         "x", "p | j | k"},
        {"@velmora.parametrize('x', [velmora.param([1], id='list')])", "x", "list"},
        // The bottom decorator is the first axis; keyword axes in keyword order.
        {"@velmora.parametrize('x', [0, 1])\n@velmora.parametrize('y', [2, 3])", "x, y", "2-0 | 2-1 | 3-0 | 3-1"},
        {"@mark.parametrize('x', ['a'])\n@velmora.mark.parametrize(y=[1, 2], z=[None])", "x, y, z",
         "1-None-a | 2-None-a"},
        // Equal ids are numbered within their axis, never making another case's id.
        {"@velmora.parametrize('x', [1, 1, 2, 1])", "x", "1_0 | 1_1 | 2 | 1_2"},
        {"@velmora.parametrize('x', [1, 1, 10])", "x", "1_0 | 1_1 | 10"},
        {"@velmora.parametrize('x', ['a', 'a', 'a0', 'b'])", "x", "a1 | a2 | a0 | b"},
        {"@velmora.parametrize('x', [1, 2])\n@velmora.parametrize('y', [1, 1])", "x, y",
         "1_0-1 | 1_0-2 | 1_1-1 | 1_1-2"},
        {"@velmora.parametrize('x', ['b-c', 'c'])\n@velmora.parametrize('y', ['a', 'a-b'])", "x, y",
         "a-b-c0 | a-c | a-b-b-c | a-b-c1"},
        // An empty parameter set gives one item without an id, whatever the other axes hold.
        {"@velmora.parametrize('x', [])\n@velmora.parametrize('y', [1])", "x, y", "<one>"},
        {"@velmora.mark.slow", "", "<one>"},
        {"", "", "<one>"},
        // Only the import can tell.
        {"@velmora.parametrize('x', VALUES)", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [LIMIT])", "x", "<not expanded>"},
        {"@velmora.parametrize('x', range(3))", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [f'{1}'])", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [*BASE, 1])", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [1, 2], ids=str)", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [1, 2], ids=lambda v: 'v')", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [1, 2], ids='ab')", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [1, 2], ids=[1, 2])", "x", "<not expanded>"},
        {"@velmora.parametrize('x', ['\\N{BULLET}'])", "x", "<not expanded>"},
        {"@velmora.parametrize('x', ['\\ud800'])", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [1 + 1])", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [-True])", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [0x1_0000_0000_0000_0000_0000_0000_0000_0000])", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [param(id='a')])", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [param(1, ident='a')])", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [param(1, id=NAME)])", "x", "<not expanded>"},
        {"@other.parametrize('x', [1])", "x", "<not expanded>"},
        {"@parametrize('x', [1])", "x", "<not expanded>"},
        {"@velmora.parametrize", "x", "<not expanded>"},
        // What fails the import is not expanded either.
        {"@velmora.parametrize('x', [1, 2], ids=['a'])", "x", "<not expanded>"},
        {"@velmora.parametrize('x, y', [(1, 2, 3)])", "x, y", "<not expanded>"},
        {"@velmora.parametrize('x, y', [1])", "x, y", "<not expanded>"},
        {"@velmora.parametrize('x', [1], y=[2])", "x, y", "<not expanded>"},
        {"@velmora.parametrize(x=[1], ids=['a'])", "x", "<not expanded>"},
        {"@velmora.parametrize(x='ab')", "x", "<not expanded>"},
        {"@velmora.parametrize('x, x', [(1, 2)])", "x", "<not expanded>"},
        {"@velmora.parametrize('', [1])", "x", "<not expanded>"},
        {"@velmora.parametrize('x', [1])", "y", "<not expanded>"},
        {"@velmora.parametrize('x', [1])", "x=0", "<not expanded>"},
        {"@velmora.parametrize('x', [1])\n@velmora.parametrize('x', [2])", "x", "<not expanded>"},
    };
    // The decorator text is streamed on failure so the failing row can be found in the table.
    for (const Case& c : cases) EXPECT_EQ(one_case(c.decorators, c.signature), c.expected) << c.decorators;
    // A text of more than 100 characters is named like a value without an id.
    const std::string hundred(100, 'a');
    // The 100-character text is kept as its own id, while the 101-character one falls back to the
    // argument name and its index, giving "x1".
    EXPECT_EQ(one_case("@velmora.parametrize('x', ['" + hundred + "', '" + std::string(101, 'b') + "'])"),
              hundred + " | x1");
}

// Aliases of the package, of parametrize, of param and of mark are all resolved through the
// module's imports, and tests inside a class or an if block are found too.
TEST(ParametrizeCases, ImportedNamesMethodsAndOrder) {
    const std::string source = R"(
import velmora as v
from velmora import parametrize as p, param as case, mark as m

@p("x", [1])
def test_alias(x): pass

@v.parametrize("x", [case(2, id="two", marks=[m.slow, v.mark.db])])
def test_package_alias(x): pass

class TestC:
    @m.parametrize("x", [3])
    def test_m(self, x): pass

    @p("self", [4])
    def test_self(self): pass

if True:
    @p("x", ["nested"])
    def test_nested(x): pass
)";
    // The fourth result belongs to test_self, whose parametrized name is self; it is reported as
    // not expanded rather than dropped, so the five results still line up with the five tests.
    EXPECT_EQ(cases_of(source), (std::vector<std::string>{"1", "two", "3", "<not expanded>", "nested"}));

    auto parsed = discovery::python_ast::parse_module(source);
    ASSERT_TRUE(parsed);
    auto all = parametrize_cases_of(*parsed);
    ASSERT_EQ(all.size(), 5u);
    // The marks= list keeps each mark by its name in list order, whether it was reached through
    // the alias m or through v.mark.
    EXPECT_EQ(std::get<ExpandedCases>(all[1]).cases, (std::vector<ParamCase>{{"two", {"slow", "db"}}}));
}

// Fixtures with params multiply the cases of every test that uses them, directly or through
// another fixture.
TEST(ParametrizeCases, FixturesOfTheModuleWithParams) {
    const std::string source = R"(
import velmora as pytest

@pytest.fixture(params=[1, "a"])
def fa(request): return request.param

@pytest.fixture(params=[pytest.param(2, id="two"), None], ids=["x", "y"], scope="module")
def fb(fa, request): return request.param

@pytest.fixture(params=[0])
def other(request): return request.param

@pytest.fixture(params=[[1]])
def test_fixture_not_a_test(request): pass

@pytest.fixture(params=VALUES)
def dynamic(request): pass

@pytest.fixture(params=[1], ids=make_id)
def called_ids(request): pass

@pytest.fixture(**options)
def unreadable(): pass

def test_direct(fa): pass

def test_through(fb): pass

@pytest.parametrize("p", [5])
def test_with_parametrize(p, fb): pass

@pytest.parametrize("fa", ["override"])
def test_override(fa): pass

def test_dynamic(dynamic): pass

def test_called_ids(called_ids): pass

def test_unreadable(unreadable): pass

def test_conftest_fixture(tmp_path, from_conftest): pass
)";
    // Traced: test_direct takes fa's ids; test_through takes fb's ids first ("two" from param's id
    // wins over "x", "y" for None) joined to fa's; the parametrize axis of test_with_parametrize
    // comes last as "-5". A parametrize of fa replaces the fixture's params. Params or ids that
    // are names, calls or unpacked options give "<not expanded>", and fixtures the module does not
    // define, such as tmp_path, add nothing. The fixture named test_fixture_not_a_test yields no
    // result of its own.
    EXPECT_EQ(cases_of(source),
              (std::vector<std::string>{
                  "1 | a",
                  "two-1 | two-a | y-1 | y-a",
                  "two-1-5 | two-a-5 | y-1-5 | y-a-5",
                  "override",
                  "<not expanded>",
                  "<not expanded>",
                  "<not expanded>",
                  "<one>",
              }));
}

// Each list holds 400 values; the trailing comma before "]" is valid Python.
TEST(ParametrizeCases, ACapOnTheNumberOfCases) {
    std::string values = "[";
    for (int i = 0; i < 400; ++i) values += std::to_string(i) + ",";
    values += "]";
    std::string decorators = "@velmora.parametrize('x', " + values + ")\n@velmora.parametrize('y', " + values + ")";
    // Two axes of 400 give 400 × 400 = 160,000 cases, which is over the cap, so the whole test
    // falls back to not expanded.
    EXPECT_EQ(one_case(decorators, "x, y"), "<not expanded>");  // 160,000 cases
    std::string single = one_case("@velmora.parametrize('x', " + values + ")");
    // A single axis of 400 is under the cap, and its 400 ids are joined by 399 separators.
    EXPECT_EQ(std::count(single.begin(), single.end(), '|'), 399);
}

// Underscores and the 0x, 0o and 0b prefixes in either case are accepted; of the two hexadecimal
// literals, only the shorter one is converted.
TEST(PythonIntStr, DecimalTextOfIntLiterals) {
    EXPECT_EQ(python_int_str("0"), "0");
    EXPECT_EQ(python_int_str("0_0"), "0");
    EXPECT_EQ(python_int_str("1_000_000"), "1000000");
    EXPECT_EQ(python_int_str("1180591620717411303424"), "1180591620717411303424");
    EXPECT_EQ(python_int_str("0XfF"), "255");
    EXPECT_EQ(python_int_str("0o777"), "511");
    EXPECT_EQ(python_int_str("0B1_0"), "2");
    EXPECT_EQ(python_int_str("0xffffffffffffffffffffffffffffffff"), "340282366920938463463374607431768211455");
    EXPECT_EQ(python_int_str("0x100000000000000000000000000000000"), std::nullopt);
    // 4300 decimal digits are converted, while 4301 give nullopt.
    EXPECT_EQ(python_int_str(std::string(4300, '9')), std::string(4300, '9'));
    EXPECT_EQ(python_int_str(std::string(4301, '9')), std::nullopt);  // str() of it raises
}

// str() of floats against the interpreter's own, over special values and random bit patterns.
TEST(PythonFloatStr, AgreesWithPythonRepr) {
    // A fixed seed keeps the random values the same on each run. Non-finite values are skipped
    // because their repr is not checked here. Each line holds the value's 64-bit pattern as an
    // unsigned integer and then Python's repr of it.
    bridge::py::Ref pairs = py_eval(R"(
import math, random, struct
rng = random.Random(1234)
values = [0.0, -0.0, 1.0, 0.1, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.00012345, 5e-324,
          1.7976931348623157e308, 2.5e-5, 123456789012345678.0, 1.5, 100.0, 1e22, 1e23, 2**53 + 0.0]
for _ in range(20000):
    bits = rng.getrandbits(64)
    value = struct.unpack('<d', struct.pack('<Q', bits))[0]
    if math.isfinite(value):
        values.append(value)
for _ in range(5000):
    values.append(rng.uniform(-1e6, 1e6))
    values.append(round(rng.uniform(0, 100), rng.randint(0, 6)))
result = "\n".join(f"{struct.unpack('<Q', struct.pack('<d', v))[0]} {v!r}" for v in values)
)");
    ASSERT_TRUE(pairs);
    auto text = bridge::py::read_str(pairs.get(), "pairs");
    ASSERT_TRUE(text);
    // Neither a repr of a finite float nor the integer contains spaces, so extracting two
    // whitespace-separated tokens reads one line at a time.
    std::istringstream lines(*text);
    std::uint64_t bits = 0;
    std::string expected;
    std::size_t checked = 0;
    while (lines >> bits >> expected) {
        // bit_cast rebuilds the exact double from its bits, so no decimal parsing on the C++ side
        // can shift the value being formatted. The bits are streamed on failure to identify the
        // value.
        ASSERT_EQ(python_float_str(std::bit_cast<double>(bits)), expected) << bits;
        ++checked;
    }
    // The script produces 19 fixed values, up to 20,000 finite random patterns and 10,000 uniform
    // values, so a count above 30,000 shows the output was not cut short or left empty.
    EXPECT_GT(checked, 30000u);
}

}  // namespace
}  // namespace velmora::discovery
