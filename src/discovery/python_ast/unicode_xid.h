#pragma once

namespace velmora::discovery::python_ast {

// Whether a non-ASCII code point may start / continue a Python identifier (PEP 3131).
bool is_xid_start(char32_t c);
bool is_xid_continue(char32_t c);

}  // namespace velmora::discovery::python_ast
