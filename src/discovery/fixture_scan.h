// The fixtures a test module defines, read from its source without importing it: what collecting
// the module registers, module-level fixtures first, then the fixture methods of its test classes
// and of their bases in the module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/python_ast/ast.h"
#include "discovery/velmora_names.h"

namespace velmora::discovery {

struct StaticFixture {
    std::string name;  // the name tests request it by
    std::optional<std::string> description;  // first docstring line; nothing when it cannot be read
    std::optional<bool> shared;  // nothing when the argument is not a literal
    std::optional<bool> autouse;
    std::uint32_t line = 0;  // of the `def` keyword, found as the companion package finds it
    bool is_async = false;
    bool in_class = false;  // a fixture method of a test class (or of one of its bases)

    bool operator==(const StaticFixture&) const = default;
};

// The fixtures of a parsed test module. Module-level ones come in the order their names are
// first bound, each with its last definition; fixtures imported from elsewhere are not seen.
std::vector<StaticFixture> module_fixtures(const python_ast::ParsedFile& file);

// Whether a function definition is decorated as a fixture (readable or not): it is no test,
// whatever its name.
bool is_fixture_definition(const python_ast::FunctionDef& function, const VelmoraNames& names);

// A module-level fixture as parametrization sees it: what it requests and its params.
struct FixtureParams {
    std::string name;  // the name tests request it by
    std::vector<std::string> argnames;  // the fixtures it requests
    const python_ast::Expr* params = nullptr;  // the `params=` value, when given
    const python_ast::Expr* ids = nullptr;  // the `ids=` value, when given
    bool autouse = false;
    bool readable = true;  // its decorator could be read here
};

// The module-level fixtures of a module, each name with its last definition, in the order names
// are first bound. The expressions point into `body`.
std::vector<FixtureParams> module_fixture_params(const python_ast::Span<python_ast::Stmt*>& body,
                                                 const VelmoraNames& names);

// What `inspect.getdoc(f)` gives as the first line of a docstring: tabs expanded, surrounding
// white space removed, up to the first line break.
std::string docstring_summary(std::string_view doc);

}  // namespace velmora::discovery
