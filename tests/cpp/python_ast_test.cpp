// Units of the Python source model: line index, statement walkers, mark and parametrize
// recognition, and the parser's behaviour on hostile input. Grammar coverage is the job of the
// differential tests against CPython (tests/python/test_parser_differential.py).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/python_ast/parser.h"
#include "discovery/python_ast/string_values.h"
#include "discovery/source_model.h"
#include "temp_dir.h"

namespace ast = velmora::discovery::python_ast;

namespace {

ast::ParsedFile parse_ok(std::string source) {
    auto parsed = ast::parse_module(std::move(source));
    if (!parsed) {
        ADD_FAILURE() << "syntax error: " << parsed.error().message << " at " << parsed.error().offset;
        return ast::ParsedFile{};
    }
    return std::move(*parsed);
}

// The first expression of `source` parsed as a one-line expression statement.
const ast::Expr* first_expression(const ast::ParsedFile& file) { return file.body[0]->as<ast::ExprStmt>()->value; }

std::vector<std::string_view> names_of(const std::vector<const ast::Stmt*>& stmts) {
    std::vector<std::string_view> out;
    for (const ast::Stmt* s : stmts) {
        auto* e = s->as<ast::ExprStmt>();
        auto* n = e ? e->value->as<ast::Name>() : nullptr;
        out.push_back(n ? n->id : ast::kind_name(s->kind));
    }
    return out;
}

}  // namespace

TEST(LineIndex, MapsOffsetsToLines) {
    ast::LineIndex index = ast::build_line_index("a\nb");
    EXPECT_EQ(index, (ast::LineIndex{0, 2}));
    EXPECT_EQ(ast::offset_to_line(index, 0), 1u);
    EXPECT_EQ(ast::offset_to_line(index, 1), 1u);  // the newline belongs to its line
    EXPECT_EQ(ast::offset_to_line(index, 2), 2u);
    EXPECT_EQ(ast::offset_to_line(index, 3), 2u);
}

TEST(LineIndex, EdgeCases) {
    EXPECT_EQ(ast::build_line_index(""), (ast::LineIndex{0}));
    EXPECT_EQ(ast::offset_to_line(ast::build_line_index(""), 0), 1u);
    EXPECT_EQ(ast::offset_to_line(ast::build_line_index(""), 100), 1u);
    // A lone carriage return does not start a line; "\r\n" starts one after the "\n".
    EXPECT_EQ(ast::build_line_index("a\rb\rc\r"), (ast::LineIndex{0}));
    // In "a\r\nb" the "\n" sits at offset 2, so the second line starts at 3.
    EXPECT_EQ(ast::build_line_index("a\r\nb"), (ast::LineIndex{0, 3}));
    // Two newlines give three line starts, because the empty text after the last newline counts as
    // a line.
    EXPECT_EQ(ast::build_line_index("\n\n"), (ast::LineIndex{0, 1, 2}));
    // Offsets count bytes: "é" is two bytes.
    EXPECT_EQ(ast::build_line_index("\xC3\xA9\nx"), (ast::LineIndex{0, 3}));
    // An index with no entries at all maps every offset to 0, the only case that yields a line
    // below 1.
    EXPECT_EQ(ast::offset_to_line(ast::LineIndex{}, 5), 0u);
}

// compound_children flattens every block of a try into one list in source order: the body, each
// handler's body, then else, then finally. The except* form has its own kind, TryStar, and is
// walked the same way.
TEST(CompoundChildren, TryListsBodyHandlersElseFinally) {
    auto file = parse_ok("try:\n    A\nexcept E:\n    B\nelse:\n    C\nfinally:\n    D\n");
    EXPECT_EQ(names_of(ast::compound_children(*file.body[0])), (std::vector<std::string_view>{"A", "B", "C", "D"}));
    auto star = parse_ok("try:\n    A\nexcept* E:\n    B\nexcept* F:\n    C\n");
    EXPECT_EQ(star.body[0]->kind, ast::StmtKind::TryStar);
    EXPECT_EQ(names_of(ast::compound_children(*star.body[0])), (std::vector<std::string_view>{"A", "B", "C"}));
}

// An elif is stored as an If nested inside the outer statement's else. The outer If therefore has
// two children, A and that inner If, and walking the inner If yields B and C.
TEST(CompoundChildren, ElifIsANestedIf) {
    auto file = parse_ok("if x:\n    A\nelif y:\n    B\nelse:\n    C\n");
    auto children = ast::compound_children(*file.body[0]);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(names_of(children)[0], "A");
    ASSERT_EQ(children[1]->kind, ast::StmtKind::If);
    EXPECT_EQ(names_of(ast::compound_children(*children[1])), (std::vector<std::string_view>{"B", "C"}));
}

// In each case only the first statement is walked. A nested compound statement is returned as
// itself, not opened, which is why the async for case reports its kind name. A simple statement
// has no children, and a one-line suite "A; B" gives both statements.
TEST(CompoundChildren, EveryCompoundKind) {
    struct Case {
        const char* source;
        std::vector<std::string_view> children;
    };
    const Case cases[] = {
        {"def f():\n    A\n    B\n", {"A", "B"}},
        {"async def f():\n    A\n", {"A"}},
        {"class C:\n    A\n", {"A"}},
        {"for x in y:\n    A\nelse:\n    B\n", {"A", "B"}},
        {"async def f():\n    async for x in y:\n        A\n", {"AsyncFor"}},
        {"while x:\n    A\nelse:\n    B\n", {"A", "B"}},
        {"with a as b, c:\n    A\n", {"A"}},
        {"match x:\n    case 1:\n        A\n    case _:\n        B\n        C\n", {"A", "B", "C"}},
        {"x = 1\n", {}},
        {"if x: A; B\n", {"A", "B"}},
    };
    // The source text is streamed with any mismatch so that the failing case can be identified.
    for (const Case& c : cases) {
        auto file = parse_ok(c.source);
        EXPECT_EQ(names_of(ast::compound_children(*file.body[0])), c.children) << c.source;
    }
}

// extract_mark_name accepts a "velmora.mark.X" or "vel.mark.X" attribute, bare or called once, and
// returns X. It returns nullopt for parametrize, for other or wrongly capitalised roots, for a
// deeper or shorter attribute chain and for a double call.
TEST(MarkName, RecognisesOnlyTheMarkNamespace) {
    struct Case {
        const char* decorator;
        std::optional<std::string_view> mark;
    };
    const Case cases[] = {
        {"velmora.mark.slow", "slow"},
        {"vel.mark.slow", "slow"},
        {"velmora.mark.timeout(5)", "timeout"},
        {"vel.mark.skipif(sys.platform == 'win32', reason='x')", "skipif"},
        {"mark.slow", std::nullopt},
        {"velmora.fixture", std::nullopt},
        {"velmora.mark.parametrize('x', [1])", std::nullopt},
        {"velmora.mark.parametrize", std::nullopt},
        {"pytest.mark.slow", std::nullopt},
        {"Velmora.mark.slow", std::nullopt},
        {"velmora.marks.slow", std::nullopt},
        {"velmora.mark.slow.more", std::nullopt},
        {"velmora.mark", std::nullopt},
        {"velmora.mark.slow()()", std::nullopt},
        {"slow", std::nullopt},
    };
    // Each decorator text is parsed as a one-line module, so its expression is the value of the
    // first expression statement.
    for (const Case& c : cases) {
        auto file = parse_ok(std::string(c.decorator) + "\n");
        EXPECT_EQ(ast::extract_mark_name(*first_expression(file)), c.mark) << c.decorator;
    }
}

// Both roots are accepted, with or without ".mark". The decorator only counts when it is called,
// so a bare "velmora.parametrize" is rejected, as are other prefixes and an unqualified name.
TEST(Parametrize, RecognisedSpellings) {
    const std::pair<const char*, bool> cases[] = {
        {"velmora.parametrize('x', [1])", true},
        {"vel.parametrize('x', [1])", true},
        {"velmora.mark.parametrize('x', [1])", true},
        {"vel.mark.parametrize('x', [1])", true},
        {"velmora.parametrize", false},
        {"pytest.mark.parametrize('x', [1])", false},
        {"other.velmora.parametrize('x', [1])", false},
        {"parametrize('x', [1])", false},
    };
    for (const auto& [decorator, expected] : cases) {
        auto file = parse_ok(std::string(decorator) + "\n");
        EXPECT_EQ(ast::is_parametrize_decorator(*first_expression(file)), expected) << decorator;
    }
}

// count_parametrize_cases multiplies the element counts of literal list or tuple arguments across
// stacked parametrize decorators: 3 × 2 = 6 in the first case. A decorator whose count cannot be
// read from a literal contributes 1. That covers an empty list, a keyword form, a name, a call, a
// missing argument and a bare decorator. Other decorators such as mark.slow leave the product
// unchanged. A class or a plain statement counts as 1.
TEST(Parametrize, CountsCases) {
    struct Case {
        const char* source;
        uint64_t cases;
    };
    const Case cases[] = {
        {"@velmora.parametrize('x', [1, 2, 3])\n@vel.parametrize('y', ('a', 'b'))\ndef test_a(x, y): pass\n", 6},
        {"@velmora.parametrize('x', [])\ndef test_a(x): pass\n", 1},
        {"@velmora.parametrize(x=[1, 2])\ndef test_a(x): pass\n", 1},
        {"@velmora.parametrize('x', values)\ndef test_a(x): pass\n", 1},
        {"@velmora.parametrize('x', make())\ndef test_a(x): pass\n", 1},
        {"@velmora.parametrize('x')\ndef test_a(x): pass\n", 1},
        {"@velmora.parametrize\ndef test_a(x): pass\n", 1},
        {"@pytest.mark.parametrize('x', [1, 2])\ndef test_a(x): pass\n", 1},
        {"@vel.mark.parametrize('x', (1, 2))\n@velmora.mark.slow\nasync def test_a(x): pass\n", 2},
        {"@velmora.parametrize('x', [1, 2])\nclass TestA: pass\n", 1},
        {"x = 1\n", 1},
    };
    for (const Case& c : cases) {
        auto file = parse_ok(c.source);
        EXPECT_EQ(ast::count_parametrize_cases(*file.body[0]), c.cases) << c.source;
    }
}

// Eight decorators of 1000 cases each give 1000^8 = 10^24, well beyond the uint64 maximum of about
// 1.8 × 10^19. The product must therefore stick at the maximum rather than wrap around.
TEST(Parametrize, CountSaturatesInsteadOfOverflowing) {
    std::string source;
    std::string many = "[";
    // The trailing comma before "]" is legal Python, so the list has exactly 1000 elements.
    for (int i = 0; i < 1000; i++) many += "0,";
    many += "]";
    for (int i = 0; i < 8; i++) source += "@velmora.parametrize('x', " + many + ")\n";
    source += "def test_a(x): pass\n";
    auto file = parse_ok(source);
    EXPECT_EQ(ast::count_parametrize_cases(*file.body[0]), std::numeric_limits<uint64_t>::max());
}

// extract_helpers keeps only top-level functions, sync or async, whose names begin with neither
// "_" nor "test_". The name "test" stays because it lacks the underscore. The two definitions of
// build collapse into one entry. Methods, classes and definitions under an if are not collected,
// and the result is sorted.
TEST(Helpers, SortedAndDeduplicated) {
    auto file = parse_ok(
        "def _private(): pass\n"
        "def test_one(): pass\n"
        "def setup_db(): pass\n"
        "def build(): pass\n"
        "async def build(): pass\n"
        "class Build:\n    def helper(self): pass\n"
        "if x:\n    def hidden(): pass\n"
        "def test(): pass\n");
    EXPECT_EQ(ast::extract_helpers(file.body), (std::vector<std::string>{"build", "setup_db", "test"}));
}

// Marks are collected from top-level test_ functions and from test_ methods of classes named
// Test.... The result is sorted and deduplicated, so "slow" appears once. Marks on helpers, on
// helper methods, and on any method of a class not named Test... are ignored.
TEST(DecoratorMarks, OnlyTestFunctionsAndTestClassMethods) {
    auto file = parse_ok(
        "@velmora.mark.slow\ndef test_a(): pass\n"
        "@velmora.mark.never\ndef helper(): pass\n"
        "class TestX:\n"
        "    @vel.mark.skip\n    def test_a(self): pass\n"
        "    @vel.mark.ignored\n    def helper(self): pass\n"
        "class HelperTests:\n"
        "    @velmora.mark.ignored\n    def test_b(self): pass\n"
        "@velmora.mark.db\n@velmora.mark.slow\nasync def test_c(): pass\n");
    EXPECT_EQ(ast::extract_decorator_marks(file.body), (std::vector<std::string>{"db", "skip", "slow"}));
}

TEST(Ranges, DefinitionsStartAtTheirKeyword) {
    std::string source = "@dec\n@other.deco(1)\nasync def f(): pass\n@d\nclass C: pass\n";
    auto file = parse_ok(source);
    auto* f = file.body[0]->as<ast::FunctionDef>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(source.substr(f->start, 5), "async");
    ASSERT_EQ(f->decorator_list.size(), 2u);
    EXPECT_EQ(source.substr(f->decorator_list[0]->start, f->decorator_list[0]->end - f->decorator_list[0]->start),
              "dec");
    EXPECT_EQ(source.substr(f->decorator_list[1]->start, f->decorator_list[1]->end - f->decorator_list[1]->start),
              "other.deco(1)");
    auto* c = file.body[1]->as<ast::ClassDef>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(source.substr(c->start, 5), "class");
    auto index = ast::build_line_index(source);
    EXPECT_EQ(ast::offset_to_line(index, f->start), 3u);
    EXPECT_EQ(ast::offset_to_line(index, c->start), 5u);
}

// A Constant keeps its source text, so a 30-digit integer too large for any machine integer
// survives intact. The sum nests to the left as ((big + 1.5) + 2j). The f-string and the adjacent
// plain string join into one JoinedStr with two parts. A dotted import written with spaces is
// stored as "a.b".
TEST(Parser, KeepsLiteralsAndNames) {
    auto file = parse_ok("x = 123456789012345678901234567890 + 1.5 + 2j\ny = f'{a!r}' 'b'\nimport a . b as c\n");
    auto* assign = file.body[0]->as<ast::Assign>();
    auto* sum = assign->value->as<ast::BinOp>();
    auto* left = sum->left->as<ast::BinOp>();
    EXPECT_EQ(left->left->as<ast::Constant>()->text, "123456789012345678901234567890");
    EXPECT_EQ(left->left->as<ast::Constant>()->value_kind, ast::ConstantKind::Int);
    EXPECT_EQ(left->right->as<ast::Constant>()->value_kind, ast::ConstantKind::Float);
    EXPECT_EQ(sum->right->as<ast::Constant>()->value_kind, ast::ConstantKind::Complex);
    auto* joined = file.body[1]->as<ast::Assign>()->value->as<ast::JoinedStr>();
    ASSERT_NE(joined, nullptr);
    ASSERT_EQ(joined->values.size(), 2u);
    EXPECT_EQ(joined->values[0]->as<ast::FormattedValue>()->conversion, 'r');
    auto* import = file.body[2]->as<ast::Import>();
    EXPECT_EQ(import->names[0].name, "a.b");
    EXPECT_EQ(import->names[0].asname, "c");
}

// parse_file reads raw bytes. It accepts a UTF-8 byte order mark but no other encoding, even when
// a coding declaration asks for one. It rejects invalid UTF-8, encoded surrogates, null bytes,
// syntax errors, unterminated strings and inconsistent dedents.
TEST(ParseFile, RejectsWhatIsNotAValidModule) {
    struct Case {
        const char* what;
        std::string bytes;
        bool parses;
    };
    // The null-byte case is built with an explicit length of 13, because a plain C string would
    // end at the embedded "\0".
    const Case cases[] = {
        {"valid", "def test_a():\n    assert 1\n", true},
        {"byte order mark", "\xEF\xBB\xBFx = 1\n", true},
        {"latin-1 with a coding declaration", "# -*- coding: latin-1 -*-\nx = '\xE9'\n", false},
        {"truncated UTF-8 sequence", "x = '\xC3'\n", false},
        {"UTF-8 encoded surrogate", "x = '\xED\xA0\x80'\n", false},
        {"null byte", std::string("x = 1\n\0y = 2\n", 13), false},
        {"syntax error", "def f(:\n", false},
        {"unterminated string", "x = 'abc\n", false},
        {"bad indentation", "if x:\n    a\n  b\n", false},
    };
    // Every case rewrites the same case.py inside one temporary directory.
    velmora::TempDir dir;
    for (const Case& c : cases) {
        EXPECT_EQ(ast::parse_file(dir.write("case.py", c.bytes)).has_value(), c.parses) << c.what;
    }
    // A missing path and a directory both give an empty result rather than a thrown error.
    EXPECT_FALSE(ast::parse_file("/nonexistent/velmora/file.py").has_value());
    EXPECT_FALSE(ast::parse_file(std::filesystem::temp_directory_path()).has_value());
    // An empty file is a valid module with no statements.
    auto parsed = ast::parse_file(dir.write("empty.py", ""));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->body.empty());
}

TEST(ParseFile, HostileNestingFailsCleanly) {
    // Each source nests far deeper than CPython accepts; the parse must fail as a syntax error,
    // never by exhausting the stack.
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += s;
        return out;
    };
    // Each source drives a different recursive or repeating grammar rule past any sane depth. They
    // cover brackets, unary operators, not, lambda, conditional expressions, power, attribute
    // chains, call chains, binary chains, nested f-strings, await and starred expressions.
    const std::string sources[] = {
        "x = " + repeat("(", 10000) + "1" + repeat(")", 10000) + "\n",
        "x = " + repeat("[", 10000) + repeat("]", 10000) + "\n",
        "x = " + repeat("-", 100000) + "1\n",
        "x = " + repeat("not ", 100000) + "1\n",
        "x = " + repeat("lambda: ", 50000) + "1\n",
        "x = " + repeat("1 if 1 else ", 50000) + "1\n",
        "x = " + repeat("2 ** ", 50000) + "1\n",
        "x = a" + repeat(".b", 200000) + "\n",
        "x = f" + repeat("()", 200000) + "\n",
        "x = 1" + repeat(" + 1", 200000) + "\n",
        "x = " + repeat("f'{", 1000) + "1" + repeat("}'", 1000) + "\n",
        "x = " + repeat("await ", 100000) + "1\n",
        "x = " + repeat("*", 100000) + "a\n",
    };
    for (const std::string& source : sources) {
        auto parsed = ast::parse_module(source);
        EXPECT_FALSE(parsed.has_value()) << source.substr(0, 40);
    }
    // Just within the limits, CPython accepts these; so must we.
    EXPECT_TRUE(ast::parse_module("x = " + repeat("(", 200) + "1" + repeat(")", 200) + "\n").has_value());
    // These accepted sizes bound the nesting limits from below: 5000 unary minus signs and a
    // 9000-term sum must still parse.
    EXPECT_TRUE(ast::parse_module("x = " + repeat("-", 5000) + "1\n").has_value());
    EXPECT_TRUE(ast::parse_module("x = 1" + repeat(" + 1", 9000) + "\n").has_value());
}

TEST(ParseFile, TenMegabyteFiles) {
    // A large valid file parses, and a large invalid one fails, each in well under a second on
    // any machine this runs on (no assertion on time: a hang would time the test out).
    std::string valid;
    while (valid.size() < 10 * 1024 * 1024) valid += "def test_x(a, b=1):\n    assert f(a, [b, 2, 3]) == {'k': b}\n";
    velmora::TempDir dir;
    auto parsed = ast::parse_file(dir.write("large.py", valid));
    ASSERT_TRUE(parsed.has_value());
    // Each repetition appends one two-line function, so a file of 10 MiB holds well over 100000
    // top-level statements.
    EXPECT_GT(parsed->body.size(), 100000u);

    // A single 10 MiB line of nested tuples checks that long lines do not slow the tokenizer.
    std::string one_line = "x = [";
    while (one_line.size() < 10 * 1024 * 1024) one_line += "(1, 'a', b.c), ";
    one_line += "]\n";
    EXPECT_TRUE(ast::parse_module(one_line).has_value());

    // The triple-quoted string is never closed, so the tokenizer must scan all 10 MiB before it
    // fails.
    std::string unterminated = "x = '''" + std::string(10 * 1024 * 1024, 'a') + "\n";
    EXPECT_FALSE(ast::parse_module(unterminated).has_value());

    // Ten million open parentheses must fail on the nesting limit, not on stack depth.
    std::string garbage(10 * 1024 * 1024, '(');
    EXPECT_FALSE(ast::parse_module(garbage).has_value());
}

TEST(StringValue, DecodesLiterals) {
    struct Case {
        const char* source;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"'abc'", "abc"},
        {"\"a\\tb\\n\"", "a\tb\n"},
        {"r'a\\tb'", "a\\tb"},
        {"'a' \"b\" '''c'''", "abc"},
        {"('a'  # comment\n 'b')", "ab"},
        {"'\\x41\\u00e9\\U0001F600\\101'",
         "A\xC3\xA9\xF0\x9F\x98\x80"
         "A"},
        {"b'\\x41\\xff\\u00e9'", std::string("A\xFF\\u00e9")},
        {"'\\q'", "\\q"},
        {"'''a\r\nb'''", "a\nb"},
        {"'a\\\nb'", "ab"},
        {"'\\N{BULLET}'", std::nullopt},
        {"Rb'\\x41'", "\\x41"},
        {"u'x'", "x"},
    };
    for (const Case& c : cases) {
        auto file = parse_ok(std::string(c.source) + "\n");
        auto* constant = first_expression(file)->as<ast::Constant>();
        ASSERT_NE(constant, nullptr) << c.source;
        EXPECT_EQ(ast::string_value(*constant), c.value) << c.source;
    }
    // The literal text inside an f-string is a Constant piece of the JoinedStr, and string_value
    // gives nullopt for it.
    auto fstring = parse_ok("f'a{b}c'\n");
    auto* joined = first_expression(fstring)->as<ast::JoinedStr>();
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(ast::string_value(*joined->values[0]->as<ast::Constant>()), std::nullopt);
}

TEST(ParseFile, ParsesOnSeveralThreadsAtOnce) {
    // Each thread keeps its own token and list buffers; trees must not share anything.
    const std::string sources[] = {
        "def test_a(x: Fixture[int]):\n    assert x == 1\n",
        "class TestB:\n    @velmora.mark.slow\n    def test_b(self): pass\n",
        "x = [i for i in range(10) if i % 2]\nf'{x!r:>{10}}'\n",
        "match p:\n    case Point(x=0, y=0): pass\n    case _: pass\n",
    };
    // Failures are counted in an atomic and checked once after every thread has joined, instead of
    // being asserted inside the threads.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                // Offsetting by the thread number makes different threads parse different sources
                // in the same round.
                const std::string& source = sources[(t + i) % 4];
                auto parsed = ast::parse_module(source);
                // A parse fails the check when its body is empty or when the tree's source()
                // differs from the text handed in.
                if (!parsed || parsed->body.empty() || parsed->source() != source) failures++;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}
