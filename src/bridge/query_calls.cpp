/*
 * Calls functions of the companion query bridge and fixture lister with the session's registries,
 * and reads the answers into query entries or text. Entries arrive as a sequence of str-to-str
 * mappings, and error descriptions grow with each level, e.g. "fixture_entries()[2]['scope']".
 */
#include "bridge/query_calls.h"

#include <fmt/format.h>

#include "bridge/read.h"

namespace velmora::bridge {

namespace {

constexpr const char* kQueryBridge = "velmora._bridge.query_bridge";

py::Result<query::QueryEntry> read_entry(PyObject* mapping, std::string_view what) {
    // Lists and tuples also pass PyMapping_Check, so anything that is also a sequence is refused;
    // a dict passes.
    if (!PyMapping_Check(mapping) || PySequence_Check(mapping)) {
        std::string message =
            fmt::format("{}: expected a mapping of str to str, got {}", what, _PyType_Name(Py_TYPE(mapping)));
        return std::unexpected(py::make_error("TypeError", std::move(message)));
    }
    // PyMapping_Items returns a list of (key, value) tuples, which is why list macros and a
    // 2-tuple read follow.
    VELMORA_TRY(items, py::checked(PyMapping_Items(mapping)));
    query::QueryEntry entry;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        VELMORA_TRY(pair, py::read_tuple(PyList_GET_ITEM(items.get(), i), 2, fmt::format("{} item", what)));
        // The key is read first so that an error in its value can name it.
        VELMORA_TRY(name, py::read_str(pair[0].get(), fmt::format("{} key", what)));
        VELMORA_TRY(value, py::read_str(pair[1].get(), fmt::format("{}['{}']", what, name)));
        entry.set(std::move(name), std::move(value));
    }
    return entry;
}

// Calls `velmora._bridge.query_bridge.<function>(session.<attribute>)` and reads the entries.
py::Result<std::vector<query::QueryEntry>> entries_from(const FixtureSession& session, const char* function,
                                                        const char* attribute) {
    VELMORA_TRY(module, py::import(kQueryBridge));
    // The registry is read as a private attribute of the session object and handed to the bridge
    // function positionally.
    VELMORA_TRY(registry, py::getattr(session.object(), attribute));
    VELMORA_TRY(result, py::call_method(module.get(), function, {registry.get()}));
    return read_query_entries(result.get(), fmt::format("{}()", function));
}

}  // namespace

py::Result<std::vector<query::QueryEntry>> read_query_entries(PyObject* value, std::string_view what) {
    VELMORA_TRY(mappings, py::read_sequence(value, what));
    std::vector<query::QueryEntry> entries;
    entries.reserve(mappings.size());
    // Mappings are read in order and the first bad one ends the read, with its index in the
    // message.
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        VELMORA_TRY(entry, read_entry(mappings[i].get(), fmt::format("{}[{}]", what, i)));
        entries.push_back(std::move(entry));
    }
    return entries;
}

py::Result<std::vector<query::QueryEntry>> query_fixture_entries(const FixtureSession& session) {
    return entries_from(session, "fixture_entries", "_registry");
}

py::Result<std::vector<query::QueryEntry>> query_plugin_entries(const FixtureSession& session) {
    return entries_from(session, "plugin_entries", "_plugin_registry");
}

py::Result<std::string> tree_fixtures(const FixtureSession& session, int verbosity, bool color) {
    VELMORA_TRY(lister, py::import("velmora._bridge.fixture_lister"));
    VELMORA_TRY(registry, py::getattr(session.object(), "_registry"));
    VELMORA_TRY(level, py::checked(PyLong_FromLong(verbosity)));
    // Arguments go positionally: the registry, the verbosity as an int, None, and color as a bool.
    VELMORA_TRY(text,
                py::call_method(lister.get(), "tree_fixtures_from_registry",
                                {registry.get(), level.get(), Py_None, color ? Py_True : Py_False}));
    return py::read_str(text.get(), "tree_fixtures_from_registry()");
}

}  // namespace velmora::bridge
