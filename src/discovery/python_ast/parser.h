#pragma once
// Recursive-descent parser for Python 3.13 modules, producing the tree of python_ast.h.
//
// The parser accepts exactly what CPython's `ast.parse` accepts (it follows the grammar of
// CPython's parser, including the checks its actions make, such as mixing bytes and str
// literals). There is no error recovery: the first syntax error ends the parse.

#include <expected>
#include <string>
#include <string_view>

#include "discovery/python_ast/ast.h"
#include "discovery/python_ast/tokenizer.h"

namespace velmora::discovery::python_ast {

// Parses `source` (UTF-8 text) as a module. The result owns a copy of the source and the arena
// holding every node. Invalid UTF-8 and null bytes are syntax errors here.
std::expected<ParsedFile, SyntaxError> parse_module(std::string source);

// Parses into an arena the caller owns; node ranges and names point into `source`, which must
// outlive the tree.
std::expected<Span<Stmt*>, SyntaxError> parse_module_into(std::string_view source, Arena& arena);

// Limits of the parser's own recursion, chosen close to CPython's so that deeply nested input
// fails as a syntax error instead of exhausting the stack.
inline constexpr int kMaxParserLevel = 6000;  // nested rule applications (CPython's MAXSTACK)
inline constexpr int kMaxTreeDepth = 9997;  // nesting of the finished tree

// 1-based line and 0-based byte column of `offset`, counting "\r\n", "\r" and "\n" as line ends
// the way CPython does (after a leading byte order mark, which is not part of line 1).
struct LineCol {
    uint32_t line;
    uint32_t col;
};
LineCol line_col(std::string_view source, uint32_t offset);

}  // namespace velmora::discovery::python_ast
