// What the base classes of a module's classes are, read from the module's own statements: a class
// of the same module, unittest's TestCase, something known not to hold tests, or unknown.
#pragma once

#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/python_ast/ast.h"

namespace velmora::discovery {

enum class BaseKind {
    Local,  // a class defined earlier in the module: look at its own bases
    TestCase,  // unittest.TestCase or IsolatedAsyncioTestCase, known to define no tests itself
    // A class named like a TestCase from outside the standard library (django.test.TestCase): a
    // test case base whose own tests only the import shows.
    ForeignTestCase,
    Known,  // a builtin, or a class from the standard library other than unittest
    Unknown,  // anything else: imported from elsewhere, made by a call, assigned at run time
};

struct BaseRef {
    BaseKind kind = BaseKind::Unknown;
    const python_ast::ClassDef* local = nullptr;  // for Local
};

// The names a module binds at module level (imports, classes, functions, assignments), in source
// order, and what a base class expression refers to through them.
class ModuleBindings {
public:
    // `statements`: the module-level statements in source order (top level and module-level blocks).
    explicit ModuleBindings(const std::vector<const python_ast::Stmt*>& statements);

    // What `base`, written in the bases of `cls`, refers to. Bindings after `cls` do not count.
    BaseRef resolve(const python_ast::Expr& base, const python_ast::ClassDef& cls) const;

private:
    struct Binding {
        enum class Kind { Module, From, Class, Other } kind = Kind::Other;
        std::string_view local;  // the name bound in the module
        std::string_view module;  // Module: the dotted module; From: the module imported from
        std::string_view name;  // From: the imported name
        bool relative = false;  // From: a relative import
        const python_ast::ClassDef* cls = nullptr;  // Class
        std::size_t position = 0;  // index of the binding statement
    };

    const Binding* binding(std::string_view name, std::size_t before) const;
    std::size_t position_of(const python_ast::ClassDef& cls) const;
    BaseRef resolve_name(std::string_view name, std::size_t before) const;
    BaseRef resolve_attribute(const python_ast::Attribute& attribute, std::size_t before) const;
    BaseRef resolve_call(const python_ast::Call& call, std::size_t before) const;

    std::vector<Binding> bindings_;
    std::unordered_map<const python_ast::Stmt*, std::size_t> positions_;
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_name_;  // indices into bindings_
};

// Whether `module` (dotted) belongs to the standard library, unittest and the test package excepted.
bool is_plain_stdlib_module(std::string_view module);

}  // namespace velmora::discovery
