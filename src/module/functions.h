// The three Python-visible functions of the extension module.
#pragma once

#include "bridge/py.h"

namespace velmora::module {

// run(args) -> int
PyObject* run(PyObject* self, PyObject* args);
// rewrite_asserts(source, filename) -> (ast.Module, dict)
PyObject* rewrite_asserts(PyObject* self, PyObject* args, PyObject* kwargs);
// builtin_markers() -> list
PyObject* builtin_markers(PyObject* self, PyObject* unused);

// Runs when the module is initialised: logging first, so even import-time trouble is reported.
int exec_module(PyObject* module);

}  // namespace velmora::module
