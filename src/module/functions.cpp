/*
 * Implements the Python-facing functions of the extension module. run converts its Python sequence
 * to byte strings, hands them to the dispatcher, flushes C stdio, and returns the exit status as
 * an int or raises the dispatcher's error. rewrite_asserts checks that both arguments are str and
 * passes them to the assert rewriter. builtin_markers builds a new list from a fixed table, and
 * exec_module installs logging.
 */
#include "module/functions.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "assert_rewriter/rewriter.h"
#include "module/dispatch.h"
#include "support/log.h"

namespace velmora::module {

namespace {

// The names builtin_markers returns, in this order.
constexpr std::array<const char*, 5> kBuiltinMarkers = {"skip", "xfail", "usefixtures", "timeout", "inprocess"};

// Arguments become raw bytes in the file-system encoding (surrogateescape), so a path that is not
// valid UTF-8 survives the trip to the command line parser unchanged.
bridge::py::Result<std::vector<std::string>> argument_vector(PyObject* args) {
    // A str or bytes is itself a sequence and would be split into one-character arguments, so it
    // is rejected up front.
    if (PyUnicode_Check(args) || PyBytes_Check(args)) {
        return std::unexpected(bridge::py::make_error(
            "TypeError", std::string("run() expects a sequence of str, not ") + _PyType_Name(Py_TYPE(args))));
    }
    // PySequence_Fast yields a list or tuple, or raises TypeError with the given message for a
    // non-sequence, so items can then be read by index.
    auto seq = bridge::py::checked(PySequence_Fast(args, "run() expects a sequence of str"));
    if (!seq) return std::unexpected(std::move(seq.error()));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq->get());
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq->get(), i);
        if (!PyUnicode_Check(item)) {
            return std::unexpected(bridge::py::make_error(
                "TypeError", std::string("run() argument items must be str, not ") + _PyType_Name(Py_TYPE(item))));
        }
        auto bytes = bridge::py::checked(PyUnicode_EncodeFSDefault(item));
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        // Copies by explicit size, so embedded NUL bytes are kept.
        out.emplace_back(PyBytes_AS_STRING(bytes->get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes->get())));
    }
    return out;
}

// Sets the error as the current Python exception; the nullptr return is the C API's signal that
// one is set.
PyObject* raise(bridge::py::Error error) {
    std::move(error).restore();
    return nullptr;
}

}  // namespace

PyObject* run(PyObject*, PyObject* args) {
    auto argv = argument_vector(args);
    if (!argv) return raise(std::move(argv.error()));
    auto code = module::run(*argv);
    // Flushes every C stream, also when run ended with an error.
    std::fflush(nullptr);  // what was written here is out before Python goes on (or exits at once)
    if (!code) return raise(std::move(code.error()));
    // exit_status maps the ExitCode to the integer that Python receives.
    return PyLong_FromLong(exit_status(*code));
}

PyObject* rewrite_asserts(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"source", "filename", nullptr};
    PyObject* source = nullptr;
    PyObject* filename = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:rewrite_asserts", const_cast<char**>(keywords), &source,
                                     &filename)) {
        // PyArg_ParseTupleAndKeywords has already set the exception.
        return nullptr;
    }
    for (auto [name, value] : {std::pair{"source", source}, std::pair{"filename", filename}}) {
        if (!PyUnicode_Check(value)) {
            PyErr_Format(PyExc_TypeError, "rewrite_asserts() argument '%s' must be str, not %s", name,
                         Py_TYPE(value)->tp_name);
            return nullptr;
        }
    }
    auto result = assert_rewriter::rewrite_asserts(source, filename);
    if (!result) return raise(std::move(result.error()));
    return result->release();
}

PyObject* builtin_markers(PyObject*, PyObject*) {
    bridge::py::Ref list = bridge::py::Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const char* name : kBuiltinMarkers) {
        bridge::py::Ref item = bridge::py::Ref::steal(PyUnicode_FromString(name));
        // On failure the Python error is already set, and returning nullptr passes it on.
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

int exec_module(PyObject*) {
    support::log::install();
    // Returning 0 tells the import machinery that module execution succeeded.
    return 0;
}

}  // namespace velmora::module
