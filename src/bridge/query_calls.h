// The companion-package calls of `velmora query`: fixture and plugin entries, and the fixture tree.
#pragma once

#include <string>
#include <vector>

#include "bridge/fixture_session.h"
#include "bridge/py.h"
#include "query/entry.h"

namespace velmora::bridge {

// One entry per fixture the session's registry knows, with the fields the package gives it.
py::Result<std::vector<query::QueryEntry>> query_fixture_entries(const FixtureSession& session);

// One entry per registered plugin.
py::Result<std::vector<query::QueryEntry>> query_plugin_entries(const FixtureSession& session);

// The fixture dependency tree as text; `verbosity` 0 to 2 adds descriptions, then full paths.
py::Result<std::string> tree_fixtures(const FixtureSession& session, int verbosity, bool color);

// Entries from a sequence (not a str) of mappings from str to str, one entry per mapping.
py::Result<std::vector<query::QueryEntry>> read_query_entries(PyObject* value, std::string_view what);

}  // namespace velmora::bridge
