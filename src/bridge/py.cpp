/*
 * Implements the error values and checked C API wrappers declared in py.h. Every failing wrapper
 * empties the interpreter's error indicator into an Error, so an error passed up the stack is no
 * longer pending in the interpreter until restore puts it back.
 */
#include "bridge/py.h"

namespace velmora::bridge::py {

std::string Error::display() const {
    if (message.empty()) return type;
    return type + ": " + message;
}

void Error::restore() && {
    if (exception) {
        // PyErr_SetRaisedException takes over the reference, hence release rather than get.
        PyErr_SetRaisedException(exception.release());
        return;
    }
    // An error made natively: raise the built-in exception of the same name.
    PyObject* type = PyExc_RuntimeError;
    if (this->type == "TypeError")
        type = PyExc_TypeError;
    else if (this->type == "ValueError")
        type = PyExc_ValueError;
    else if (this->type == "AttributeError")
        type = PyExc_AttributeError;
    // Only RuntimeError gets the full "Type: message" text, so an unmapped type name survives in
    // the message, e.g. make_error("ImportError", "x") raises RuntimeError("ImportError: x"); the
    // mapped types get the message alone.
    PyErr_SetString(type, type == PyExc_RuntimeError ? display().c_str() : message.c_str());
}

std::string display_str(PyObject* obj) {
    Ref text = Ref::steal(PyObject_Str(obj));
    // str() can raise; the error is cleared so this function never leaves an exception pending.
    if (!text) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "replace"));
    if (!bytes) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

Error fetch_error() {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    // Even with nothing pending, the caller still gets a non-empty error to return.
    if (!exc) return make_error("SystemError", "an error was expected but none was set");
    Error err;
    err.type = _PyType_Name(Py_TYPE(exc.get()));
    err.message = display_str(exc.get());
    err.exception = std::move(exc);
    return err;
}

Error make_error(std::string type, std::string message) { return Error{Ref(), std::move(type), std::move(message)}; }

Result<Ref> checked(PyObject* new_ref) {
    if (!new_ref) return std::unexpected(fetch_error());
    return Ref::steal(new_ref);
}

Result<Ref> import(const char* module) {
    // A module already imported comes straight from sys.modules: the runner asks for the same
    // companion modules once per test.
    VELMORA_TRY(name, checked(PyUnicode_FromString(module)));
    // PyImport_GetModule returns a new reference, or null with no error set when the module is not
    // in sys.modules, so only a set error counts as a failure.
    if (PyObject* found = PyImport_GetModule(name.get())) return Ref::steal(found);
    if (PyErr_Occurred()) return std::unexpected(fetch_error());
    return checked(PyImport_Import(name.get()));
}

Result<Ref> getattr(PyObject* obj, const char* name) { return checked(PyObject_GetAttrString(obj, name)); }

Result<Ref> str(std::string_view utf8) {
    return checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogateescape"));
}

Result<std::string> to_utf8(PyObject* obj) {
    if (!PyUnicode_Check(obj)) {
        return std::unexpected(make_error("TypeError", std::string("expected str, got ") + _PyType_Name(Py_TYPE(obj))));
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) return std::unexpected(fetch_error());
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace velmora::bridge::py
