// Strict readers for values the companion package hands back.
//
// A missing attribute or a value of the wrong type is an error naming the record and the field
// ("TestResult.lineno: expected a non-negative int, got str"). A `str` is never read as a sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/py.h"

namespace velmora::bridge::py {

// Reads attributes of one object, naming `record` in every error.
class RecordReader {
public:
    RecordReader(PyObject* obj, std::string_view record) : obj_(obj), record_(record) {}

    Result<Ref> attr(const char* field) const;
    Result<std::string> str(const char* field) const;
    Result<std::optional<std::string>> optional_str(const char* field) const;
    Result<std::uint64_t> u64(const char* field) const;
    Result<double> number(const char* field) const;
    Result<bool> boolean(const char* field) const;
    Result<std::vector<std::string>> str_list(const char* field) const;
    Result<std::vector<std::pair<std::string, std::string>>> str_pairs(const char* field) const;
    Result<std::vector<Ref>> sequence(const char* field) const;

private:
    std::string what(const char* field) const;
    PyObject* obj_;
    std::string_view record_;
};

// Value readers; `what` names the value in errors.
Result<std::string> read_str(PyObject* value, std::string_view what);
Result<std::uint64_t> read_u64(PyObject* value, std::string_view what);
Result<double> read_number(PyObject* value, std::string_view what);
Result<bool> read_bool(PyObject* value, std::string_view what);
// Any sequence except str and bytes, as owned element references.
Result<std::vector<Ref>> read_sequence(PyObject* value, std::string_view what);
Result<std::vector<std::string>> read_str_list(PyObject* value, std::string_view what);
// A sequence of 2-tuples (or 2-sequences) of str.
Result<std::vector<std::pair<std::string, std::string>>> read_str_pairs(PyObject* value, std::string_view what);
// A tuple of exactly `n` elements.
Result<std::vector<Ref>> read_tuple(PyObject* value, std::size_t n, std::string_view what);

// Text of a str, keeping bytes that are not UTF-8 (surrogate escapes) as they were; never fails
// for a str (any other lone surrogate is written as its "\ud800" escape).
Result<std::string> str_bytes(PyObject* value);

// Calls `obj.method(*args)`.
Result<Ref> call_method(PyObject* obj, const char* method, std::initializer_list<PyObject*> args = {});
// Calls `callable(*args)`.
Result<Ref> call(PyObject* callable, std::initializer_list<PyObject*> args);
// A new list of str from native strings.
Result<Ref> str_list(const std::vector<std::string>& items);

}  // namespace velmora::bridge::py
