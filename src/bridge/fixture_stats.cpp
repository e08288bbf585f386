/*
 * Reads the fixture session's timing rows and cache statistics from Python into reporter
 * structures and passes them on. Each public function calls one no-argument method on the session,
 * then reads the returned objects attribute by attribute through the local readers, stopping at
 * the first attribute that is missing or of the wrong type. report_fixture_statistics runs the two
 * reads independently, so a failure in the timings does not prevent the cache statistics.
 */
#include "bridge/fixture_stats.h"

#include <string>

namespace velmora::bridge {

namespace {

// The message names the attribute and the short type name of what arrived, e.g. "setup_count:
// expected int, got str".
py::Error type_error(const char* attribute, const char* expected, PyObject* got) {
    return py::make_error("TypeError",
                          std::string(attribute) + ": expected " + expected + ", got " + _PyType_Name(Py_TYPE(got)));
}

py::Result<std::string> read_str(PyObject* obj, const char* attribute) {
    VELMORA_TRY(value, py::getattr(obj, attribute));
    return py::to_utf8(value.get());
}

// A Python float (or int) as a double.
py::Result<double> read_float(PyObject* obj, const char* attribute) {
    VELMORA_TRY(value, py::getattr(obj, attribute));
    if (!PyFloat_Check(value.get()) && !PyLong_Check(value.get())) {
        return std::unexpected(type_error(attribute, "float", value.get()));
    }
    double number = PyFloat_AsDouble(value.get());
    if (number == -1.0 && PyErr_Occurred()) return std::unexpected(py::fetch_error());
    return number;
}

// A Python int that must not be negative.
py::Result<std::uint64_t> read_count(PyObject* obj, const char* attribute) {
    VELMORA_TRY(value, py::getattr(obj, attribute));
    if (!PyLong_Check(value.get())) return std::unexpected(type_error(attribute, "int", value.get()));
    // A negative int makes PyLong_AsUnsignedLongLong raise OverflowError, which becomes the
    // returned error; the largest unsigned value equals the error marker, so PyErr_Occurred
    // decides between them.
    unsigned long long count = PyLong_AsUnsignedLongLong(value.get());
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(py::fetch_error());
    return static_cast<std::uint64_t>(count);
}

// Calls `read` on every element of a sequence (a str is refused).
template <class T, class ReadOne>
py::Result<std::vector<T>> read_sequence(PyObject* sequence, const char* what, ReadOne read) {
    // A str is a sequence of one-character strs, so it is refused before PySequence_Fast could
    // split it into characters.
    if (PyUnicode_Check(sequence) || !PySequence_Check(sequence)) {
        return std::unexpected(type_error(what, "a sequence", sequence));
    }
    // PySequence_Fast yields a list or tuple whose items are borrowed while `fast` lives; each row
    // is read into a C++ value before the next one, so no borrowed pointer outlives it.
    VELMORA_TRY(fast, py::checked(PySequence_Fast(sequence, what)));
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<T> rows;
    rows.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        VELMORA_TRY(row, read(PySequence_Fast_GET_ITEM(fast.get(), i)));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Fields are read in this order and the first failure is returned, so an error names only the
// earliest bad attribute.
py::Result<BridgeFixtureTiming> read_timing(PyObject* obj) {
    VELMORA_TRY(name, read_str(obj, "name"));
    VELMORA_TRY(total_setup_ms, read_float(obj, "total_setup_ms"));
    VELMORA_TRY(setup_count, read_count(obj, "setup_count"));
    VELMORA_TRY(total_teardown_ms, read_float(obj, "total_teardown_ms"));
    VELMORA_TRY(teardown_count, read_count(obj, "teardown_count"));
    return BridgeFixtureTiming{std::move(name), total_setup_ms, setup_count, total_teardown_ms, teardown_count};
}

py::Result<BridgeCacheEntry> read_cache_entry(PyObject* obj) {
    VELMORA_TRY(name, read_str(obj, "name"));
    VELMORA_TRY(hits, read_count(obj, "hits"));
    VELMORA_TRY(misses, read_count(obj, "misses"));
    return BridgeCacheEntry{std::move(name), hits, misses};
}

py::Result<py::Ref> call_method(PyObject* obj, const char* name) {
    VELMORA_TRY(method, py::getattr(obj, name));
    return py::checked(PyObject_CallNoArgs(method.get()));
}

}  // namespace

py::Result<std::vector<BridgeFixtureTiming>> get_fixture_timings(PyObject* session) {
    VELMORA_TRY(result, call_method(session, "get_fixture_timings"));
    return read_sequence<BridgeFixtureTiming>(result.get(), "get_fixture_timings()", read_timing);
}

py::Result<BridgeCacheStats> get_cache_stats(PyObject* session) {
    VELMORA_TRY(result, call_method(session, "get_cache_stats"));
    // The totals are attributes of the returned object, not items of a sequence.
    VELMORA_TRY(total_hits, read_count(result.get(), "total_hits"));
    VELMORA_TRY(total_misses, read_count(result.get(), "total_misses"));
    VELMORA_TRY(breakdown_obj, py::getattr(result.get(), "breakdown"));
    VELMORA_TRY(breakdown, read_sequence<BridgeCacheEntry>(breakdown_obj.get(), "breakdown", read_cache_entry));
    return BridgeCacheStats{total_hits, total_misses, std::move(breakdown)};
}

void report_fixture_statistics(PyObject* session, reporter::Reporter& reporter) {
    // An empty timing list and a failed read are both left out; the error value is simply
    // discarded here.
    if (auto timings = get_fixture_timings(session); timings && !timings->empty()) {
        reporter.set_fixture_timings(std::move(*timings));
    }
    // Zero lookups in total (0 hits plus 0 misses) skips the cache statistics entirely.
    if (auto cache = get_cache_stats(session); cache && cache->total_hits + cache->total_misses != 0) {
        reporter.set_fixture_cache_stats(cache->total_hits, cache->total_misses, std::move(cache->breakdown));
    }
}

}  // namespace velmora::bridge
