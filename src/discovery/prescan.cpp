/*
 * Reads a Python test module's syntax tree, without importing it, to list its tests and estimate
 * what they cost. for_each_test finds module-level `test_*` functions and the tests of test
 * classes; ClassTests follows each class's bases within the same module through ModuleBindings.
 * Callers turn each visited test into their own result. prescan_with_ast builds a PrescanItem per
 * test with marks, parametrize cases, fixture parameters, line and weights. parametrize_cases_of
 * and collect_bare_asserts_from_ast use the same walk, so their lists follow the same test order.
 * Separate module-level scans add a heavy-import weight, module marks and signs that tests may be
 * created at import time; prescan_files runs prescan_with_ast over many files in parallel.
 */
#include "discovery/prescan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <tbb/parallel_for.h>

#include "discovery/class_bases.h"
#include "discovery/fixture_scan.h"
#include "discovery/python_ast/ast.h"
#include "discovery/source_model.h"
#include "types/signal_guard.h"

namespace velmora::discovery {

namespace ast = python_ast;

namespace {

// Matched on the top package only, so `import boto3.session` matches "boto3". A match adds a fixed
// import weight of 20 to every test's body weight (see heavy_import_weight).
constexpr std::array<std::string_view, 10> kHeavyImports = {
    "requests", "sqlalchemy", "playwright", "aiohttp", "httpx", "django", "boto3", "psycopg2", "pymongo", "selenium",
};

// Standard-library modules whose star imports cannot define tests.
constexpr std::array<std::string_view, 100> kStarImportSafeModules = {
    "os",          "io",          "re",           "sys",          "abc",
    "csv",         "xml",         "pdb",          "dis",          "ast",
    "bz2",         "json",        "math",         "time",         "copy",
    "enum",        "hmac",        "glob",         "stat",         "http",
    "html",        "zlib",        "gzip",         "lzma",         "mmap",
    "uuid",        "email",       "types",        "array",        "heapq",
    "queue",       "token",       "errno",        "typing",       "string",
    "struct",      "shutil",      "getopt",       "socket",       "urllib",
    "timeit",      "bisect",      "pprint",       "random",       "pickle",
    "shelve",      "signal",      "ctypes",       "base64",       "codecs",
    "locale",      "atexit",      "pathlib",      "logging",      "inspect",
    "hashlib",     "secrets",     "fnmatch",      "profile",      "weakref",
    "decimal",     "sqlite3",     "zipfile",      "tarfile",      "asyncio",
    "keyword",     "difflib",     "gettext",      "_thread",      "datetime",
    "unittest",    "warnings",    "textwrap",     "tempfile",     "argparse",
    "operator",    "tokenize",    "binascii",     "readline",     "platform",
    "builtins",    "functools",   "itertools",    "threading",    "traceback",
    "fileinput",   "fractions",   "contextlib",   "subprocess",   "statistics",
    "concurrent",  "stringprep",  "__future__",   "collections",  "dataclasses",
    "unicodedata", "rlcompleter", "configparser", "faulthandler", "multiprocessing",
};

// Linear search: the tables are small and fixed.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view name) {
    return std::find(table.begin(), table.end(), name) != table.end();
}

// Keeps the text before the first dot. When there is no dot, find gives npos and substr keeps the
// whole string, so "os.path" gives "os" and "json" stays "json".
std::string_view top_package(std::string_view dotted) { return dotted.substr(0, dotted.find('.')); }

// A null expression answers false, so callers can pass optional children such as an absent
// decorator value without checking first.
bool is_name(const ast::Expr* expr, std::string_view id) {
    const auto* name = expr ? expr->as<ast::Name>() : nullptr;
    return name && name->id == id;
}

bool is_constant(const ast::Expr* expr) { return expr && expr->as<ast::Constant>(); }

// Module functions need the underscore; TestCase methods are matched with the wider "test" prefix
// in ClassTests instead.
bool is_test_function_name(std::string_view name) { return name.starts_with("test_"); }

// Whether a statement of a class body is `__test__ = False` (or True): the class's own say on
// whether it holds tests.
std::optional<bool> test_flag(const ast::Stmt& stmt) {
    const auto* assign = stmt.as<ast::Assign>();
    // Only a single plain-name target counts: chained or tuple targets give no answer.
    if (!assign || assign->targets.size() != 1 || !is_name(assign->targets[0], "__test__")) return std::nullopt;
    const auto* constant = assign->value ? assign->value->as<ast::Constant>() : nullptr;
    // A non-literal value such as a name or a call gives no answer, and holds_tests then keeps
    // looking at later statements.
    if (!constant) return std::nullopt;
    if (constant->value_kind == ast::ConstantKind::False) return false;
    if (constant->value_kind == ast::ConstantKind::True) return true;
    // Other constants, such as None or 0, likewise give no answer.
    return std::nullopt;
}

// A class as the test finder sees it.
struct ClassInfo {
    bool test_case = false;  // derives from unittest's TestCase: a test class whatever its name
    bool unresolved = false;  // a base's tests (or whether it is a TestCase) only the import shows
    std::vector<const ast::FunctionDef*> methods;  // its tests
};

// The tests of a class: its own test methods, then those of its bases that are classes of the same
// module (a method the class redefines counts once, as its own). A TestCase class's tests are its
// `test*` methods (`runTest` when there is none) unless it says `__test__ = False`; any other
// class's are its `test_*` methods.
class ClassTests {
public:
    // The bindings are built once from every executed statement, so each later of() resolves base
    // names against the whole module.
    explicit ClassTests(const std::vector<const ast::Stmt*>& statements) : bindings_(statements) {}

    // Collects the chain of same-module classes first, because the prefix depends on whether any
    // base is a TestCase. It then gathers methods along that chain and finally applies `__test__`.
    ClassInfo of(const ast::ClassDef& cls) const {
        ClassInfo info;
        std::vector<const ast::ClassDef*> chain;
        follow_bases(cls, chain, info);
        // For example, a TestCase subclass with `testFoo` and `test_bar` yields both, while a
        // plain `Test*` class yields only `test_bar`.
        const std::string_view prefix = info.test_case ? "test" : "test_";
        add_methods(chain, info, [&](std::string_view name) { return name.starts_with(prefix); });
        // The runTest fallback is used only when no prefixed method exists anywhere along the
        // chain.
        if (info.test_case && info.methods.empty()) {
            add_methods(chain, info, [](std::string_view name) { return name == "runTest"; });
        }
        // This check comes last, so `__test__ = False` also empties a list that came from the
        // runTest fallback. Classes that are not TestCases ignore the flag here.
        if (info.test_case && !holds_tests(chain)) info.methods.clear();
        return info;
    }

private:
    // Depth-first with the class before its bases: the chain is the class, then its first base and
    // that base's bases, then the next base. The find stops cycles and visits a diamond's shared
    // base once. The size cap bounds very long chains. test_case and unresolved only ever go from
    // false to true across all bases.
    void follow_bases(const ast::ClassDef& cls, std::vector<const ast::ClassDef*>& chain, ClassInfo& info) const {
        if (std::find(chain.begin(), chain.end(), &cls) != chain.end() || chain.size() > 64) return;
        chain.push_back(&cls);
        for (const ast::Expr* base : cls.bases) {
            BaseRef ref = bindings_.resolve(*base, cls);
            switch (ref.kind) {
                case BaseKind::Local: follow_bases(*ref.local, chain, info); break;
                case BaseKind::TestCase: info.test_case = true; break;
                // A TestCase from another module is a TestCase, but its own test methods are not
                // visible here, so the class is also marked unresolved.
                case BaseKind::ForeignTestCase: info.test_case = info.unresolved = true; break;
                case BaseKind::Known: break;
                case BaseKind::Unknown: info.unresolved = true; break;
            }
        }
    }

    template <class Wanted>
    static void add_methods(const std::vector<const ast::ClassDef*>& chain, ClassInfo& info, Wanted wanted) {
        // Because the chain lists a subclass before its bases, the first insertion wins. If A(B)
        // and B both define test_x, only A.test_x is kept, and it comes first.
        std::unordered_set<std::string_view> taken;  // a subclass's method hides its bases' one
        for (const ast::ClassDef* cls : chain) {
            for (const ast::Stmt* member : cls->body) {
                const auto* method = member->as<ast::FunctionDef>();
                if (!method || !wanted(method->name)) continue;
                if (taken.insert(method->name).second) info.methods.push_back(method);
            }
        }
    }

    // The first `__test__` assignment along the chain decides, as attribute lookup would.
    static bool holds_tests(const std::vector<const ast::ClassDef*>& chain) {
        // Classes are read in chain order and statements in body order; the first flag found wins.
        // A chain without any flag holds tests.
        for (const ast::ClassDef* cls : chain) {
            for (const ast::Stmt* member : cls->body) {
                if (auto flag = test_flag(*member)) return *flag;
            }
        }
        return true;
    }

    ModuleBindings bindings_;
};

struct TestWalk {
    bool unresolved_bases = false;  // a class inherits from something only the import can tell
};

// Every test of a module in source order: functions named `test_*`, and the tests of classes named
// `Test*` and of unittest TestCase classes (see ClassTests), at module level or in the blocks of
// `executed_statements`. A name defined twice (`if ...: def test_a` / `else: def test_a`)
// is one test, at its first definition.
template <class Visit>
TestWalk for_each_test(const ast::Span<ast::Stmt*>& body, const VelmoraNames& names, Visit visit) {
    // One walk over `executed_statements` feeds both ClassTests and the test scan, so both read
    // the same set of statements.
    TestWalk walk;
    auto is_test = [&](const ast::FunctionDef& fn) {
        return is_test_function_name(fn.name) && !is_fixture_definition(fn, names);  // a fixture named test_*
    };
    auto statements = ast::executed_statements(body);
    ClassTests class_tests(statements);
    // Hashed: a module of ten thousand tests must not compare every pair.
    using Key = std::pair<std::string_view, std::string_view>;  // (class, name), views into the source
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            const std::hash<std::string_view> hash;
            // Combines the two string hashes. The empty class view used for module functions keeps
            // a module `test_a` apart from a method `test_a`.
            return hash(key.first) * 31 + hash(key.second);
        }
    };
    std::unordered_set<Key, KeyHash> seen;
    // True only on the first sight of a (class, name) key; later redefinitions are skipped.
    auto first_time = [&](std::string_view cls, std::string_view name) { return seen.emplace(cls, name).second; };
    for (const ast::Stmt* stmt : statements) {
        if (const auto* fn = stmt->as<ast::FunctionDef>()) {
            // An empty optional tells the visitor this is a module-level function.
            if (is_test(*fn) && first_time({}, fn->name)) visit(*fn, std::optional<std::string_view>());
        } else if (const auto* cls = stmt->as<ast::ClassDef>()) {
            ClassInfo info = class_tests.of(*cls);
            // Any class counts here: one whose bases are unknown may be a TestCase after all.
            walk.unresolved_bases = walk.unresolved_bases || info.unresolved;
            // A TestCase is taken whatever its name; any other class must start with "Test".
            if (!info.test_case && !cls->name.starts_with("Test")) continue;
            for (const ast::FunctionDef* method : info.methods) {
                if (first_time(cls->name, method->name)) visit(*method, std::optional(cls->name));
            }
        }
    }
    return walk;
}

// Every statement of a body, nested function definitions skipped whole; an explicit stack, so
// deeply nested code cannot exhaust the call stack.
template <class Visit>
void walk_body(const ast::Span<ast::Stmt*>& body, Visit visit) {
    // Reversed so that popping from the back yields source order. Children are pushed in reverse
    // for the same reason, which gives a pre-order walk: [a, if(b, c), d] visits a, if, b, c, d.
    std::vector<const ast::Stmt*> stack(body.begin(), body.end());
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty()) {
        const ast::Stmt* stmt = stack.back();
        stack.pop_back();
        // A nested def is skipped together with its body, since that code runs only when it is
        // called.
        if (stmt->as<ast::FunctionDef>()) continue;
        visit(*stmt);
        auto children = ast::compound_children(*stmt);
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
}

// All of the text must be consumed; any trailing characters give nothing. from_chars does not
// depend on the locale.
std::optional<double> parse_double(std::string_view text) {
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Milliseconds a `time.sleep(...)` / `asyncio.sleep(...)` statement is expected to take.
double sleep_estimate(const ast::Stmt& stmt) {
    // Matches only `time.sleep(...)` and `asyncio.sleep(...)` called on those exact names,
    // optionally awaited. `from time import sleep; sleep(1)` counts as 0.
    const auto* expr_stmt = stmt.as<ast::ExprStmt>();
    if (!expr_stmt) return 0.0;
    const ast::Expr* value = expr_stmt->value;
    if (const auto* awaited = value->as<ast::Await>(); awaited && value->kind == ast::ExprKind::Await) {
        value = awaited->value;
    }
    const auto* call = value ? value->as<ast::Call>() : nullptr;
    const auto* func = call ? call->func->as<ast::Attribute>() : nullptr;
    if (!func || func->attr != "sleep" || !(is_name(func->value, "time") || is_name(func->value, "asyncio"))) {
        return 0.0;
    }
    // With no argument, or with a non-literal argument such as a name or an expression, the
    // estimate is a fixed 50 ms.
    if (call->args.empty()) return 50.0;
    const auto* constant = call->args[0]->as<ast::Constant>();
    if (!constant) return 50.0;
    // Underscores are removed before parsing, so `time.sleep(1_000.5)` becomes "1000.5" and gives
    // 1000500 ms, and `time.sleep(0.25)` gives 250 ms.
    if (constant->value_kind == ast::ConstantKind::Float) {
        std::string digits;
        for (char c : constant->text) {
            if (c != '_') digits += c;
        }
        return parse_double(digits).value_or(0.0) * 1000.0;
    }
    // `asyncio.sleep(2)` gives 2000 ms. A literal that fails to parse counts as 0.
    if (constant->value_kind == ast::ConstantKind::Int) return parse_double(constant->text).value_or(0.0) * 1000.0;
    // Other literal kinds, such as a string or None, get the same fixed 50 ms.
    return 50.0;
}

// Matches `Fixture[...]` or `velmora.Fixture[...]`; a bare `Fixture` with no subscript does not
// count.
bool is_fixture_annotation(const ast::Expr* annotation) {
    const auto* subscript = annotation ? annotation->as<ast::Subscript>() : nullptr;
    if (!subscript) return false;
    if (is_name(subscript->value, "Fixture")) return true;
    const auto* attribute = subscript->value->as<ast::Attribute>();
    return attribute && attribute->attr == "Fixture" && is_name(attribute->value, "velmora");
}

// Reads positional-or-keyword parameters, then keyword-only ones, in that order. Positional-only,
// *args and **kwargs are not looked at.
std::vector<std::string> fixture_param_names(const ast::Arguments* args) {
    std::vector<std::string> out;
    if (!args) return out;
    for (const auto& list : {args->args, args->kwonlyargs}) {
        for (const ast::Arg* arg : list) {
            if (is_fixture_annotation(arg->annotation)) out.emplace_back(arg->arg);
        }
    }
    return out;
}

// Keyword names of every parametrize decorator, in decorator order. A `**kwargs` unpacking has an
// empty name and is left out.
std::vector<std::string> parametrize_kwarg_names(const ast::Span<ast::Expr*>& decorators) {
    std::vector<std::string> out;
    for (const ast::Expr* decorator : decorators) {
        if (!ast::is_parametrize_decorator(*decorator)) continue;
        for (const ast::Keyword* keyword : decorator->as<ast::Call>()->keywords) {
            if (!keyword->arg.empty()) out.emplace_back(keyword->arg);
        }
    }
    return out;
}

// The mark name of a decorator: velmora.mark.NAME or vel.mark.NAME, and the same through the
// names the module's imports give the package and its `mark` (`import velmora as pytest`,
// `from velmora import mark`); parametrize is no mark here.
std::optional<std::string_view> mark_name(const ast::Expr& decorator, const VelmoraNames* names) {
    // The forms extract_mark_name knows come first; the module's import names are consulted only
    // when given.
    if (auto name = ast::extract_mark_name(decorator)) return name;
    if (!names) return std::nullopt;
    const ast::Expr* e = &decorator;
    // `@mark.slow` and `@mark.timeout(5)` both reduce to the attribute node.
    if (const auto* call = e->as<ast::Call>()) e = call->func;
    const auto* attribute = e->as<ast::Attribute>();
    if (!attribute || attribute->attr == "parametrize") return std::nullopt;
    auto is_in = [](const ast::Expr* expr, const std::vector<std::string_view>& list) {
        const auto* name = expr ? expr->as<ast::Name>() : nullptr;
        return name && std::find(list.begin(), list.end(), name->id) != list.end();
    };
    // The decorator's base is a name the module bound to the mark namespace, so `@m.slow` after
    // `from velmora import mark as m` gives "slow".
    if (is_in(attribute->value, names->marks)) return attribute->attr;
    const auto* mark = attribute->value->as<ast::Attribute>();
    if (mark && mark->attr == "mark" && is_in(mark->value, names->packages)) return attribute->attr;
    return std::nullopt;
}

// Marks are listed in decorator order. A mark is dynamic when its call has any non-literal
// argument or keyword value: `@mark.timeout(5)` is static, `@mark.skipif(sys.platform == "win32")`
// is dynamic. An uncalled mark is never dynamic.
std::vector<PrescanMarker> decorator_marks(const ast::Span<ast::Expr*>& decorators,
                                           const VelmoraNames* names = nullptr) {
    std::vector<PrescanMarker> out;
    for (const ast::Expr* decorator : decorators) {
        auto name = mark_name(*decorator, names);
        if (!name) continue;
        bool dynamic = false;
        if (const auto* call = decorator->as<ast::Call>()) {
            dynamic =
                std::any_of(call->args.begin(), call->args.end(), [](const ast::Expr* a) { return !is_constant(a); }) ||
                std::any_of(call->keywords.begin(), call->keywords.end(),
                            [](const ast::Keyword* k) { return !is_constant(k->value); });
        }
        out.push_back(PrescanMarker{std::string(*name), dynamic});
    }
    return out;
}

// Reads only the module's top-level imports; imports inside functions or `if` blocks are not seen.
// The first match returns, so several heavy imports still give 20. `from . import x` has an empty
// module and is skipped.
double heavy_import_weight(const ast::Span<ast::Stmt*>& body) {
    for (const ast::Stmt* stmt : body) {
        if (const auto* import = stmt->as<ast::Import>()) {
            for (const ast::Alias& alias : import->names) {
                if (contains(kHeavyImports, top_package(alias.name))) return 20.0;
            }
        } else if (const auto* from = stmt->as<ast::ImportFrom>()) {
            if (!from->module.empty() && contains(kHeavyImports, top_package(from->module))) return 20.0;
        }
    }
    return 0.0;
}

bool is_call_of(const ast::Expr* expr, std::string_view function) {
    const auto* call = expr ? expr->as<ast::Call>() : nullptr;
    return call && is_name(call->func, function);
}

bool is_globals_subscript(const ast::Expr* expr) {
    const auto* subscript = expr ? expr->as<ast::Subscript>() : nullptr;
    return subscript && is_call_of(subscript->value, "globals");
}

// Whether the module may create tests at import time, which no static reading can see.
bool has_dynamic_tests(const ast::Span<ast::Stmt*>& body) {
    // Reads module-level statements only; the first sign found answers true.
    for (const ast::Stmt* stmt : body) {
        if (const auto* fn = stmt->as<ast::FunctionDef>()) {
            // A module `__getattr__` can answer lookups for names no statement defines.
            if (fn->name == "__getattr__") return true;
        } else if (const auto* assign = stmt->as<ast::Assign>()) {
            const ast::Expr* value = assign->value;
            if (is_call_of(value, "exec") || is_call_of(value, "eval") || is_globals_subscript(value)) return true;
            // A three-argument `type(...)` builds a class at run time.
            if (is_call_of(value, "type") && value->as<ast::Call>()->args.size() >= 3) return true;
            // Catches assignments such as `globals()[name] = fn`.
            if (std::any_of(assign->targets.begin(), assign->targets.end(), is_globals_subscript)) return true;
        } else if (const auto* expr = stmt->as<ast::ExprStmt>()) {
            if (is_call_of(expr->value, "exec") || is_call_of(expr->value, "eval") ||
                is_globals_subscript(expr->value)) {
                return true;
            }
        } else if (const auto* from = stmt->as<ast::ImportFrom>()) {
            // Only `from m import *` counts. A relative star import (empty module) or any module
            // outside the table makes the module dynamic. `from os.path import *` (top "os") does
            // not; `from helpers import *` does.
            bool star = from->names.size() == 1 && from->names[0].name == "*";
            if (star && (from->module.empty() || !contains(kStarImportSafeModules, top_package(from->module))))
                return true;
        }
    }
    return false;
}

// Accepts `mark.NAME` or `X.mark.NAME`, where X passes is_mark_namespace, with or without a call.
std::optional<std::string_view> mark_from_value(const ast::Expr* expr) {
    if (const auto* call = expr->as<ast::Call>()) expr = call->func;
    const auto* attribute = expr->as<ast::Attribute>();
    if (!attribute) return std::nullopt;
    if (is_name(attribute->value, "mark")) return attribute->attr;
    const auto* mark = attribute->value->as<ast::Attribute>();
    if (mark && mark->attr == "mark" && mark->value->as<ast::Name>() &&
        ast::is_mark_namespace(mark->value->as<ast::Name>()->id)) {
        return attribute->attr;
    }
    return std::nullopt;
}

// `vel_mark = mark.slow` gives one mark, and `vel_mark = [mark.a, mark.b(1)]` gives both. Every
// such assignment adds to the list; a later one does not replace an earlier one.
std::vector<std::string> module_marks_of(const ast::Span<ast::Stmt*>& body) {
    std::vector<std::string> out;
    for (const ast::Stmt* stmt : body) {
        const auto* assign = stmt->as<ast::Assign>();
        if (!assign || assign->targets.size() != 1 || !is_name(assign->targets[0], "vel_mark")) continue;
        if (auto name = mark_from_value(assign->value)) out.emplace_back(*name);
        if (const auto* sequence = assign->value->as<ast::Sequence>()) {
            for (const ast::Expr* element : sequence->elts) {
                if (auto name = mark_from_value(element)) out.emplace_back(*name);
            }
        }
    }
    return out;
}

// Marks on a test class apply to each of its tests.
void add_class_marks(const std::vector<const ast::Stmt*>& statements, const VelmoraNames& names,
                     std::vector<PrescanItem>& items) {
    // Only classes with decorators are recorded, and only the first recorded class of each name.
    std::unordered_map<std::string_view, std::vector<std::string>> classes;  // first definition of each name
    for (const ast::Stmt* stmt : statements) {
        const auto* cls = stmt->as<ast::ClassDef>();
        if (!cls || cls->decorator_list.empty() || classes.contains(cls->name)) continue;
        std::vector<std::string> marks;
        for (const PrescanMarker& mark : decorator_marks(cls->decorator_list, &names)) marks.push_back(mark.name);
        classes.emplace(cls->name, std::move(marks));
    }
    // No decorated class means there is nothing to apply.
    if (classes.empty()) return;
    for (PrescanItem& item : items) {
        if (!item.class_name) continue;
        // An item takes the marks of the class it was visited under. Marks on a base class are not
        // added to its subclasses' items here.
        if (auto found = classes.find(*item.class_name); found != classes.end()) item.class_marks = found->second;
    }
}

}  // namespace

// A sync test with `time.sleep(0.1)` gives 0.05 + 100 = 100.05 ms; an async test without sleeps
// gives 0.25 ms. Sleeps inside nested defs are not counted.
double expected_body_ms(const ast::Span<ast::Stmt*>& body, bool is_async) {
    // Measured on quick tests: setting up, calling and reporting one takes tens of microseconds.
    constexpr double kQuickTestMs = 0.05;
    constexpr double kAsyncTestMs = 0.2;  // an event loop turn or two
    double sleep_ms = 0.0;
    walk_body(body, [&](const ast::Stmt& stmt) { sleep_ms += sleep_estimate(stmt); });
    return kQuickTestMs + (is_async ? kAsyncTestMs : 0.0) + sleep_ms;
}

// Counts every walked statement, compound headers and their nested statements alike. For example,
// 20 statements, 2 fixtures, one `time.sleep(0.1)`, async, and an import weight of 20 give 20 + (2
// + (6 + (102 + 10))) = 140.
double compute_body_weight(const ast::Span<ast::Stmt*>& body, bool is_async, std::size_t fixture_count,
                           double import_weight) {
    double statements = 0.0;
    double sleep_ms = 0.0;
    walk_body(body, [&](const ast::Stmt& stmt) {
        statements += 1.0;
        sleep_ms += sleep_estimate(stmt);
    });
    double async_cost = is_async ? 10.0 : 0.0;
    return import_weight +
        (statements / 10.0 + (3.0 * static_cast<double>(fixture_count) + ((sleep_ms + 2.0) + async_cost)));
}

PrescanOutcome prescan_with_ast(const std::filesystem::path& path, bool keep_tree) {
    auto parsed = ast::parse_file(path);
    // A file that cannot be read or parsed gives ParseFailed rather than NoTests.
    if (!parsed) return ParseFailed{};
    const ast::Span<ast::Stmt*>& body = parsed->body;
    // The line index is built once and maps each test's byte offset to its line.
    ast::LineIndex lines = ast::build_line_index(parsed->source());

    PrescanResult result;
    result.import_weight = heavy_import_weight(body);
    const VelmoraNames names = velmora_names(body);
    const std::vector<FixtureParams> fixtures = module_fixture_params(body, names);
    // A fixture with literal params, or one that could not be read, may parametrize any test that
    // requests it. Then every test goes through parametrize_cases, even one without decorators.
    const bool fixtures_may_parametrize = std::any_of(
        fixtures.begin(), fixtures.end(), [](const FixtureParams& f) { return f.params != nullptr || !f.readable; });
    TestWalk walk = for_each_test(body, names, [&](const ast::FunctionDef& fn, std::optional<std::string_view> cls) {
        PrescanItem item;
        item.name = std::string(fn.name);
        item.marks = decorator_marks(fn.decorator_list, &names);
        // A test with no decorators, in a module without such fixtures, skips parametrize_cases
        // and keeps the item's default cases.
        if (!fn.decorator_list.empty() || fixtures_may_parametrize) {
            item.cases = parametrize_cases(fn, cls.has_value(), names, fixtures);
            if (const auto* expanded = std::get_if<ExpandedCases>(&item.cases)) {
                for (const ParamCase& c : expanded->cases) item.case_ids.push_back(c.id);
            }
            // Set when only the import can tell the cases; the ids stay empty then.
            item.cases_unknown = std::holds_alternative<NotExpanded>(item.cases);
        }
        item.parametrize_kwargs = parametrize_kwarg_names(fn.decorator_list);
        item.fixture_params = fixture_param_names(fn.args);
        if (cls) item.class_name = std::string(*cls);
        item.in_class = cls.has_value();
        item.line = ast::offset_to_line(lines, fn.start);
        item.is_async = fn.kind == ast::StmtKind::AsyncFunctionDef;
        item.body_weight =
            compute_body_weight(fn.body, item.is_async, item.fixture_params.size(), result.import_weight);
        // Counted separately from `item.cases`. A count of 0 still counts as one run for
        // expected_ms, while case_count adds the raw count. With 3 cases and a 0.05 ms body,
        // expected_ms is 0.15.
        const std::uint64_t cases = ast::count_parametrize_cases(fn);
        item.expected_ms =
            expected_body_ms(fn.body, item.is_async) * static_cast<double>(std::max<std::uint64_t>(cases, 1));
        result.items.push_back(std::move(item));
        result.test_count += 1;
        result.case_count += cases;
    });
    // A class with a base from another module may hold tests only the import shows, and may
    // even be the module's only test class.
    if (result.test_count == 0 && !walk.unresolved_bases) return NoTests{};
    // Class marks are applied only after every item exists, since they are matched by class name.
    add_class_marks(ast::executed_statements(body), names, result.items);
    result.has_dynamic = walk.unresolved_bases || has_dynamic_tests(body);
    result.module_marks = module_marks_of(body);
    // The tree is moved into shared ownership only when asked for; `parsed` is not used after
    // this.
    if (keep_tree) result.tree = std::make_shared<const ast::ParsedFile>(std::move(*parsed));
    return result;
}

// Uses the same walk as prescan_with_ast, so entry i matches the i-th visited test there for the
// same file.
std::vector<ParametrizeCases> parametrize_cases_of(const ast::ParsedFile& file) {
    const VelmoraNames names = velmora_names(file.body);
    const std::vector<FixtureParams> fixtures = module_fixture_params(file.body, names);
    std::vector<ParametrizeCases> out;
    for_each_test(file.body, names, [&](const ast::FunctionDef& fn, std::optional<std::string_view> cls) {
        out.push_back(parametrize_cases(fn, cls.has_value(), names, fixtures));
    });
    return out;
}

std::vector<PrescanOutcome> prescan_files(const std::vector<std::filesystem::path>& paths) {
    // Pre-sized so that each task writes only its own slot; the result order matches `paths`.
    std::vector<PrescanOutcome> outcomes(paths.size());
    SignalsBlocked blocked;  // the pool's threads start here and must not take Ctrl-C
    tbb::parallel_for(std::size_t{0}, paths.size(),
                      [&](std::size_t i) { outcomes[i] = prescan_with_ast(paths[i], false); });
    return outcomes;
}

// Lists, per test, the lines of `assert` statements without a message, sorted ascending; nested
// defs are skipped. Ids are "path::Class::name" or "path::name", and tests with no such assert are
// left out.
std::vector<BareAssert> collect_bare_asserts_from_ast(const std::string& path, const ast::ParsedFile& file) {
    ast::LineIndex lines = ast::build_line_index(file.source());
    std::vector<BareAssert> out;
    for_each_test(file.body, velmora_names(file.body),
                  [&](const ast::FunctionDef& fn, std::optional<std::string_view> cls) {
                      std::vector<std::uint32_t> found;
                      walk_body(fn.body, [&](const ast::Stmt& stmt) {
                          const auto* assertion = stmt.as<ast::Assert>();
                          if (assertion && !assertion->msg) found.push_back(ast::offset_to_line(lines, stmt.start));
                      });
                      if (found.empty()) return;
                      std::sort(found.begin(), found.end());
                      std::string id = cls ? path + "::" + std::string(*cls) + "::" + std::string(fn.name)
                                           : path + "::" + std::string(fn.name);
                      out.push_back(BareAssert{std::move(id), std::move(found)});
                  });
    return out;
}

std::vector<BareAssert> collect_bare_asserts(const std::filesystem::path& path) {
    auto parsed = ast::parse_file(path);
    // A file that fails to parse gives the same empty list as a file without bare asserts.
    if (!parsed) return {};
    return collect_bare_asserts_from_ast(path.string(), *parsed);
}

}  // namespace velmora::discovery
