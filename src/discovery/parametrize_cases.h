// The parametrize cases of a test function, with the ids collection will give them, read from the
// decorators' literal values without importing the module.
//
// Only what can be shown equal to the import is expanded: the values must be literals whose str()
// is known exactly (None, True/False, ints, floats, strings), or values of a type known from the
// syntax (bytes, lists, dicts, ...), whose id is the argument name and the case index. Anything
// else (a name, a call, ids from a function) leaves the function not expanded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discovery/fixture_scan.h"
#include "discovery/python_ast/ast.h"
#include "discovery/velmora_names.h"

namespace velmora::discovery {

// Not parametrized, or one parameter set is empty: collection gives one item without an id.
struct SingleItem {
    bool operator==(const SingleItem&) const = default;
};

struct ParamCase {
    std::string id;
    std::vector<std::string> marks;  // the case's own marks: `param(..., marks=...)`

    bool operator==(const ParamCase&) const = default;
};

// Every case, in collection order.
struct ExpandedCases {
    std::vector<ParamCase> cases;

    bool operator==(const ExpandedCases&) const = default;
};

// Parametrized, but only the import can tell the cases.
struct NotExpanded {
    bool operator==(const NotExpanded&) const = default;
};

using ParametrizeCases = std::variant<SingleItem, ExpandedCases, NotExpanded>;

// The cases of `function`; `is_method` when it is a test method, whose first parameter is not a
// test argument.
// `fixtures`: the module's own fixtures (module_fixture_params); those with literal params add
// their cases too.
ParametrizeCases parametrize_cases(const python_ast::FunctionDef& function, bool is_method, const VelmoraNames& names,
                                   const std::vector<FixtureParams>& fixtures = {});

// An id as collection writes it: control and other unprintable characters escaped as Python
// writes them ("\\n", "\\x1b", "\\u2028"), and so a backslash ("\\\\"). Nothing when a character's
// printability is not known here.
std::optional<std::string> escape_id(std::string_view text);

// str() of a Python float: the shortest text that reads back as the same value, in fixed notation
// for decimal exponents from -5 to 15 and in exponent notation otherwise ("1e+16", "1.5e-05").
std::string python_float_str(double value);

// str() of the value of an int literal as written ("0x1F", "1_000", "007" is not valid Python):
// nothing when it does not fit what can be converted exactly here.
std::optional<std::string> python_int_str(std::string_view literal);

}  // namespace velmora::discovery
