#include "assert_rewriter/rewriter.h"

namespace velmora::assert_rewriter {

py::Result<py::Ref> rewrite_asserts(PyObject*, PyObject*) {
    return std::unexpected(py::make_error("NotImplementedError", "rewrite_asserts"));
}

} // namespace velmora::assert_rewriter
