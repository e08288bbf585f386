/*
 * Converts Python values into C++ values with strict type checks, reporting each mismatch as a
 * TypeError or ValueError whose message starts with the value's place, such as "record.field" or
 * "what[3]". RecordReader fetches one attribute of a record object and hands it to the matching
 * free reader. call and call_method pass arguments positionally, and str_list goes the other way,
 * building a Python list from strings.
 */
#include "bridge/read.h"

#include <fmt/format.h>

namespace velmora::bridge::py {

namespace {

std::unexpected<Error> wrong_type(std::string_view what, std::string_view expected, PyObject* value) {
    return std::unexpected(
        make_error("TypeError", fmt::format("{}: expected {}, got {}", what, expected, _PyType_Name(Py_TYPE(value)))));
}

}  // namespace

// The caller must pass a str, which read_str checks. The fast path fails only for lone surrogates,
// and its error is cleared before the fallbacks.
Result<std::string> str_bytes(PyObject* value) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(value, &size)) return std::string(data, static_cast<size_t>(size));
    PyErr_Clear();
    // Lone surrogates. U+DC80..U+DCFF stand for undecodable bytes (a file name that is not UTF-8):
    // they become those bytes again. Any other surrogate (a test's message, an id) cannot be
    // carried in UTF-8 and is written as its escape, "\ud800", rather than failing the read.
    PyObject* encoded = PyUnicode_AsEncodedString(value, "utf-8", "surrogateescape");
    if (!encoded) {
        PyErr_Clear();
        // backslashreplace is tried only after surrogateescape fails; if it fails as well, checked
        // returns that error.
        encoded = PyUnicode_AsEncodedString(value, "utf-8", "backslashreplace");
    }
    VELMORA_TRY(bytes, checked(encoded));
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

Result<std::string> read_str(PyObject* value, std::string_view what) {
    if (!PyUnicode_Check(value)) return wrong_type(what, "str", value);
    return str_bytes(value);
}

Result<std::uint64_t> read_u64(PyObject* value, std::string_view what) {
    // bool is an int subclass in Python, so True and False are refused explicitly.
    if (!PyLong_Check(value) || PyBool_Check(value)) return wrong_type(what, "a non-negative int", value);
    unsigned long long n = PyLong_AsUnsignedLongLong(value);
    // Negative values and values above 2**64-1 raise OverflowError; it is cleared and replaced by
    // a ValueError naming `what`, e.g. "x: expected a non-negative int" for -1. The largest value
    // equals the marker, so PyErr_Occurred decides.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::unexpected(make_error("ValueError", fmt::format("{}: expected a non-negative int", what)));
    }
    return static_cast<std::uint64_t>(n);
}

Result<double> read_number(PyObject* value, std::string_view what) {
    if (PyFloat_Check(value)) return PyFloat_AS_DOUBLE(value);
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        // An int too large for a double raises OverflowError, returned as fetched.
        double d = PyLong_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred()) return std::unexpected(fetch_error());
        return d;
    }
    return wrong_type(what, "float", value);
}

Result<bool> read_bool(PyObject* value, std::string_view what) {
    if (!PyBool_Check(value)) return wrong_type(what, "bool", value);
    // Only the two bool singletons pass, so 0 and 1 are not read as booleans.
    return value == Py_True;
}

Result<std::vector<Ref>> read_sequence(PyObject* value, std::string_view what) {
    // str, bytes and bytearray are sequences of characters or ints, so they are refused before
    // being split up.
    if (PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value) || !PySequence_Check(value)) {
        return wrong_type(what, "a sequence", value);
    }
    VELMORA_TRY(fast, checked(PySequence_Fast(value, "expected a sequence")));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<Ref> items;
    items.reserve(static_cast<std::size_t>(n));
    // Each item gets its own reference, so the returned handles stay valid after `fast` is
    // released.
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i)));
    return items;
}

Result<std::vector<std::string>> read_str_list(PyObject* value, std::string_view what) {
    VELMORA_TRY(items, read_sequence(value, what));
    std::vector<std::string> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        VELMORA_TRY(text, read_str(items[i].get(), fmt::format("{}[{}]", what, i)));
        out.push_back(std::move(text));
    }
    return out;
}

Result<std::vector<std::pair<std::string, std::string>>> read_str_pairs(PyObject* value, std::string_view what) {
    VELMORA_TRY(items, read_sequence(value, what));
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string element = fmt::format("{}[{}]", what, i);
        // Each element may be any sequence of exactly two strs, e.g. ["a", "b"] or ("a", "b");
        // errors in either half name the element, not the half.
        VELMORA_TRY(pair, read_sequence(items[i].get(), element));
        if (pair.size() != 2) {
            return std::unexpected(
                make_error("TypeError", fmt::format("{}: expected 2 elements, got {}", element, pair.size())));
        }
        VELMORA_TRY(first, read_str(pair[0].get(), element));
        VELMORA_TRY(second, read_str(pair[1].get(), element));
        out.emplace_back(std::move(first), std::move(second));
    }
    return out;
}

Result<std::vector<Ref>> read_tuple(PyObject* value, std::size_t n, std::string_view what) {
    // Unlike read_str_pairs, only tuples and their subclasses are accepted, and only with exactly
    // n elements.
    if (!PyTuple_Check(value)) return wrong_type(what, fmt::format("a {}-tuple", n), value);
    auto size = static_cast<std::size_t>(PyTuple_GET_SIZE(value));
    if (size != n) {
        return std::unexpected(
            make_error("TypeError", fmt::format("{}: expected a {}-tuple, got {} elements", what, n, size)));
    }
    std::vector<Ref> items;
    // Borrowed items become owned handles, so they stay valid independently of the tuple.
    for (std::size_t i = 0; i < n; ++i)
        items.push_back(Ref::borrow(PyTuple_GET_ITEM(value, static_cast<Py_ssize_t>(i))));
    return items;
}

std::string RecordReader::what(const char* field) const { return fmt::format("{}.{}", record_, field); }

Result<Ref> RecordReader::attr(const char* field) const {
    PyObject* value = nullptr;
    // PyObject_GetOptionalAttrString returns 1 with a new reference, 0 with no error when the
    // attribute is absent, and -1 with an error set.
    int found = PyObject_GetOptionalAttrString(obj_, field, &value);
    if (found < 0) return std::unexpected(fetch_error());
    // A missing attribute becomes an AttributeError naming "record.field" in place of Python's own
    // message.
    if (found == 0) {
        return std::unexpected(make_error("AttributeError", fmt::format("{}: missing attribute", what(field))));
    }
    return Ref::steal(value);
}

Result<std::string> RecordReader::str(const char* field) const {
    VELMORA_TRY(value, attr(field));
    return read_str(value.get(), what(field));
}

Result<std::optional<std::string>> RecordReader::optional_str(const char* field) const {
    VELMORA_TRY(value, attr(field));
    // None is the only value read as absent; any other non-str is a type error.
    if (value.get() == Py_None) return std::optional<std::string>();
    VELMORA_TRY(text, read_str(value.get(), what(field)));
    return std::optional<std::string>(std::move(text));
}

Result<std::uint64_t> RecordReader::u64(const char* field) const {
    VELMORA_TRY(value, attr(field));
    return read_u64(value.get(), what(field));
}

Result<double> RecordReader::number(const char* field) const {
    VELMORA_TRY(value, attr(field));
    return read_number(value.get(), what(field));
}

Result<bool> RecordReader::boolean(const char* field) const {
    VELMORA_TRY(value, attr(field));
    return read_bool(value.get(), what(field));
}

Result<std::vector<std::string>> RecordReader::str_list(const char* field) const {
    VELMORA_TRY(value, attr(field));
    return read_str_list(value.get(), what(field));
}

Result<std::vector<std::pair<std::string, std::string>>> RecordReader::str_pairs(const char* field) const {
    VELMORA_TRY(value, attr(field));
    return read_str_pairs(value.get(), what(field));
}

Result<std::vector<Ref>> RecordReader::sequence(const char* field) const {
    VELMORA_TRY(value, attr(field));
    return read_sequence(value.get(), what(field));
}

Result<Ref> call(PyObject* callable, std::initializer_list<PyObject*> args) {
    VELMORA_TRY(tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(args.size()))));
    Py_ssize_t i = 0;
    // Each argument gets a new reference for the tuple to steal, so callers keep their own and may
    // pass singletons such as Py_None as they are.
    for (PyObject* arg : args) PyTuple_SET_ITEM(tuple.get(), i++, Ref::borrow(arg).release());
    return checked(PyObject_Call(callable, tuple.get(), nullptr));
}

Result<Ref> call_method(PyObject* obj, const char* method, std::initializer_list<PyObject*> args) {
    VELMORA_TRY(bound, getattr(obj, method));
    return call(bound.get(), args);
}

Result<Ref> str_list(const std::vector<std::string>& items) {
    VELMORA_TRY(list, checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    for (std::size_t i = 0; i < items.size(); ++i) {
        VELMORA_TRY(text, str(items[i]));
        // PyList_SET_ITEM steals the string's reference; if a later string fails, the list is
        // released along with its empty slots.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text.release());
    }
    return list;
}

}  // namespace velmora::bridge::py
