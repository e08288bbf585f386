/*
 * Connects the C++ side to the companion Python package's fixture session. `create` imports the
 * conftest loader, calls `create_session` with the conftest paths, and splits its 2-tuple into the
 * session object and the violations that came with it. Each other method forwards one call to that
 * session and reads the Python reply into C++ records through the `read_*` helpers and
 * `RecordReader`. Python errors travel as `py::Result`; the collection-facing calls turn them into
 * `CollectError`. `init_async_backend` and `plugin_reporters` read the `_plugin_registry`
 * attribute that `load_plugins` sets on the session.
 */
#include "bridge/fixture_session.h"

#include <array>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/json_value.h"
#include "bridge/read.h"

namespace velmora::bridge {

namespace {

// The text the Python side sends in a violation's `kind` field, and what `violation_kind_name`
// gives back; both directions scan this table linearly.
constexpr std::array<std::pair<ViolationKind, std::string_view>, 7> kViolationNames{{
    {ViolationKind::bare_assert, "bare_assert"},
    {ViolationKind::dict_parametrize, "dict_parametrize"},
    {ViolationKind::invalid_module_mark, "invalid_module_mark"},
    {ViolationKind::missing_mark_reason, "missing_mark_reason"},
    {ViolationKind::missing_return_annotation, "missing_return_annotation"},
    {ViolationKind::single_case_parametrize, "single_case_parametrize"},
    {ViolationKind::unused_fixture, "unused_fixture"},
}};

// Keeps only the error's display text, as a message-only collect error that is not tied to any
// file.
CollectError message_error(const py::Error& error) { return CollectError{collect_error::Message{error.display()}}; }

// One dict per test, with the fields the session's checks read.
py::Result<py::Ref> item_dicts(const std::vector<SharedItem>& items, bool with_ids) {
    // Builds one dict per test. With `with_ids` false each dict holds only `fixture_names`, which
    // is what `find_unused_fixtures` sends; with ids it also holds `node_id` and `fixref_names`,
    // for `validate_fixture_names`.
    VELMORA_TRY(list, py::checked(PyList_New(0)));
    for (const auto& item : items) {
        VELMORA_TRY(dict, py::checked(PyDict_New()));
        if (with_ids) {
            VELMORA_TRY(id, py::str(item->id.view()));
            if (PyDict_SetItemString(dict.get(), "node_id", id.get()) < 0) return std::unexpected(py::fetch_error());
        }
        VELMORA_TRY(fixtures, py::str_list(item->fixture_names));
        if (PyDict_SetItemString(dict.get(), "fixture_names", fixtures.get()) < 0) {
            return std::unexpected(py::fetch_error());
        }
        if (with_ids) {
            VELMORA_TRY(fixrefs, py::str_list(item->fixref_names));
            if (PyDict_SetItemString(dict.get(), "fixref_names", fixrefs.get()) < 0) {
                return std::unexpected(py::fetch_error());
            }
        }
        // PyList_Append adds its own reference, so releasing `dict` at the end of the iteration
        // leaves the list's copy alive.
        if (PyList_Append(list.get(), dict.get()) < 0) return std::unexpected(py::fetch_error());
    }
    return list;
}

}  // namespace

// Text not in the table becomes `ViolationKind::unknown` rather than an error, so a violation with
// an unlisted kind is still read.
ViolationKind parse_violation_kind(std::string_view text) {
    for (const auto& [kind, name] : kViolationNames) {
        if (name == text) return kind;
    }
    return ViolationKind::unknown;
}

// Any kind without a table entry, `unknown` included, is named "unknown".
std::string_view violation_kind_name(ViolationKind kind) {
    for (const auto& [k, name] : kViolationNames) {
        if (k == kind) return name;
    }
    return "unknown";
}

py::Result<RawViolation> read_violation(PyObject* obj) {
    // The three fields are read in order, and the first one that fails ends the read with its
    // error.
    py::RecordReader r(obj, "RawViolation");
    VELMORA_TRY(node_id, r.str("node_id"));
    VELMORA_TRY(kind, r.str("kind"));
    VELMORA_TRY(detail, r.str("detail"));
    return RawViolation{std::move(node_id), parse_violation_kind(kind), std::move(detail)};
}

py::Result<std::vector<RawViolation>> read_violations(PyObject* seq, std::string_view what) {
    // All or nothing: one bad element fails the whole list. `what` names the sequence in the error
    // text.
    VELMORA_TRY(items, py::read_sequence(seq, what));
    std::vector<RawViolation> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        VELMORA_TRY(violation, read_violation(item.get()));
        out.push_back(std::move(violation));
    }
    return out;
}

py::Result<FixtureSession> FixtureSession::from_result(PyObject* result) {
    // Index 0 is the session object kept for every later call; index 1 holds the violations
    // reported alongside it.
    VELMORA_TRY(parts, py::read_tuple(result, 2, "create_session()"));
    VELMORA_TRY(violations, read_violations(parts[1].get(), "create_session()[1]"));
    return FixtureSession(std::move(parts[0]), std::move(violations));
}

py::Result<FixtureSession> FixtureSession::create(const std::vector<std::string>& conftests) {
    VELMORA_TRY(loader, py::import("velmora._bridge.conftest_loader"));
    VELMORA_TRY(paths, py::str_list(conftests));
    VELMORA_TRY(result, py::call_method(loader.get(), "create_session", {paths.get()}));
    return from_result(result.get());
}

py::Result<void> FixtureSession::load_plugins(const std::vector<std::string>& names,
                                              const config::TomlTable& settings) {
    VELMORA_TRY(loader, py::import("velmora._bridge.plugin_loader"));
    // Settings go from TOML to JSON text, then through nlohmann to Python objects. Parsing without
    // exceptions yields a discarded value on bad text, which the next line turns into a
    // ValueError.
    auto parsed = nlohmann::json::parse(config::toml_table_to_json(settings), nullptr, false);
    if (parsed.is_discarded()) return std::unexpected(py::make_error("ValueError", "plugin settings are not JSON"));
    VELMORA_TRY(settings_obj, to_python(parsed));
    VELMORA_TRY(name_list, py::str_list(names));
    VELMORA_TRY(registry, py::call_method(loader.get(), "load_plugins", {name_list.get(), settings_obj.get()}));
    // The registry lives on the session object; later calls that read `_plugin_registry` find it
    // there.
    if (PyObject_SetAttrString(session_.get(), "_plugin_registry", registry.get()) < 0) {
        return std::unexpected(py::fetch_error());
    }
    return {};
}

py::Result<void> FixtureSession::init_async_backend(std::string_view backend) {
    VELMORA_TRY(module, py::import("velmora._bridge._async_backend"));
    VELMORA_TRY(registry, py::getattr(session_.get(), "_plugin_registry"));
    VELMORA_TRY(name, py::str(backend));
    VELMORA_TRY(resolved, py::call_method(module.get(), "resolve_backend", {name.get(), registry.get()}));
    // The resolved backend is stored on the session, not returned to C++.
    if (PyObject_SetAttrString(session_.get(), "_async_backend", resolved.get()) < 0) {
        return std::unexpected(py::fetch_error());
    }
    return {};
}

py::Result<void> FixtureSession::end_module(std::string_view path) {
    VELMORA_TRY(text, py::str(path));
    // Only failure matters here; the returned value is dropped.
    VELMORA_TRY(ignored, py::call_method(session_.get(), "end_module", {text.get()}));
    return {};
}

py::Result<void> FixtureSession::end_session() {
    VELMORA_TRY(ignored, py::call_method(session_.get(), "end_session"));
    return {};
}

namespace {

// Marks a test with no fixture names, which is never sent to Python.
constexpr std::size_t kNotAsked = static_cast<std::size_t>(-1);

// What the session's answer for a test's fixture names depends on: the test's file, its class
// (the second part of an id with three or more), and the names themselves.
std::string fixture_question(const TestItem& item) {
    // Example: "tests/a.py::TestX::test_y" keys on "tests/a.py::TestX", and "tests/a.py::test_y"
    // keys on "tests/a.py". With no "::" at all, both ends stay npos and the whole id is used.
    std::string_view id = item.id.view();
    std::size_t file_end = id.find("::");
    std::size_t class_end = file_end == std::string_view::npos ? file_end : id.find("::", file_end + 2);
    std::string key(id.substr(0, class_end == std::string_view::npos ? file_end : class_end));
    for (const auto& name : item.fixture_names) {
        // The NUL before each name keeps ["ab"] apart from ["a", "b"]. Names keep their order, so
        // the same names in another order form a different question.
        key += '\0';
        key += name;
    }
    return key;
}

}  // namespace

std::expected<std::vector<std::pair<NodeId, std::string>>, CollectError> FixtureSession::validate_fixture_names(
    const std::vector<SharedItem>& items) {
    // A test that requests no fixture cannot request a missing one; of the tests asking the same
    // question (see fixture_question), the first is asked for all.
    std::vector<SharedItem> asked;
    std::vector<std::size_t> question_of(items.size(), kNotAsked);
    std::unordered_map<std::string, std::size_t> question_index;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i]->fixture_names.empty()) continue;
        // Only the first test with a given key is inserted. It takes the next slot in `asked`, and
        // every later test with that key shares that slot.
        auto [it, added] = question_index.try_emplace(fixture_question(*items[i]), asked.size());
        if (added) asked.push_back(items[i]);
        question_of[i] = it->second;
    }
    // No test requests a fixture, so Python is not called and nothing is missing.
    if (asked.empty()) return {};
    auto answer = [&]() -> py::Result<std::vector<std::pair<std::string, std::string>>> {
        VELMORA_TRY(dicts, item_dicts(asked, true));
        VELMORA_TRY(result, py::call_method(session_.get(), "validate_fixture_names", {dicts.get()}));
        return py::read_str_pairs(result.get(), "validate_fixture_names()");
    }();
    // Any Python failure in building, calling or reading becomes a message-only collect error.
    if (!answer) return std::unexpected(message_error(answer.error()));
    // Keys view ids owned by the items in `asked`, which outlive this map. Answer pairs are (node
    // id, missing name); an id that was not asked is ignored.
    std::unordered_map<std::string_view, std::size_t> asked_index;
    for (std::size_t q = 0; q < asked.size(); ++q) asked_index.emplace(asked[q]->id.view(), q);
    std::vector<std::vector<std::string>> missing(asked.size());
    for (auto& [id, name] : *answer) {
        auto it = asked_index.find(id);
        if (it != asked_index.end()) missing[it->second].push_back(std::move(name));
    }
    std::vector<std::pair<NodeId, std::string>> out;
    // Each test gets its question's missing names under its own id, in the order of `items`. For
    // example, two tests in one class with identical fixture lists both report a name that only
    // the first was asked about.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (question_of[i] == kNotAsked) continue;
        for (const auto& name : missing[question_of[i]]) out.emplace_back(items[i]->id, name);
    }
    return out;
}

std::expected<std::vector<std::string>, CollectError> FixtureSession::registered_fixture_names() {
    auto answer = [&]() -> py::Result<std::vector<std::string>> {
        VELMORA_TRY(result, py::call_method(session_.get(), "registered_fixture_names"));
        return py::read_str_list(result.get(), "registered_fixture_names()");
    }();
    // Same error handling as in `validate_fixture_names`.
    if (!answer) return std::unexpected(message_error(answer.error()));
    return std::move(*answer);
}

py::Result<std::vector<RawViolation>> FixtureSession::find_unused_fixtures(const std::vector<SharedItem>& items) {
    // Sent without ids: the Python side gets only each test's fixture names.
    VELMORA_TRY(dicts, item_dicts(items, false));
    VELMORA_TRY(result, py::call_method(session_.get(), "find_unused_fixtures", {dicts.get()}));
    VELMORA_TRY(pairs, py::read_str_pairs(result.get(), "find_unused_fixtures()"));
    std::vector<RawViolation> out;
    // Each pair is (location, fixture name). The location goes into the violation's node id and
    // the name into its detail.
    for (auto& [location, name] : pairs) {
        out.push_back(RawViolation{std::move(location), ViolationKind::unused_fixture, std::move(name)});
    }
    return out;
}

py::Result<std::vector<py::Ref>> FixtureSession::plugin_reporters() {
    VELMORA_TRY(registry, py::getattr(session_.get(), "_plugin_registry"));
    VELMORA_TRY(reporters, py::getattr(registry.get(), "reporters"));
    return py::read_sequence(reporters.get(), "_plugin_registry.reporters");
}

py::Result<std::vector<std::string>> FixtureSession::shared_fixture_names() {
    VELMORA_TRY(result, py::call_method(session_.get(), "shared_fixture_names"));
    return py::read_str_list(result.get(), "shared_fixture_names()");
}

py::Result<std::vector<std::vector<std::string>>> FixtureSession::shared_fixture_groups() {
    VELMORA_TRY(result, py::call_method(session_.get(), "shared_fixture_groups"));
    // Each group is read on its own so an error names its index, for example
    // "shared_fixture_groups()[2]".
    VELMORA_TRY(groups, py::read_sequence(result.get(), "shared_fixture_groups()"));
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        VELMORA_TRY(names, py::read_str_list(groups[i].get(), fmt::format("shared_fixture_groups()[{}]", i)));
        out.push_back(std::move(names));
    }
    return out;
}

py::Result<CollectedItem> read_collected_item(PyObject* obj) {
    // Fields are read in the order `CollectedItem` declares them, and the aggregate below is built
    // in that same order.
    py::RecordReader r(obj, "CollectedItem");
    VELMORA_TRY(fn_name, r.str("fn_name"));
    VELMORA_TRY(lineno, r.u64("lineno"));
    VELMORA_TRY(markers, r.str_list("markers"));
    VELMORA_TRY(param_id, r.optional_str("param_id"));
    VELMORA_TRY(param_values, r.str_pairs("param_values"));
    VELMORA_TRY(is_async, r.boolean("is_async"));
    VELMORA_TRY(fixture_names, r.str_list("fixture_names"));
    VELMORA_TRY(fixref_names, r.str_list("fixref_names"));
    return CollectedItem{std::move(fn_name),      lineno,   std::move(markers),       std::move(param_id),
                         std::move(param_values), is_async, std::move(fixture_names), std::move(fixref_names)};
}

py::Result<CollectedModule> read_collected_module(PyObject* result) {
    // A 3-tuple carries the module's fixture names as its third element; any other reply is read
    // as a 2-tuple.
    bool with_fixtures = PyTuple_Check(result) && PyTuple_GET_SIZE(result) == 3;
    VELMORA_TRY(parts, py::read_tuple(result, with_fixtures ? 3 : 2, "collect_module()"));
    VELMORA_TRY(items, py::read_sequence(parts[0].get(), "collect_module()[0]"));
    CollectedModule module;
    module.items.reserve(items.size());
    for (const auto& item : items) {
        VELMORA_TRY(collected, read_collected_item(item.get()));
        module.items.push_back(std::move(collected));
    }
    VELMORA_TRY(violations, read_violations(parts[1].get(), "collect_module()[1]"));
    module.violations = std::move(violations);
    if (with_fixtures) {
        VELMORA_TRY(names, py::read_str_list(parts[2].get(), "collect_module()[2]"));
        module.fixture_names = std::move(names);
    }
    return module;
}

std::expected<CollectedModule, CollectError> collect_module_with_session_obj(const std::string& path, PyObject* session,
                                                                             bool strict) {
    auto importer = py::import("velmora._bridge.importer");
    if (!importer) return std::unexpected(message_error(importer.error()));
    auto result = [&]() -> py::Result<py::Ref> {
        VELMORA_TRY(path_obj, py::str(path));
        return py::call_method(importer->get(), "collect_module",
                               {path_obj.get(), session, strict ? Py_True : Py_False});
    }();
    // A failed import or call is tied to `path` as a file error. A leading "ImportError: " is cut
    // so the text reads as the reason alone.
    if (!result) {
        std::string text = result.error().display();
        constexpr std::string_view prefix = "ImportError: ";
        if (text.starts_with(prefix)) text.erase(0, prefix.size());
        return std::unexpected(CollectError{collect_error::File{path, std::move(text)}});
    }
    auto module = read_collected_module(result->get());
    // A reply of the wrong shape is not tied to the file; it becomes a message-only error.
    if (!module) return std::unexpected(message_error(module.error()));
    return std::move(*module);
}

py::Result<py::Ref> start_coverage() {
    VELMORA_TRY(module, py::import("velmora._bridge._coverage"));
    VELMORA_TRY(provider, py::call_method(module.get(), "resolve_provider_standalone"));
    // `start` is called with None and its result is dropped. The provider is returned so the
    // caller can later pass it to `stop_and_report_coverage`.
    VELMORA_TRY(started, py::call_method(provider.get(), "start", {Py_None}));
    return provider;
}

py::Result<void> stop_and_report_coverage(PyObject* provider, std::string_view format) {
    VELMORA_TRY(stopped, py::call_method(provider, "stop"));
    VELMORA_TRY(module, py::import("velmora._bridge._coverage"));
    VELMORA_TRY(format_name, py::str(format));
    // The format text is turned into a `CovReportFormat` by calling it with the name. A name it
    // rejects fails here, after coverage has already stopped but before any report is written.
    VELMORA_TRY(format_value, py::call_method(module.get(), "CovReportFormat", {format_name.get()}));
    VELMORA_TRY(reported, py::call_method(provider, "report", {format_value.get()}));
    return {};
}

}  // namespace velmora::bridge
