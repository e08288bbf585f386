// The token table against CPython's own lists of keywords and exact tokens, and the lexer's
// keyword and operator lookups, which are built from the table, against the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "bridge/read.h"
#include "discovery/python_ast/token_kinds.h"
#include "discovery/python_ast/tokenizer.h"
#include "tests/cpp/py_eval.h"

namespace ast = velmora::discovery::python_ast;
namespace py = velmora::bridge::py;

namespace {

std::vector<std::string> python_strings(const char* code) {
    py::Ref list = velmora::py_eval(code);
    if (!list) return {};
    auto strings = py::read_str_list(list.get(), "result");
    if (!strings) {
        ADD_FAILURE() << strings.error().display();
        return {};
    }
    std::sort(strings->begin(), strings->end());
    return *strings;
}

std::vector<std::string> table_spellings(bool keywords) {
    std::vector<std::string> out;
    for (const ast::TokFacts& row : ast::kTokFacts) {
        if (!row.spelling.empty() && row.keyword == keywords) out.emplace_back(row.spelling);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(TokenKinds, KeywordsAreCPythonsHardKeywords) {
    EXPECT_EQ(table_spellings(true), python_strings("import keyword\nresult = keyword.kwlist"));
}

TEST(TokenKinds, OperatorsAreCPythonsExactTokens) {
    // "<>" is lexed (CPython's lexer knows it, for barry_as_FLUFL) but is no exact token type.
    EXPECT_EQ(table_spellings(false), python_strings("import token\nresult = list(token.EXACT_TOKEN_TYPES) + ['<>']"));
}

TEST(TokenKinds, EverySpellingLexesAsItsKind) {
    for (const ast::TokFacts& row : ast::kTokFacts) {
        if (row.spelling.empty()) continue;
        // Brackets come in pairs, and a lone "!" is only an operator inside an f-string: those
        // are lexed in a context, and the token at `index` is the one to check.
        std::string source(row.spelling);
        size_t index = 0;
        if (source == "(" || source == ")") source = "()", index = row.spelling == ")";
        if (source == "[" || source == "]") source = "[]", index = row.spelling == "]";
        if (source == "{" || source == "}") source = "{}", index = row.spelling == "}";
        if (source == "!") source = "f'{x!r}'", index = 3;
        ast::TokenizeResult lexed = ast::tokenize(source);
        ASSERT_TRUE(lexed.ok) << source << ": " << lexed.error.message;
        ASSERT_GT(lexed.tokens.size(), index + 1) << source;
        EXPECT_EQ(lexed.tokens[index].kind, row.kind) << "'" << row.spelling << "'";
        EXPECT_EQ(lexed.tokens[index].end - lexed.tokens[index].start, row.spelling.size())
            << "'" << row.spelling << "'";
    }
}

TEST(TokenKinds, KeywordLookupLeavesOtherNamesAlone) {
    for (std::string name : {"match", "case", "type", "_", "Truth", "nonlocals", "i", "iff", "awaits", "FALSE"}) {
        ast::TokenizeResult lexed = ast::tokenize(name);
        ASSERT_TRUE(lexed.ok) << name;
        EXPECT_EQ(lexed.tokens[0].kind, ast::Tok::Name) << name;
    }
}
