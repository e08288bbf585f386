// The names under which a module refers to the companion package and its decorators, read from
// its imports.
#pragma once

#include <string_view>
#include <vector>

#include "discovery/python_ast/ast.h"

namespace velmora::discovery {

// The local names a module gives the companion package and its decorators:
// `import velmora [as v]`, `from velmora import mark, parametrize, param, fixture [as ...]`. The
// `vel` alias counts as the package, as it does for marks.
struct VelmoraNames {
    std::vector<std::string_view> packages{"velmora", "vel"};
    std::vector<std::string_view> marks;
    std::vector<std::string_view> parametrize;
    std::vector<std::string_view> param;
    std::vector<std::string_view> fixture;
};

// The names bound by the module's imports, at module level or in module-level blocks.
VelmoraNames velmora_names(const python_ast::Span<python_ast::Stmt*>& module_body);

}  // namespace velmora::discovery
