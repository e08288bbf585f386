// Runs Python source in the embedded interpreter of the test binary and hands back `result`.
#pragma once

#include <gtest/gtest.h>

#include "bridge/py.h"

namespace velmora {

inline bridge::py::Ref py_eval(const char* code) {
    bridge::py::Ref globals = bridge::py::Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    bridge::py::Ref ran = bridge::py::Ref::steal(PyRun_String(code, Py_file_input, globals.get(), globals.get()));
    if (!ran) {
        PyErr_Print();
        ADD_FAILURE() << "python code failed:\n" << code;
        return {};
    }
    return bridge::py::Ref::borrow(PyDict_GetItemString(globals.get(), "result"));
}

}  // namespace velmora
