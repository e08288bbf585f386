/*
 * Classifies the base expressions of classes so that unittest test cases can be told apart from
 * other classes. ModuleBindings records, in statement order, each name that a given list of
 * statements binds: imports, from-imports, classes, functions and assignment targets, each with
 * its statement index. resolve takes the root name of a base, finds the binding made before the
 * class's statement, and maps it to TestCase, Known, Local (with the class), ForeignTestCase or
 * Unknown. Modules listed in kStdlibModules count as Known, as do unittest names other than the
 * two test-case names.
 */
#include "discovery/class_bases.h"

#include <algorithm>
#include <array>
#include <limits>

namespace velmora::discovery {

namespace ast = python_ast;

namespace {

// The public top-level modules of the standard library (Python 3.13), without unittest and the
// test package, whose classes are test cases.
constexpr std::array kStdlibModules = {
    "abc",
    "antigravity",
    "argparse",
    "array",
    "ast",
    "asyncio",
    "atexit",
    "base64",
    "bdb",
    "binascii",
    "bisect",
    "builtins",
    "bz2",
    "cProfile",
    "calendar",
    "cmath",
    "cmd",
    "code",
    "codecs",
    "codeop",
    "collections",
    "colorsys",
    "compileall",
    "concurrent",
    "configparser",
    "contextlib",
    "contextvars",
    "copy",
    "copyreg",
    "csv",
    "ctypes",
    "curses",
    "dataclasses",
    "datetime",
    "dbm",
    "decimal",
    "difflib",
    "dis",
    "doctest",
    "email",
    "encodings",
    "ensurepip",
    "enum",
    "errno",
    "faulthandler",
    "fcntl",
    "filecmp",
    "fileinput",
    "fnmatch",
    "fractions",
    "ftplib",
    "functools",
    "gc",
    "genericpath",
    "getopt",
    "getpass",
    "gettext",
    "glob",
    "graphlib",
    "grp",
    "gzip",
    "hashlib",
    "heapq",
    "hmac",
    "html",
    "http",
    "idlelib",
    "imaplib",
    "importlib",
    "inspect",
    "io",
    "ipaddress",
    "itertools",
    "json",
    "keyword",
    "linecache",
    "locale",
    "logging",
    "lzma",
    "mailbox",
    "marshal",
    "math",
    "mimetypes",
    "mmap",
    "modulefinder",
    "msvcrt",
    "multiprocessing",
    "netrc",
    "nt",
    "ntpath",
    "nturl2path",
    "numbers",
    "opcode",
    "operator",
    "optparse",
    "os",
    "pathlib",
    "pdb",
    "pickle",
    "pickletools",
    "pkgutil",
    "platform",
    "plistlib",
    "poplib",
    "posix",
    "posixpath",
    "pprint",
    "profile",
    "pstats",
    "pty",
    "pwd",
    "py_compile",
    "pyclbr",
    "pydoc",
    "pydoc_data",
    "pyexpat",
    "queue",
    "quopri",
    "random",
    "re",
    "readline",
    "reprlib",
    "resource",
    "rlcompleter",
    "runpy",
    "sched",
    "secrets",
    "select",
    "selectors",
    "shelve",
    "shlex",
    "shutil",
    "signal",
    "site",
    "smtplib",
    "socket",
    "socketserver",
    "sqlite3",
    "sre_compile",
    "sre_constants",
    "sre_parse",
    "ssl",
    "stat",
    "statistics",
    "string",
    "stringprep",
    "struct",
    "subprocess",
    "symtable",
    "sys",
    "sysconfig",
    "syslog",
    "tabnanny",
    "tarfile",
    "tempfile",
    "termios",
    "textwrap",
    "this",
    "threading",
    "time",
    "timeit",
    "tkinter",
    "token",
    "tokenize",
    "tomllib",
    "trace",
    "traceback",
    "tracemalloc",
    "tty",
    "turtle",
    "turtledemo",
    "types",
    "typing",
    "unicodedata",
    "urllib",
    "uuid",
    "venv",
    "warnings",
    "wave",
    "weakref",
    "webbrowser",
    "winreg",
    "winsound",
    "wsgiref",
    "xml",
    "xmlrpc",
    "zipapp",
    "zipfile",
    "zipimport",
    "zlib",
    "zoneinfo",
};

// Exactly these two unittest names yield BaseKind::TestCase.
constexpr std::array<std::string_view, 2> kTestCaseNames = {"TestCase", "IsolatedAsyncioTestCase"};

bool is_test_case_name(std::string_view name) {
    return std::find(kTestCaseNames.begin(), kTestCaseNames.end(), name) != kTestCaseNames.end();
}

// Returns the text before the first dot, or the whole string when there is none, so "os.path"
// gives "os".
std::string_view top_package(std::string_view dotted) { return dotted.substr(0, dotted.find('.')); }

// Any submodule counts too, for example "unittest.mock".
bool is_unittest_module(std::string_view module) { return top_package(module) == "unittest"; }

// A name taken from `module` (`from module import name`, or `module.name`).
BaseRef member_of(std::string_view module, std::string_view name, bool relative) {
    // Relative imports never match unittest or the standard library. unittest is checked first, so
    // TestCase and IsolatedAsyncioTestCase are TestCase and its other names are Known.
    if (!relative && is_unittest_module(module)) {
        return {is_test_case_name(name) ? BaseKind::TestCase : BaseKind::Known, nullptr};
    }
    if (!relative && is_plain_stdlib_module(module)) return {BaseKind::Known, nullptr};
    // From any other module the name alone decides: `from lib import BaseTestCase` gives
    // ForeignTestCase.
    if (name.ends_with("TestCase")) return {BaseKind::ForeignTestCase, nullptr};
    return {BaseKind::Unknown, nullptr};
}

// Collects the names a target binds, descending into tuples, lists and starred targets. `a, (b,
// *c) = ...` gives a, b and c, while attribute and subscript targets add nothing.
void bind_target(const ast::Expr* target, std::vector<std::string_view>& out) {
    if (!target) return;
    if (const auto* name = target->as<ast::Name>()) {
        out.push_back(name->id);
    } else if (const auto* sequence = target->as<ast::Sequence>()) {
        for (const ast::Expr* element : sequence->elts) bind_target(element, out);
    } else if (const auto* starred = target->as<ast::Starred>()) {
        bind_target(starred->value, out);
    }
}

}  // namespace

// Only the top package is looked up, so "xml.etree" counts through "xml".
bool is_plain_stdlib_module(std::string_view module) {
    std::string_view top = top_package(module);
    return std::find(kStdlibModules.begin(), kStdlibModules.end(), top) != kStdlibModules.end();
}

// The index i serves as each binding's position. positions_ maps each ClassDef statement to its
// index for position_of.
ModuleBindings::ModuleBindings(const std::vector<const ast::Stmt*>& statements) {
    for (std::size_t i = 0; i < statements.size(); ++i) {
        const ast::Stmt* stmt = statements[i];
        if (stmt->as<ast::ClassDef>()) positions_.emplace(stmt, i);
        if (const auto* import = stmt->as<ast::Import>()) {
            for (const ast::Alias& alias : import->names) {
                // `import a.b` binds `a` to the package a; `import a.b as x` binds x to a.b.
                std::string_view module = alias.asname.empty() ? top_package(alias.name) : alias.name;
                std::string_view local = alias.asname.empty() ? top_package(alias.name) : alias.asname;
                // Fields in order: kind, local name, module, imported name, relative, class,
                // position.
                bindings_.push_back({Binding::Kind::Module, local, module, {}, false, nullptr, i});
            }
        } else if (const auto* from = stmt->as<ast::ImportFrom>()) {
            for (const ast::Alias& alias : from->names) {
                // A star import records no binding; resolve_name instead treats unbound test-case
                // names as coming from unittest.
                if (alias.name == "*") continue;
                std::string_view local = alias.asname.empty() ? alias.name : alias.asname;
                bindings_.push_back(
                    {Binding::Kind::From, local, from->module, alias.name, from->level > 0, nullptr, i});
            }
        } else if (const auto* cls = stmt->as<ast::ClassDef>()) {
            bindings_.push_back({Binding::Kind::Class, cls->name, {}, {}, false, cls, i});
        } else if (const auto* fn = stmt->as<ast::FunctionDef>()) {
            bindings_.push_back({Binding::Kind::Other, fn->name, {}, {}, false, nullptr, i});
        } else {
            std::vector<std::string_view> names;
            if (const auto* assign = stmt->as<ast::Assign>()) {
                for (const ast::Expr* target : assign->targets) bind_target(target, names);
            } else if (const auto* annotated = stmt->as<ast::AnnAssign>(); annotated && annotated->value) {
                bind_target(annotated->target, names);
            } else if (const auto* augmented = stmt->as<ast::AugAssign>()) {
                bind_target(augmented->target, names);
            }
            for (std::string_view name : names)
                bindings_.push_back({Binding::Kind::Other, name, {}, {}, false, nullptr, i});
        }
    }
    // bindings_ is filled in statement order, so each name's index list is sorted by position,
    // which the partition_point in binding relies on.
    for (std::size_t i = 0; i < bindings_.size(); ++i) by_name_[bindings_[i].local].push_back(i);
}

const ModuleBindings::Binding* ModuleBindings::binding(std::string_view name, std::size_t before) const {
    auto named = by_name_.find(name);
    if (named == by_name_.end()) return nullptr;
    // The last binding of the name made before `before`; bindings are in statement order.
    const std::vector<std::size_t>& indices = named->second;
    // Example: a name is bound at statements 2 and 7 and the class sits at 5. The partition point
    // falls after the binding at 2, which is returned. For a class at 1, the result is nullptr.
    auto after = std::partition_point(indices.begin(), indices.end(),
                                      [&](std::size_t i) { return bindings_[i].position < before; });
    return after == indices.begin() ? nullptr : &bindings_[*(after - 1)];
}

std::size_t ModuleBindings::position_of(const ast::ClassDef& cls) const {
    auto it = positions_.find(&cls);
    // For a class not among the statements, the maximum makes every binding count as earlier, so
    // the last binding of each name is used.
    return it == positions_.end() ? std::numeric_limits<std::size_t>::max() : it->second;
}

BaseRef ModuleBindings::resolve(const ast::Expr& base, const ast::ClassDef& cls) const {
    const std::size_t before = position_of(cls);
    if (const auto* name = base.as<ast::Name>()) return resolve_name(name->id, before);
    if (const auto* attribute = base.as<ast::Attribute>()) return resolve_attribute(*attribute, before);
    // A subscripted base is judged by what it subscripts.
    if (const auto* subscript = base.as<ast::Subscript>()) {  // Generic[T], Base[int]
        if (subscript->value) return resolve(*subscript->value, cls);
    }
    if (const auto* call = base.as<ast::Call>()) return resolve_call(*call, before);
    return {BaseKind::Unknown, nullptr};
}

BaseRef ModuleBindings::resolve_name(std::string_view name, std::size_t before) const {
    const Binding* b = binding(name, before);
    if (!b) {
        // Not bound by the module: a builtin, or a TestCase brought in by `from unittest import *`.
        return {is_test_case_name(name) ? BaseKind::TestCase : BaseKind::Known, nullptr};
    }
    switch (b->kind) {
        // Local carries the class statement that the name is bound to.
        case Binding::Kind::Class: return {BaseKind::Local, b->cls};
        case Binding::Kind::From: return member_of(b->module, b->name, b->relative);
        case Binding::Kind::Module: return {BaseKind::Unknown, nullptr};  // a module is no base
        case Binding::Kind::Other: break;
    }
    return {BaseKind::Unknown, nullptr};
}

BaseRef ModuleBindings::resolve_attribute(const ast::Attribute& attribute, std::size_t before) const {
    // The dotted path below the root name: for `a.b.C`, root a and last attribute C.
    const ast::Expr* root = attribute.value;
    while (const auto* inner = root ? root->as<ast::Attribute>() : nullptr) root = inner->value;
    // A root that is not a plain name, such as a call or a subscript, is Unknown.
    const auto* root_name = root ? root->as<ast::Name>() : nullptr;
    if (!root_name) return {BaseKind::Unknown, nullptr};
    const Binding* b = binding(root_name->id, before);
    if (!b) {
        // An unbound root named unittest is treated as the unittest module.
        if (root_name->id == "unittest") return member_of("unittest", attribute.attr, false);
        return {BaseKind::Unknown, nullptr};
    }
    switch (b->kind) {
        // Only the last attribute is checked against the root's module. After `import unittest`,
        // `unittest.case.TestCase` gives module "unittest" and name "TestCase", hence TestCase.
        case Binding::Kind::Module: return member_of(b->module, attribute.attr, false);
        case Binding::Kind::From:
            // `from unittest import case` then `case.TestCase`: a member of the module imported from.
            return member_of(b->module, attribute.attr, b->relative);
        case Binding::Kind::Class:
        case Binding::Kind::Other: break;
    }
    // The root is a class or another value: only a TestCase suffix on the attribute is taken into
    // account.
    if (attribute.attr.ends_with("TestCase")) return {BaseKind::ForeignTestCase, nullptr};
    return {BaseKind::Unknown, nullptr};
}

BaseRef ModuleBindings::resolve_call(const ast::Call& call, std::size_t before) const {
    // A class made by a call (`namedtuple(...)`, `with_metaclass(...)`): known only when the
    // function comes from the standard library.
    const ast::Expr* func = call.func;
    while (const auto* attribute = func ? func->as<ast::Attribute>() : nullptr) func = attribute->value;
    const auto* root = func ? func->as<ast::Name>() : nullptr;
    if (!root) return {BaseKind::Unknown, nullptr};
    const Binding* b = binding(root->id, before);
    if (b && b->kind == Binding::Kind::Module && is_plain_stdlib_module(b->module)) return {BaseKind::Known, nullptr};
    // A from-import counts only when it is absolute and its module is in the standard-library
    // list.
    if (b && b->kind == Binding::Kind::From && !b->relative && is_plain_stdlib_module(b->module)) {
        return {BaseKind::Known, nullptr};
    }
    return {BaseKind::Unknown, nullptr};
}

}  // namespace velmora::discovery
