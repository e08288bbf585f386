// The fixture session of the companion package, and collecting modules through it.
//
// Every call returns the Python error as a value; the callers decide what it means for the run.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/collected_item.h"
#include "bridge/py.h"
#include "config/toml_value.h"
#include "types/collect_error.h"
#include "types/test_item.h"

namespace velmora::bridge {

enum class ViolationKind {
    bare_assert,
    dict_parametrize,
    invalid_module_mark,
    missing_mark_reason,
    missing_return_annotation,
    single_case_parametrize,
    unused_fixture,
    unknown,
};

ViolationKind parse_violation_kind(std::string_view text);
std::string_view violation_kind_name(ViolationKind kind);

// One strict-mode finding reported by the companion package.
struct RawViolation {
    std::string node_id;
    ViolationKind kind = ViolationKind::unknown;
    std::string detail;

    bool operator==(const RawViolation&) const = default;
};

py::Result<RawViolation> read_violation(PyObject* obj);
py::Result<std::vector<RawViolation>> read_violations(PyObject* seq, std::string_view what);

struct CollectedModule {
    std::vector<CollectedItem> items;
    std::vector<RawViolation> violations;
    std::vector<std::string> fixture_names;  // defined by the module and its test classes
};

class FixtureSession {
public:
    // Opens a session on the given conftest files (in order).
    static py::Result<FixtureSession> create(const std::vector<std::string>& conftests);
    // The reading half of `create`, for a value `create_session` returned: (session, violations).
    static py::Result<FixtureSession> from_result(PyObject* result);

    py::Result<void> load_plugins(const std::vector<std::string>& names, const config::TomlTable& settings);
    py::Result<void> init_async_backend(std::string_view backend);
    py::Result<void> end_module(std::string_view path);
    py::Result<void> end_session();

    // (test, fixture name) for every requested fixture that nothing provides.
    std::expected<std::vector<std::pair<NodeId, std::string>>, CollectError> validate_fixture_names(
        const std::vector<SharedItem>& items);
    std::expected<std::vector<std::string>, CollectError> registered_fixture_names();
    py::Result<std::vector<RawViolation>> find_unused_fixtures(const std::vector<SharedItem>& items);
    py::Result<std::vector<py::Ref>> plugin_reporters();
    py::Result<std::vector<std::string>> shared_fixture_names();
    py::Result<std::vector<std::vector<std::string>>> shared_fixture_groups();

    PyObject* object() const { return session_.get(); }
    const std::vector<RawViolation>& violations() const { return violations_; }

private:
    FixtureSession(py::Ref session, std::vector<RawViolation> violations)
        : session_(std::move(session)), violations_(std::move(violations)) {}

    py::Ref session_;
    std::vector<RawViolation> violations_;
};

// Imports one test module through the session. An import failure is `CollectError::File` (without
// an "ImportError: " prefix); an unreadable answer is `CollectError::Message`.
std::expected<CollectedModule, CollectError> collect_module_with_session_obj(const std::string& path, PyObject* session,
                                                                             bool strict);
// The (items, violations[, fixture names]) answer of `collect_module`.
py::Result<CollectedModule> read_collected_module(PyObject* result);
py::Result<CollectedItem> read_collected_item(PyObject* obj);

// Coverage through coverage.py, driven by the companion package.
py::Result<py::Ref> start_coverage();
py::Result<void> stop_and_report_coverage(PyObject* provider, std::string_view format);

}  // namespace velmora::bridge
