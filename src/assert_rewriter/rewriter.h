// Rewrites a test module's assert statements into checks that keep the compared values.
#pragma once

#include "bridge/py.h"

namespace velmora::assert_rewriter {

// Parses `source` with the interpreter's own `ast` module and returns the 2-tuple
// (rewritten ast.Module, {outermost function name: [lines of asserts without a message]}).
bridge::py::Result<bridge::py::Ref> rewrite_asserts(PyObject* source, PyObject* filename);

}  // namespace velmora::assert_rewriter
