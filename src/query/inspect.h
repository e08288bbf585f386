// The detail view of one query entry (`velmora query RESOURCE --inspect ID`): a title, the
// resource's fields one per line, and, when the entry names a function of a Python file, that
// function's source, highlighted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/enums.h"
#include "discovery/source_model.h"
#include "query/entry.h"

namespace velmora::query {

// The detail text. Never fails: a source that cannot be read or parsed, or a function that
// cannot be found, leaves out the source block.
std::string format_inspect(const QueryEntry& entry, config::ResourceKind resource, bool color);

// 1-based lines [first, end) of the first function named `name` in source order, searched in
// `body` and, recursively, in classes named "Test...". The range starts at `def` (or `async`),
// without decorators, and runs up to the next statement of the same body (its first decorator
// when it has some), so comments in between belong to the function; the last statement of a
// body ends after its own last line.
std::optional<std::pair<uint32_t, uint32_t>> find_function_lines(
    const discovery::python_ast::Span<discovery::python_ast::Stmt*>& body, std::string_view name,
    const discovery::python_ast::LineIndex& index);

// The first line of the statement after position `i` of `body` (its first decorator's line when
// it is a decorated function or class), or nothing when `i` is the last.
std::optional<uint32_t> next_stmt_line(const discovery::python_ast::Span<discovery::python_ast::Stmt*>& body,
                                       std::size_t i, const discovery::python_ast::LineIndex& index);

}  // namespace velmora::query
