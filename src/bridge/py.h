// A small owning handle for CPython objects, and Python errors carried as values.
//
// Every PyObject* that this code keeps lives in exactly one `py::Ref`; the reference is released
// when the handle goes away. Borrowed pointers are only ever used for the duration of a call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::bridge::py {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(obj_);
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    // Takes over a new reference (the result of most C API calls); null stays null.
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    PyObject* get() const noexcept { return obj_; }
    // Hands the reference to the caller (for C API functions that steal one).
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    Ref clone() const noexcept { return borrow(obj_); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// A raised Python exception, taken out of the interpreter's error indicator.
struct Error {
    Ref exception;  // the exception instance (may be empty for errors made natively)
    std::string type;  // the exception type's name, e.g. "ImportError"
    std::string message;  // str() of the exception

    // "Type: message", or just "Type" when the message is empty.
    std::string display() const;
    // Puts the exception back as the interpreter's current error (consumes it).
    void restore() &&;
};

template <typename T>
using Result = std::expected<T, Error>;

// Takes the current exception out of the interpreter. Call only when an API call failed.
Error fetch_error();
// Builds an error value without touching the interpreter's error indicator.
Error make_error(std::string type, std::string message);

// Checked wrappers: a null result becomes the fetched error.
Result<Ref> checked(PyObject* new_ref);
Result<Ref> import(const char* module);
Result<Ref> getattr(PyObject* obj, const char* name);
// A str from UTF-8 text; bytes that are not UTF-8 become surrogate escapes, so paths survive.
Result<Ref> str(std::string_view utf8);

// UTF-8 text of a Python str; an error when `obj` is not a str or holds lone surrogates.
Result<std::string> to_utf8(PyObject* obj);
// str() of any object as UTF-8 (invalid sequences replaced), never fails.
std::string display_str(PyObject* obj);

}  // namespace velmora::bridge::py

// Unwraps a Result into `name`, or returns its error from the enclosing function (which must
// return some std::expected<_, py::Error>).
#define VELMORA_TRY(name, expr)                                                     \
    auto name##_result_ = (expr);                                                   \
    if (!name##_result_) return std::unexpected(std::move(name##_result_.error())); \
    auto name = std::move(*name##_result_)

// Returns the error of a Result<void> from the enclosing function.
#define VELMORA_TRY_VOID(expr)                                                                      \
    do {                                                                                            \
        auto velmora_void_result_ = (expr);                                                         \
        if (!velmora_void_result_) return std::unexpected(std::move(velmora_void_result_.error())); \
    } while (0)
