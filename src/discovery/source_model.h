#pragma once
// Reading Python files without importing them: parse a file into its syntax tree, map byte
// offsets to line numbers, walk nested statements, and recognise the decorator forms that carry
// test metadata (marks and parametrize).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/python_ast/ast.h"

namespace velmora::discovery::python_ast {

// The two names under which the companion package appears in decorators and mark lists.
inline constexpr std::string_view kMarkNamespace = "velmora";
inline constexpr std::string_view kMarkNamespaceAlias = "vel";
bool is_mark_namespace(std::string_view name);

// Reads `path` as UTF-8 and parses it as a module. Nothing when the file cannot be read, is not
// valid UTF-8, contains a null byte, or does not parse.
std::optional<ParsedFile> parse_file(const std::filesystem::path& path);

// Byte offsets of line starts: entry 0 is 0, and i + 1 follows every "\n" at offset i. A lone
// "\r" does not start a line.
using LineIndex = std::vector<uint32_t>;
LineIndex build_line_index(std::string_view source);

// 1-based line containing `offset` (binary search); 0 for an empty index.
uint32_t offset_to_line(const LineIndex& index, uint32_t offset);

// The statements directly nested in `statement`, in order (bodies, handler bodies, else and
// finally blocks, case bodies); nothing deeper.
std::vector<const Stmt*> compound_children(const Stmt& statement);
// The statements a body runs when it is executed, in source order: its own, and those nested in
// its `if`/`else`, `try` (every clause), `with`, loop and `match` blocks, where definitions are
// often made conditionally. Function and class bodies are not entered.
std::vector<const Stmt*> executed_statements(const Span<Stmt*>& body);
std::vector<const Stmt*> try_children(const Span<Stmt*>& body, const Span<ExceptHandler*>& handlers,
                                      const Span<Stmt*>& orelse, const Span<Stmt*>& finalbody);

// The mark name of a decorator written velmora.mark.NAME or vel.mark.NAME, called or not;
// "parametrize" is not a mark name here.
std::optional<std::string_view> extract_mark_name(const Expr& decorator);

// Whether `decorator` is a call of velmora.parametrize, vel.parametrize, velmora.mark.parametrize
// or vel.mark.parametrize.
bool is_parametrize_decorator(const Expr& decorator);

// The number of cases the parametrize decorators of a function generate (at least 1; 1 for any
// other statement). Saturates instead of overflowing.
uint64_t count_parametrize_cases(const Stmt& statement);

// Module-level function names that are neither private nor tests, deduplicated, byte-sorted.
std::vector<std::string> extract_helpers(const Span<Stmt*>& module_body);

// Distinct mark names on the decorators of the module's test functions and of the test methods
// of its Test* classes, byte-sorted.
std::vector<std::string> extract_decorator_marks(const Span<Stmt*>& module_body);

}  // namespace velmora::discovery::python_ast
