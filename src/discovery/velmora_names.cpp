/*
 * Collects the local names a module binds to the companion package and its mark, parametrize,
 * param and fixture objects, read from its import statements. velmora_names walks the module body
 * with an explicit stack, entering compound blocks through compound_children but not function or
 * class bodies, and passes each from-import to add_imported_names; names are appended as found,
 * and duplicates are kept.
 */
#include "discovery/velmora_names.h"

#include "discovery/source_model.h"

namespace velmora::discovery {

namespace ast = python_ast;

namespace {

void add_imported_names(const ast::ImportFrom& from, VelmoraNames& names) {
    // Relative imports such as `from . import mark` name a local module, so they bind nothing
    // here.
    if (from.level != 0) return;
    const bool package = from.module == "velmora";
    for (const ast::Alias& alias : from.names) {
        std::string_view local = alias.asname.empty() ? alias.name : alias.asname;
        if (package || from.module == "velmora.marks") {
            if (alias.name == "mark") names.marks.push_back(local);
            if (alias.name == "parametrize") names.parametrize.push_back(local);
            if (alias.name == "param") names.param.push_back(local);
        }
        if ((package || from.module == "velmora.fixtures") && alias.name == "fixture") names.fixture.push_back(local);
    }
}

}  // namespace

VelmoraNames velmora_names(const ast::Span<ast::Stmt*>& module_body) {
    VelmoraNames names;
    std::vector<const ast::Stmt*> stack(module_body.begin(), module_body.end());
    while (!stack.empty()) {
        const ast::Stmt* stmt = stack.back();
        stack.pop_back();
        if (const auto* import = stmt->as<ast::Import>()) {
            for (const ast::Alias& alias : import->names) {
                // A bare `import velmora` adds nothing because the defaults already hold it;
                // `import velmora.marks as m` does not match.
                if (alias.name == "velmora" && !alias.asname.empty()) names.packages.push_back(alias.asname);
            }
        } else if (const auto* from = stmt->as<ast::ImportFrom>()) {
            add_imported_names(*from, names);
        } else if (!stmt->as<ast::FunctionDef>() && !stmt->as<ast::ClassDef>()) {
            auto children = ast::compound_children(*stmt);
            stack.insert(stack.end(), children.begin(), children.end());
        }
    }
    return names;
}

}  // namespace velmora::discovery
