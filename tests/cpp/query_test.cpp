/*
 * Tests the filter language from text to result: lexing into tokens with byte spans, parsing into
 * a left-grouped tree, checking predicates against the resource, evaluating on a `QueryEntry`, and
 * rendering diagnostics with labels and help. `run` and `error_of` wrap `compile_query` so a case
 * table can give either a boolean or an error message per expression. Limit tests run on a thread
 * with a small stack to show that deep nesting stops at a depth bound and long operator chains
 * need no recursion. The last group feeds pytest-style -k and -m text through the translators in
 * habit_options and checks which of three fixed tests each selects.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <random>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "query/habit_options.h"
#include "query/language.h"

namespace velmora::query {
namespace {

// Lex, parse and validate `text` for `resource`; the first error's plain message, or the result of
// evaluating the expression on `entry`.
std::variant<bool, std::string> run(std::string_view text, const QueryEntry& entry,
                                    config::ResourceKind resource = config::ResourceKind::Tests) {
    // compile_query does all three stages in turn, so whichever stage fails first supplies the
    // message.
    auto expr = compile_query(text, resource);
    if (!expr) return expr.error().message();
    return eval(*expr, entry);
}

// When compilation unexpectedly succeeds, the EXPECT records a failure and an EmptyExpression
// error is returned in its place. Callers can then keep going without reading error() from a
// value.
DslError error_of(std::string_view text, config::ResourceKind resource = config::ResourceKind::Tests) {
    auto expr = compile_query(text, resource);
    EXPECT_FALSE(expr.has_value()) << text;
    return expr ? DslError{dsl_error::EmptyExpression{}} : expr.error();
}

// Wraps an expected message so a case's expectation is clearly either a bool result or an error
// text.
struct Fails {
    std::string message;
};

// Resource defaults to tests, so most rows name only the expression, the entry and the
// expectation.
struct Case {
    std::string_view expression;
    QueryEntry entry;
    std::variant<bool, Fails> expected;
    config::ResourceKind resource = config::ResourceKind::Tests;
};

// A test entry with a single mark and a non-async flag, used by most rows.
const QueryEntry kLogin{
    {"name", "tests/test_auth.py::test_login"}, {"source", "tests/test_auth.py"}, {"mark", "slow"}, {"async", "false"}};

TEST(QueryLanguage, ExpressionTable) {
    // Rules shown by the table. An operator with nothing after it reports an empty expression.
    // Lexing errors beat parse errors, which beat validation errors, and within validation the
    // leftmost problem wins. "&" and "|" share one level and group left, so "mark(slow) | mark(db)
    // & async()" is (true | false) & false = false. A bare value matches as a substring, "="
    // matches whole text, and /…/ is a regex. List fields are split at "," and trimmed, including
    // non-ASCII spaces. Only "false" and "" are false, so "False" is true.
    const std::vector<Case> cases = {
        // Emptiness.
        {"", kLogin, Fails{"empty expression"}},
        {" \t\r\n\f ", kLogin, Fails{"empty expression"}},
        {"name() &", kLogin, Fails{"empty expression"}},
        {"name(x) | !", kLogin, Fails{"empty expression"}},
        // Predicate syntax.
        {"name", kLogin, Fails{"expected '(' after predicate name 'name'"}},
        {"name & mark(slow)", kLogin, Fails{"expected '(' after predicate name 'name'"}},
        {"name(foo", kLogin, Fails{"parse error: expected RParen, got end of input"}},
        {"name(", kLogin, Fails{"parse error: expected RParen, got end of input"}},
        {"name(foo bar)", kLogin, Fails{"parse error: expected RParen, got Ident(\"bar\")"}},
        {"name(=)", kLogin, Fails{"parse error: expected string after '=', got RParen"}},
        {"name(=", kLogin, Fails{"parse error: expected string after '=', got end of input"}},
        {"name(~)", kLogin, Fails{"parse error: expected string after '~', got RParen"}},
        {"name(~/x/)", kLogin, Fails{"parse error: expected string after '~', got Regex(\"x\")"}},
        {"name(!x)", kLogin, Fails{"parse error: unexpected token in predicate argument: Bang"}},
        {"name(())", kLogin, Fails{"parse error: unexpected token in predicate argument: LParen"}},
        // Parentheses and stray tokens.
        {"(name(foo)", kLogin, Fails{"unmatched ')'"}},
        {"(name(foo) mark(x))", kLogin, Fails{"unmatched ')'"}},
        {"name(foo))", kLogin, Fails{"parse error: unexpected token RParen"}},
        {")", kLogin, Fails{"unmatched ')'"}},
        {"name(x) & )", kLogin, Fails{"unmatched ')'"}},
        {"name(x) mark(y)", kLogin, Fails{"parse error: unexpected token Ident(\"mark\")"}},
        {"name(x) \"y\"", kLogin, Fails{"parse error: unexpected token Str(\"y\")"}},
        {"& name(x)", kLogin, Fails{"parse error: unexpected token Amp"}},
        {"=foo", kLogin, Fails{"parse error: unexpected token Eq"}},
        {"/x/", kLogin, Fails{"parse error: unexpected token Regex(\"x\")"}},
        // Characters that must be quoted, and literals left open.
        {"name(test_a[1])", kLogin, Fails{"parse error: unexpected character '['"}},
        {"name(a*)", kLogin, Fails{"parse error: unexpected character '*'"}},
        {"name(a,b)", kLogin, Fails{"parse error: unexpected character ','"}},
        {"name(x)\u00a0", kLogin, Fails{"parse error: unexpected character '\u00a0'"}},
        {"name(\"foo", kLogin, Fails{"unterminated string literal"}},
        {"name('foo\")", kLogin, Fails{"unterminated string literal"}},
        {"name(/foo)", kLogin, Fails{"unterminated regex literal"}},
        // No escapes in regexes: the backslash does not protect the slash, the last "/" opens a
        // regex that never closes.
        {"source(/tests\\/unit/)", kLogin, Fails{"unterminated regex literal"}},
        // Lexing errors come before parse errors, parse errors before validation errors.
        {"fixture(x) & name(\"", kLogin, Fails{"unterminated string literal"}},
        {"fixture(x) & name(", kLogin, Fails{"parse error: expected RParen, got end of input"}},
        // Validation: the leftmost problem wins.
        {"fixture(x)", kLogin, Fails{"predicate 'fixture' is not valid for resource 'tests'"}},
        {"Name(x)", kLogin, Fails{"predicate 'Name' is not valid for resource 'tests'"}},
        {"name(x) | !shared()", kLogin, Fails{"predicate 'shared' is not valid for resource 'tests'"}},
        {"fixture(x) & name(/[/)", kLogin, Fails{"predicate 'fixture' is not valid for resource 'tests'"}},
        {"name(/[/) & fixture(x)", kLogin, Fails{"invalid regex pattern '[': missing ]: ["}},
        {"name(/(?=x)/)", kLogin, Fails{"invalid regex pattern '(?=x)': invalid perl operator: (?="}},
        {"name(/(a)\\1/)", kLogin, Fails{"invalid regex pattern '(a)\\1': invalid escape sequence: \\1"}},
        {"mark(x)", {}, Fails{"predicate 'mark' is not valid for resource 'fixtures'"}, config::ResourceKind::Fixtures},
        {"source(x)", {}, Fails{"predicate 'source' is not valid for resource 'marks'"}, config::ResourceKind::Marks},
        {"shared() & autouse() & async()",
         {{"shared", "true"}, {"autouse", "1"}, {"async", "yes"}},
         true,
         config::ResourceKind::Fixtures},
        {"used_in(test_db)", {{"used_in", "tests/test_a.py,tests/test_db.py"}}, true, config::ResourceKind::Marks},
        {"protocol(=reporter)", {{"protocol", "fixtures,reporter"}}, true, config::ResourceKind::Plugins},
        {"source(conftest)", {{"source", "tests/conftest.py"}}, true, config::ResourceKind::Helpers},
        // "&" and "|" share one precedence level and group to the left.
        {"mark(slow) | mark(db) & async()", {{"mark", "slow"}, {"async", "false"}}, false},
        {"mark(slow) | (mark(db) & async())", {{"mark", "slow"}, {"async", "false"}}, true},
        {"async() & mark(db) | mark(slow)", {{"mark", "slow"}, {"async", "false"}}, true},
        {"mark(slow) or mark(db) and async()", {{"mark", "slow"}, {"async", "false"}}, false},
        {"!mark(slow) & mark(slow)", kLogin, false},
        {"!(mark(slow) & mark(db))", kLogin, true},
        {"not not name(login)", kLogin, true},
        {"!!!name(login)", kLogin, false},
        // Keywords are values inside a predicate's parentheses and after "=" or "~".
        {"name(not)", {{"name", "m.py::test_not_found"}}, true},
        {"name(not)", {{"name", "m.py::test_x"}}, false},
        {"name(=and)", {{"name", "and"}}, true},
        {"name( or )", {{"name", "m.py::test_or"}}, true},
        {"not name(x)", {{"name", "m.py::test_y"}}, true},
        {"name(x) and not name(y)", {{"name", "t::test_x"}}, true},
        // Matchers.
        {"name(login)", kLogin, true},
        {"name(\"login\")", kLogin, true},
        {"name(~login)", kLogin, true},
        {"name(=login)", kLogin, false},
        {"name(=tests/test_auth.py::test_login)", kLogin, Fails{"unterminated regex literal"}},  // "/" opens a regex
        {"name(='tests/test_auth.py::test_login')", kLogin, true},
        {"name(LOGIN)", kLogin, false},
        {"name('')", kLogin, true},
        {"name(/test_log+in$/)", kLogin, true},
        {"name(/^test_login/)", kLogin, false},
        {"name(/(?i)LOGIN/)", kLogin, true},
        {"source(\"tests/\")", kLogin, true},
        {"name('test_a[1]')", {{"name", "m.py::test_a[1]"}}, true},
        {"name('it\"s')", {{"name", "it\"s"}}, true},
        {"name(\"it's\")", {{"name", "it's"}}, true},
        {"name(tëst)", {{"name", "m.py::tëst_ünïcode"}}, true},
        {"name(テスト)", {{"name", "m.py::test_テスト"}}, true},
        {"name(/^.$/)", {{"name", "é"}}, true},  // one character, two bytes
        // List fields: split at ",", each element trimmed.
        {"mark(=slow)", {{"mark", "db, slow"}}, true},
        {"mark(=slow)", {{"mark", "slower"}}, false},
        {"mark(slow)", {{"mark", "slower"}}, true},
        {"mark(=slow)", {{"mark", "\u00a0slow\u2003,db"}}, true},
        {"mark(/^slow$/)", {{"mark", "db , slow "}}, true},
        {"mark(=slow)", {{"mark", "sl ow"}}, false},
        {"mark(',')", {{"mark", "a,b"}}, false},
        {"mark('b,c')", {{"mark", "a,b,c"}}, false},
        {"mark(' slow')", {{"mark", "db, slow"}}, false},  // the space went with the trimming
        {"mark('db ')", {{"mark", "db , slow"}}, false},
        {"mark('b c')", {{"mark", "a, b c ,d"}}, true},
        // Truthiness.
        {"async()", {{"async", "false"}}, false},
        {"async()", {{"async", "true"}}, true},
        {"async()", {{"async", "False"}}, true},
        {"mark()", {{"mark", ""}}, false},
        // A missing field makes the predicate false, and its negation true.
        {"mark(x)", {{"name", "x"}}, false},
        {"mark()", {{"name", "x"}}, false},
        {"!mark(x)", {{"name", "x"}}, true},
        {"mark(/x/)", {{"name", "x"}}, false},
    };
    // For each row, run the whole pipeline and compare against either the error message or the
    // boolean.
    for (const Case& c : cases) {
        auto got = run(c.expression, c.entry, c.resource);
        // An expected failure must produce a message; if the expression compiled instead, the
        // ASSERT stops before std::get could throw.
        if (const auto* fails = std::get_if<Fails>(&c.expected)) {
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.expression;
            EXPECT_EQ(std::get<std::string>(got), fails->message) << c.expression;
        } else {
            // When a bool was expected but an error came back, the message shows that error.
            ASSERT_TRUE(std::holds_alternative<bool>(got))
                << c.expression << ": unexpected error " << std::get<std::string>(got);
            EXPECT_EQ(std::get<bool>(got), std::get<bool>(c.expected)) << c.expression;
        }
    }
}

// When a name repeats in the initializer, the later value wins ("u"). set replaces an existing
// value. Iteration is in name order whatever the insertion order. get returns nullptr for an
// absent name, including the empty name.
TEST(QueryEntry, FieldsStaySortedAndUniqueByName) {
    QueryEntry entry{{"source", "a.py"}, {"name", "t"}, {"async", "false"}, {"name", "u"}};
    entry.set("mark", "slow");
    entry.set("async", "true");
    std::vector<std::string> shown;
    for (const auto& [name, value] : entry) shown.push_back(name + "=" + value);
    EXPECT_EQ(shown, (std::vector<std::string>{"async=true", "mark=slow", "name=u", "source=a.py"}));
    EXPECT_EQ(*entry.get("mark"), "slow");
    EXPECT_EQ(entry.get("marks"), nullptr);
    EXPECT_EQ(entry.get(""), nullptr);
}

// Inside a predicate's parentheses a bare word becomes Str. and/or/not become keyword tokens,
// distinct from the symbols &, | and !. A quoted string's text has its quotes removed.
TEST(QueryLexer, TokensWithKindsTextsAndSpans) {
    auto tokens = lex("name(foo) & !mark(=slow)|not source('a b') or name(/x+/) and ~");
    ASSERT_TRUE(tokens.has_value());
    std::vector<std::string> forms;
    for (const Token& t : *tokens) forms.push_back(debug_form(t));
    EXPECT_EQ(forms,
              (std::vector<std::string>{"Ident(\"name\")",
                                        "LParen",
                                        "Str(\"foo\")",
                                        "RParen",
                                        "Amp",
                                        "Bang",
                                        "Ident(\"mark\")",
                                        "LParen",
                                        "Eq",
                                        "Str(\"slow\")",
                                        "RParen",
                                        "Pipe",
                                        "Not",
                                        "Ident(\"source\")",
                                        "LParen",
                                        "Str(\"a b\")",
                                        "RParen",
                                        "Or",
                                        "Ident(\"name\")",
                                        "LParen",
                                        "Regex(\"x+\")",
                                        "RParen",
                                        "And",
                                        "Tilde"}));
    // Spans are byte offset and length: "foo" starts at byte 5 and has 3 bytes.
    EXPECT_EQ((*tokens)[2].span, (Span{5, 3}));
    // 'a b' starts at byte 36, and its span of 5 includes both quotes.
    EXPECT_EQ((*tokens)[15].span, (Span{36, 5}));  // 'a b' with its quotes
}

// A word is a value only right after a predicate's "(", "=" or "~". That is why "not" inside name
// ( … ) is Str, but after a grouping "(" it is the keyword.
TEST(QueryLexer, WordsAreValuesOnlyRightAfterTheirOpener) {
    auto kinds = [](std::string_view text) {
        std::vector<TokenKind> out;
        auto tokens = lex(text);
        for (const Token& t : tokens.value()) out.push_back(t.kind);
        return out;
    };
    using K = TokenKind;
    // "(" directly after a predicate name opens a value; a grouping "(" does not.
    EXPECT_EQ(kinds("name ( not )"), (std::vector{K::Ident, K::LParen, K::Str, K::RParen}));
    EXPECT_EQ(kinds("( not"), (std::vector{K::LParen, K::Not}));
    EXPECT_EQ(kinds("= and ~ or"), (std::vector{K::Eq, K::Str, K::Tilde, K::Str}));
    // Only lowercase spellings are keywords.
    EXPECT_EQ(kinds("AND Or not"), (std::vector{K::Ident, K::Ident, K::Not}));
    // Hyphen, dot, colon, underscore and digits all stay inside one identifier.
    EXPECT_EQ(kinds("a-b.c:d_e9"), (std::vector{K::Ident}));
}

TEST(QueryLexer, DebugFormEscapesQuotesAndControlCharacters) {
    EXPECT_EQ(debug_form(Token{TokenKind::Str, "a\"b\\c\n\t\x01", {}}), "Str(\"a\\\"b\\\\c\\n\\t\\u{1}\")");
    EXPECT_EQ(debug_form(Token{TokenKind::Str, "it's ü", {}}), "Str(\"it's ü\")");
    EXPECT_EQ(debug_form(Token{TokenKind::Regex, "", {}}), "Regex(\"\")");
    EXPECT_EQ(debug_form(nullptr), "end of input");
    auto tokens = lex("name(x) 'tab\there'");
    ASSERT_TRUE(tokens.has_value());
    auto expr = parse(*tokens);
    ASSERT_FALSE(expr.has_value());
    EXPECT_EQ(expr.error().message(), "parse error: unexpected token Str(\"tab\\there\")");
}

// An unterminated literal's label spans from its opening quote or slash to the end of the text.
// The quote in "name(x) | name(\"foo bar" is at byte 15, and 8 bytes remain.
TEST(QueryLexer, UnterminatedLiteralsSpanToTheEndWithLabelAndHelp) {
    DslError string = error_of("name(x) | name(\"foo bar");
    ASSERT_TRUE(std::holds_alternative<dsl_error::UnterminatedString>(string.kind));
    EXPECT_EQ(string.label()->span, (Span{15, 8}));
    EXPECT_EQ(string.label()->text, "string starts here");
    EXPECT_EQ(string.help(), "close the string with a matching quote character");

    // "ï" takes bytes 2 and 3, so the "/" is at byte 7 and "/ab" is 3 bytes long.
    DslError regex = error_of("naïve(/ab");  // the ï takes two bytes
    ASSERT_TRUE(std::holds_alternative<dsl_error::UnterminatedRegex>(regex.kind));
    EXPECT_EQ(regex.label()->span, (Span{7, 3}));
    EXPECT_EQ(regex.label()->text, "regex starts here");
    EXPECT_EQ(regex.help(), "close the regex with a matching '/'");
}

// A stray byte that is not valid UTF-8 is shown as the replacement character U+FFFD, so the
// message stays printable. Inside quotes, the raw byte is kept as the string's text.
TEST(QueryLexer, BytesThatAreNotUtf8AreRejectedReadably) {
    EXPECT_EQ(error_of("name(x) \xff").message(), "parse error: unexpected character '\uFFFD'");
    // Inside quotes any bytes are text.
    auto tokens = lex("name('\xff')");
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ((*tokens)[2].text, "\xff");
}

// A missing "(" gets help but no label. An unknown predicate gets the list of valid predicates for
// the resource it was checked against. Empty expressions, parse errors, unmatched parentheses and
// regex errors get neither help nor label.
TEST(QueryErrors, HelpLines) {
    DslError missing = error_of("name");
    EXPECT_EQ(missing.help(), "predicates require parentheses: name() or name(value)");
    EXPECT_FALSE(missing.label().has_value());

    EXPECT_EQ(error_of("fixture(x)").help(), "valid predicates: name, source, mark, async");
    // Each resource lists its own predicates.
    EXPECT_EQ(error_of("mark(x)", config::ResourceKind::Fixtures).help(),
              "valid predicates: name, source, shared, autouse, async");
    EXPECT_EQ(error_of("x()", config::ResourceKind::Marks).help(), "valid predicates: name, used_in");
    EXPECT_EQ(error_of("x()", config::ResourceKind::Helpers).help(), "valid predicates: name, source");
    EXPECT_EQ(error_of("x()", config::ResourceKind::Plugins).help(), "valid predicates: name, protocol");

    for (std::string_view text : {"", "name(x", "(name(x)", "name(/[/)"}) {
        DslError e = error_of(text);
        EXPECT_FALSE(e.help().has_value()) << text;
        EXPECT_FALSE(e.label().has_value()) << text;
    }
}

// "a(1) | b(=2) & !c(/3/)" groups left into And(Or(a, b), Not(c)). A bare value gives Contains,
// "=" gives Equals and /…/ gives Regex, and the argument is stored without "=" or the slashes.
TEST(QueryParser, TreeGroupsToTheLeft) {
    auto expr = parse_expression("a(1) | b(=2) & !c(/3/)");
    ASSERT_TRUE(expr.has_value());
    const auto& top = std::get<expr::And>(expr->node);
    const auto& inner = std::get<expr::Or>(top.left->node);
    EXPECT_EQ(std::get<expr::Predicate>(inner.left->node).matcher, Matcher::Contains);
    const auto& b = std::get<expr::Predicate>(inner.right->node);
    EXPECT_EQ(b.name, "b");
    EXPECT_EQ(b.matcher, Matcher::Equals);
    EXPECT_EQ(b.argument, "2");
    const auto& c = std::get<expr::Predicate>(std::get<expr::Not>(top.right->node).operand->node);
    EXPECT_EQ(c.matcher, Matcher::Regex);
    EXPECT_EQ(c.argument, "3");

    // for_each_predicate visits predicates left to right; the callback returns true on every call
    // here.
    std::vector<std::string> names;
    for_each_predicate(*expr, [&](const expr::Predicate& p) {
        names.push_back(p.name);
        return true;
    });
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

// Runs `body` on a thread with a deliberately small stack, where unbounded recursion would crash.
void on_small_stack(std::size_t stack_bytes, std::function<void()> body) {
    // The stack size must be set on the attributes before the thread is created.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes,
    // so `body` travels through the void* argument.
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    // Passing the address of the local `body` is valid because pthread_join below waits for the
    // thread before `body` goes out of scope.
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Concatenates `count` copies of `piece`; a count of zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Nesting is bounded at 200 levels, and "(" and "!" both count toward it, as the alternating "(!"
// case shows. Input that only opens parentheses also hits the bound rather than some other error.
// 200 "!" negate an even number of times, giving true, and 199 give false.
TEST(QueryLimits, DeepNestingIsAnErrorNotACrash) {
    const std::string too_deep = "parse error: expression nested too deeply (more than 200 levels of '(' and '!')";
    // The parser and the evaluator recurse once per level: a few hundred bytes each, 200 levels
    // fit easily in 1 MiB (with room for a sanitizer's larger frames).
    on_small_stack(1024 * 1024, [&] {
        EXPECT_EQ(error_of(repeat("(", 10'000) + "name(x)" + repeat(")", 10'000)).message(), too_deep);
        EXPECT_EQ(error_of(repeat("!", 10'000) + "name(x)").message(), too_deep);
        EXPECT_EQ(error_of(repeat("not ", 10'000) + "name(x)").message(), too_deep);
        EXPECT_EQ(error_of(repeat("(!", 5'000) + "name(x)" + repeat(")", 5'000)).message(), too_deep);
        EXPECT_EQ(error_of(repeat("(", 10'000)).message(), too_deep);

        // Up to the bound everything works.
        QueryEntry entry{{"name", "x"}};
        EXPECT_EQ(run(repeat("(", 200) + "name(x)" + repeat(")", 200), entry), (std::variant<bool, std::string>(true)));
        EXPECT_EQ(run(repeat("!", 200) + "name(x)", entry), (std::variant<bool, std::string>(true)));
        EXPECT_EQ(run(repeat("!", 199) + "name(x)", entry), (std::variant<bool, std::string>(false)));
        // 201 levels exceed the bound by one, so run returns the error text instead of a bool.
        EXPECT_EQ(run(repeat("(", 201) + "name(x)" + repeat(")", 201), entry),
                  (std::variant<bool, std::string>(too_deep)));
    });
}

// On a 256 KiB stack, very long chains of "|" and "&" must still compile and evaluate.
TEST(QueryLimits, LongExpressionsWorkOnASmallStack) {
    // Chains are walked with loops: no recursion however long.
    on_small_stack(256 * 1024, [] {
        // 100 kB of alternatives: a left-leaning chain over 10,000 deep.
        std::string text = "name(=first)" + repeat(" | name(=x)", 9'300) + " | name(=last)";
        ASSERT_GE(text.size(), 100'000u);
        auto expr = compile_query(text, config::ResourceKind::Tests);
        ASSERT_TRUE(expr.has_value());
        EXPECT_TRUE(eval(*expr, {{"name", "last"}}));
        EXPECT_TRUE(eval(*expr, {{"name", "first"}}));
        EXPECT_FALSE(eval(*expr, {{"name", "other"}}));

        // Mixed operators: ((a & b) | c) & d ... alternating for 100 kB.
        std::string mixed = "name(a)" + repeat(" & name(a) | mark(b)", 5'000);
        auto mixed_expr = compile_query(mixed, config::ResourceKind::Tests);
        ASSERT_TRUE(mixed_expr.has_value());
        EXPECT_TRUE(eval(*mixed_expr, {{"name", "a"}}));
        EXPECT_TRUE(eval(*mixed_expr, {{"mark", "b"}}));
        EXPECT_FALSE(eval(*mixed_expr, {{"name", "z"}}));

        // One huge word, and one huge unterminated string with its span to the end.
        std::string word = "name(" + repeat("w", 100'000) + ")";
        EXPECT_EQ(run(word, {{"name", repeat("w", 100'000)}}), (std::variant<bool, std::string>(true)));
        DslError open = error_of("name('" + repeat("s", 100'000));
        // The quote is at byte 5, and the quote plus 100,000 "s" bytes gives a span length of
        // 100,001.
        EXPECT_EQ(open.label()->span, (Span{5, 100'001}));
    });
}

// 20,000 random joins of pieces that include invalid and cut-off UTF-8. Each must either compile
// and evaluate, or render a diagnostic that contains its message. The fixed seed 12345 makes every
// run see the same inputs.
TEST(QueryLimits, RandomTokenSoupNeverCrashes) {
    // Pieces chosen to hit every lexer branch and many parser states, joined at random.
    const std::vector<std::string_view> pieces = {
        "name", "mark", "(", ")",  "!", "&",  "|",  "=",    "~",        "and", "or",  "not",  "'",   "\"",      "/",
        "x",    "[",    "ü", "テ", " ", "\n", "\t", "\xff", "\xe3\x81", ",",   "/[/", "/a+/", "'q'", "async()", "()"};
    const QueryEntry entry{{"name", "x, ü"}, {"mark", "x"}, {"async", "true"}};
    std::mt19937 random(12345);
    for (int round = 0; round < 20'000; ++round) {
        std::string text;
        // Gives 0 to 11 pieces, so the empty expression is among the inputs.
        std::size_t count = random() % 12;
        for (std::size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
        auto expr = compile_query(text, config::ResourceKind::Tests);
        if (expr) {
            eval(*expr, entry);
        } else {
            // Even rounds render with colour and odd rounds without, so both paths are exercised.
            std::string shown = render_diagnostic(text, expr.error(), round % 2 == 0);
            ASSERT_NE(shown.find(expr.error().message()), std::string::npos) << text;
        }
    }
}

// Removes terminal escape sequences.
std::string strip_styles(const std::string& text) {
    // Matches ESC "[" followed by digits and semicolons and ending in "m", which is the form of
    // terminal colour codes.
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

// Under the span, the underline has one "─" per column with "┬" at index length/2. The four-column
// span "\"foo" puts it at index 2, and the label hangs from it.
TEST(QueryDiagnostic, UnterminatedStringWithLabelAndHelp) {
    std::string text = "mark(slow) & name(\"foo";
    EXPECT_EQ(render_diagnostic(text, error_of(text), false),
              "  × unterminated string literal\n"
              "   ╭────\n"
              " 1 │ mark(slow) & name(\"foo\n"
              "   ·                   ──┬─\n"
              "   ·                     ╰── string starts here\n"
              "   ╰────\n"
              "  help: close the string with a matching quote character\n");
}

// With no label there is no underline row, only the numbered source line and then the help.
TEST(QueryDiagnostic, ErrorWithHelpButNoLabel) {
    std::string text = "name & mark(slow)";
    EXPECT_EQ(render_diagnostic(text, error_of(text), false),
              "  × expected '(' after predicate name 'name'\n"
              "   ╭────\n"
              " 1 │ name & mark(slow)\n"
              "   ╰────\n"
              "  help: predicates require parentheses: name() or name(value)\n");
}

// Every line of the text is numbered. The "┬" and label sit under the first line of the span, and
// later lines of the span get a plain underline.
TEST(QueryDiagnostic, MultiLineExpressionsAndWideCharacters) {
    // The label goes under the first line of the span; the rest of the span is underlined too.
    std::string text = "テスト(x) |\nname(/ab\ncd";
    EXPECT_EQ(render_diagnostic(text, error_of(text), false),
              "  × unterminated regex literal\n"
              "   ╭────\n"
              " 1 │ テスト(x) |\n"
              " 2 │ name(/ab\n"
              "   ·      ─┬─\n"
              "   ·       ╰── regex starts here\n"
              " 3 │ cd\n"
              "   · ──\n"
              "   ╰────\n"
              "  help: close the regex with a matching '/'\n");
    std::string wide = "名前(\"x";
    // "名" and "前" are two columns each, so "(" is at column 4 and the underline starts at column
    // 5.
    EXPECT_EQ(render_diagnostic(wide, error_of(wide), false),
              "  × unterminated string literal\n"
              "   ╭────\n"
              " 1 │ 名前(\"x\n"
              "   ·      ─┬\n"
              "   ·       ╰── string starts here\n"
              "   ╰────\n"
              "  help: close the string with a matching quote character\n");
    // U+231A WATCH is two columns wide here as in the reporters' lines.
    std::string watch = "name(\"\u231A\")|x(\"y";
    // "name(\"" is 6 columns, ⌚ is 2, and "\")|x(" is 5, so the quote is at column 13.
    EXPECT_EQ(render_diagnostic(watch, error_of(watch), false),
              "  × unterminated string literal\n"
              "   ╭────\n"
              " 1 │ name(\"\u231A\")|x(\"y\n"
              "   ·              ─┬\n"
              "   ·               ╰── string starts here\n"
              "   ╰────\n"
              "  help: close the string with a matching quote character\n");
}

// Rendering with colour must differ from plain rendering only by escape sequences, which is why
// stripping them gives back the plain text exactly.
TEST(QueryDiagnostic, ColourOnlyAddsStyles) {
    std::string text = "name(x) | fixture(y)";
    DslError error = error_of(text);
    std::string plain = render_diagnostic(text, error, false);
    std::string coloured = render_diagnostic(text, error, true);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find('\x1b'), std::string::npos);
    EXPECT_EQ(strip_styles(coloured), plain);
}

}  // namespace
}  // namespace velmora::query

namespace velmora::query {
namespace {

// Which of a few tests -k or -m selects, through the expression they translate to.
std::vector<std::string> selected(std::expected<std::string, std::string> (*translate)(std::string_view),
                                  std::string_view text) {
    // Three fixed tests. Their shared directory contains "login", so a -k match on the directory
    // would wrongly select every test.
    const std::vector<QueryEntry> tests = {
        {{"name", "/home/me/login_project/tests/test_auth.py::test_login"}, {"mark", "slow"}, {"async", "false"}},
        {{"name", "/home/me/login_project/tests/test_auth.py::TestLogout::test_it[a/b]"},
         {"mark", ""},
         {"async", "false"}},
        {{"name", "/home/me/login_project/tests/test_db.py::test_rows[1-x]"},
         {"mark", "db,slow_io"},
         {"async", "false"}},
    };
    // Translating, compiling and evaluating must all succeed; any failure is recorded and yields
    // an empty selection.
    auto translated = translate(text);
    EXPECT_TRUE(translated.has_value()) << text;
    if (!translated) return {};
    auto expr = compile_query(*translated, config::ResourceKind::Tests);
    EXPECT_TRUE(expr.has_value()) << *translated;
    if (!expr) return {};
    std::vector<std::string> out;
    for (const QueryEntry& test : tests) {
        if (eval(*expr, test))
            out.push_back(test.get("name")->substr(std::string_view("/home/me/login_project/tests/").size()));
    }
    return out;
}

// -k matching ignores case, checks marks too ("slow" selects by mark) and ignores the directory
// part of the path. "/", "[" and "-" in keywords match literally.
TEST(HabitOptions, KeywordsMatchNamesIgnoringCaseAndMarks) {
    using V = std::vector<std::string>;
    EXPECT_EQ(selected(keyword_expression, "login"), (V{"test_auth.py::test_login"}));  // not the directory
    EXPECT_EQ(selected(keyword_expression, "LOGOUT"), (V{"test_auth.py::TestLogout::test_it[a/b]"}));
    EXPECT_EQ(selected(keyword_expression, "auth and not logout"), (V{"test_auth.py::test_login"}));
    EXPECT_EQ(selected(keyword_expression, "rows or it"),
              (V{"test_auth.py::TestLogout::test_it[a/b]", "test_db.py::test_rows[1-x]"}));
    EXPECT_EQ(selected(keyword_expression, "not (db or auth)"), (V{}));
    EXPECT_EQ(selected(keyword_expression, "slow"), (V{"test_auth.py::test_login", "test_db.py::test_rows[1-x]"}));
    EXPECT_EQ(selected(keyword_expression, "1-x"), (V{"test_db.py::test_rows[1-x]"}));
    EXPECT_EQ(selected(keyword_expression, "a/b"), (V{"test_auth.py::TestLogout::test_it[a/b]"}));
    EXPECT_EQ(selected(keyword_expression, "rows[1-x]"), (V{"test_db.py::test_rows[1-x]"}));
    // not binds tighter than and, and than or, as in Python
    EXPECT_EQ(selected(keyword_expression, "login or rows and not db"), (V{"test_auth.py::test_login"}));
}

// -m matches whole mark names, so "slow" does not select the test marked "slow_io".
TEST(HabitOptions, MarkExpressionsMatchWholeMarkNames) {
    using V = std::vector<std::string>;
    EXPECT_EQ(selected(mark_expression, "slow"), (V{"test_auth.py::test_login"}));  // slow_io is another mark
    EXPECT_EQ(selected(mark_expression, "db and slow_io"), (V{"test_db.py::test_rows[1-x]"}));
    EXPECT_EQ(selected(mark_expression, "not slow and not db"), (V{"test_auth.py::TestLogout::test_it[a/b]"}));
}

// -k errors give 1-based columns and name what was found, or "the end of the expression". A blank
// -k means no selection and no error. -m errors are prefixed with the option and its text.
TEST(HabitOptions, ErrorsNameTheColumn) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    for (const Case& c :
         {Case{"", "expected a name, 'not' or '(' at column 1, got the end of the expression"},
          Case{"a and", "expected a name, 'not' or '(' at column 6, got the end of the expression"},
          Case{"a b", "unexpected 'b' at column 3"},
          Case{"(a or b", "expected ')' to close the '(' of column 1 at column 8, got the end of the expression"},
          Case{"a)", "unexpected ')' at column 2"}, Case{"a | b", "unexpected character '|' at column 3"},
          Case{"and", "expected a name, 'not' or '(' at column 1, got 'and'"}}) {
        // Every case is an invalid expression, so error() is taken directly.
        EXPECT_EQ(keyword_expression(c.text).error(), c.error) << c.text;
    }
    config::FilteringArgs filtering;
    filtering.keyword = "  ";  // blank: no selection, as other runners take it
    EXPECT_EQ(habit_option_error(filtering), std::nullopt);
    EXPECT_EQ(combined_expression(filtering), std::nullopt);
    filtering.markexpr = "slow or";
    EXPECT_EQ(
        habit_option_error(filtering),
        "invalid -m expression \"slow or\": expected a name, 'not' or '(' at column 8, got the end of the expression");
    filtering = config::FilteringArgs{};
    filtering.expression = "async()";
    filtering.keyword = "a";
    filtering.markexpr = "b";
    // Each part is joined with "&". The -k word becomes a case-insensitive regex on the name after
    // a "::" or before one with no "/" in between, or a regex on the marks. "/" is written \x2f
    // because a regex literal cannot contain "/". The -m name becomes an exact mark(=b).
    EXPECT_EQ(combined_expression(filtering),
              "(async()) & (name(/(?i)::.*a|a[^\\x2f]*::/) | mark(/(?i)a/)) & mark(=b)");
}

}  // namespace
}  // namespace velmora::query
