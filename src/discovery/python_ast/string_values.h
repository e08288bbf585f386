#pragma once
// Values of string literals: the tree keeps literal source text; this decodes it on demand.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::discovery::python_ast {

struct Constant;

// The value of a (possibly implicitly concatenated) str or bytes literal, given the source text
// of a `Constant` of kind Str or Bytes: escapes resolved, raw literals kept as written, line
// ends inside triple-quoted literals read as "\n". Bytes come back as their byte values. Nothing
// for text that is not a plain string literal (f-string parts) or that uses \N{...} escapes,
// which need the Unicode name database.
std::optional<std::string> decode_string_literal(std::string_view text);
std::optional<std::string> string_value(const Constant& constant);

}  // namespace velmora::discovery::python_ast
