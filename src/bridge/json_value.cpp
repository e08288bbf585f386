/*
 * Converts an nlohmann::json value into the matching new Python object, recursing through arrays
 * and objects; the first element that cannot be converted ends the whole conversion with its
 * error.
 */
#include "bridge/json_value.h"

#include <nlohmann/json.hpp>

namespace velmora::bridge {

namespace {

py::Result<py::Ref> to_list(const nlohmann::json& array) {
    // The list is created at its final length and filled slot by slot; if a later element fails,
    // the partly filled list is released, and list deallocation skips its still-empty slots.
    VELMORA_TRY(list, py::checked(PyList_New(static_cast<Py_ssize_t>(array.size()))));
    Py_ssize_t index = 0;
    for (const auto& item : array) {
        VELMORA_TRY(element, to_python(item));
        PyList_SET_ITEM(list.get(), index++, element.release());  // the list takes the reference
    }
    return list;
}

py::Result<py::Ref> to_dict(const nlohmann::json& object) {
    VELMORA_TRY(dict, py::checked(PyDict_New()));
    for (const auto& [key, item] : object.items()) {
        VELMORA_TRY(name, py::str(key));
        VELMORA_TRY(element, to_python(item));
        // PyDict_SetItem adds its own references to key and value, so both handles still release
        // theirs at the end of each iteration.
        if (PyDict_SetItem(dict.get(), name.get(), element.get()) < 0) return std::unexpected(py::fetch_error());
    }
    return dict;
}

}  // namespace

py::Result<py::Ref> to_python(const nlohmann::json& value) {
    using Kind = nlohmann::json::value_t;
    switch (value.type()) {
        case Kind::null:
        // A discarded value is treated like null and also becomes None.
        case Kind::discarded: return py::checked(Py_NewRef(Py_None));
        case Kind::boolean: return py::checked(PyBool_FromLong(value.get<bool>() ? 1 : 0));
        case Kind::number_integer: return py::checked(PyLong_FromLongLong(value.get<std::int64_t>()));
        case Kind::number_unsigned: return py::checked(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
        case Kind::number_float: return py::checked(PyFloat_FromDouble(value.get<double>()));
        case Kind::string: return py::str(value.get_ref<const std::string&>());
        case Kind::array: return to_list(value);
        case Kind::object: return to_dict(value);
        // Binary values leave the switch and fall through to the TypeError below.
        case Kind::binary: break;
    }
    return std::unexpected(py::make_error("TypeError", "binary JSON values have no Python counterpart"));
}

}  // namespace velmora::bridge
