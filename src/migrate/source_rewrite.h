// The rewrite of one Python file from pytest's API to velmora's: a list of byte-range edits found
// with our parser, and the places that cannot be moved, each with its line and why.
//
// Only the tokens that must change are edited (`pytest` -> `velmora`, `skipif` -> `skip`,
// `scope="session"` -> `shared=True`, `pytestmark` -> `vel_mark`, ...), so comments and layout
// inside a rewritten call stay as they were. A use that has no velmora equivalent is left as it
// is, and the module keeps importing pytest for it.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/python_ast/tokenizer.h"

namespace velmora::migrate {

// The bytes [start, end) of the source become `replacement` (start == end inserts).
struct Edit {
    uint32_t start = 0;
    uint32_t end = 0;
    std::string replacement;

    bool operator==(const Edit&) const = default;
};

// A place left as it was, with why (1-based line).
struct Finding {
    uint32_t line = 0;
    std::string message;

    bool operator==(const Finding&) const = default;
};

// A built-in fixture of pytest that velmora does not provide, requested by a test or fixture. It
// needs a hand only when no migrated file defines a fixture of that name, which the caller knows.
struct FixtureRequest {
    std::string name;
    uint32_t line = 0;
};

struct SourceMigration {
    std::vector<Edit> edits;  // sorted by position, never overlapping
    std::vector<Finding> findings;  // sorted by line
    std::set<std::string> marks;  // custom mark names used, through pytest or velmora
    std::set<std::string> fixtures_defined;
    std::vector<FixtureRequest> pytest_only_fixtures;
};

struct SourceOptions {
    // pytest collects this file as a test module (it matches python_files): its test names are
    // checked against what velmora collects.
    bool test_module = true;
};

// The migration of one module's source (UTF-8). The error is the syntax error when the source
// does not parse; nothing is edited then.
std::expected<SourceMigration, discovery::python_ast::SyntaxError> migrate_source(std::string_view source,
                                                                                  const SourceOptions& options = {});

// `source` with the edits applied (they must be sorted and not overlap).
std::string apply_edits(std::string_view source, const std::vector<Edit>& edits);

// The marks velmora knows without registration, and pytest's spelling that becomes one of them.
bool is_builtin_mark(std::string_view name);

}  // namespace velmora::migrate
