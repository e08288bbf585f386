// The extension module `_velmora`: multi-phase initialisation and the function table. Each docstring
// opens with the function's signature (`name($module, ...)\n--\n\n`), which `inspect.signature` reads and
// python/_velmora.pyi repeats with types.
#include "module/functions.h"

namespace {

// The function table ends in a null sentinel entry. METH_O passes run's single argument directly
// as `args`, and METH_NOARGS gives builtin_markers a null second argument. rewrite_asserts is
// stored through a cast to the table's PyCFunction type, and METH_KEYWORDS makes Python call it
// with args and kwargs.
PyMethodDef velmora_methods[] = {
    {"run", velmora::module::run, METH_O,
     "run($module, args, /)\n--\n\nRun the velmora command line with `args` (without the program name) and "
     "return the exit code."},
    {"rewrite_asserts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(velmora::module::rewrite_asserts)),
     METH_VARARGS | METH_KEYWORDS,
     "rewrite_asserts($module, /, source, filename)\n--\n\nParse `source` and rewrite its assert "
     "statements into checks that carry the compared values; also return, per test function, the lines "
     "of asserts without a message."},
    {"builtin_markers", velmora::module::builtin_markers, METH_NOARGS,
     "builtin_markers($module, /)\n--\n\nThe marker names the runner itself understands."},
    {nullptr, nullptr, 0, nullptr},
};

// exec_module runs when the module is executed. The interpreter slot lets the module be imported
// only in the main interpreter.
PyModuleDef_Slot velmora_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(velmora::module::exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// An m_size of 0 means the module keeps no per-module state, and no traverse, clear or free
// callbacks are given.
PyModuleDef velmora_module = {
    PyModuleDef_HEAD_INIT,
    "_velmora",
    "The native core of the velmora test runner.",
    0,
    velmora_methods,
    velmora_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// PyModuleDef_Init returns the definition itself (multi-phase initialisation), so the import
// system creates the module and then runs the slots.
PyMODINIT_FUNC PyInit__velmora(void) { return PyModuleDef_Init(&velmora_module); }
