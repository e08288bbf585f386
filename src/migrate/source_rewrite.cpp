/*
 * Rewrites a Python test module written for pytest so that it uses velmora, and returns byte-range
 * edits on the original text plus findings for what cannot move. migrate_source parses and
 * tokenizes the module, then Migrator::run calls its steps in a fixed order. collect_bindings
 * records which local names denote pytest, velmora or one of their members. walk visits every node
 * parents first, renaming references, checking calls, fixture parameters and `request` uses, and
 * tallying each pytest name's uses in package_uses_. check_module_statements looks at module and
 * test-class statements, rewrite_imports decides each pytest import from those tallies, and finish
 * sorts the edits and findings, which apply_edits then splices in.
 */
#include "migrate/source_rewrite.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "discovery/python_ast/parser.h"
#include "discovery/python_ast/string_values.h"
#include "discovery/python_ast/visit.h"
#include "discovery/source_model.h"

namespace velmora::migrate {

namespace ast = discovery::python_ast;

namespace {

// Linear search over a fixed table; the size is deduced from the array, so every table below works
// with it.
template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// pytest's top-level names that velmora offers under the same name.
constexpr std::array<std::string_view, 16> kSameName = {
    "fixture",          "mark",          "param", "raises", "warns",       "deprecated_call", "approx",
    "importorskip",     "skip",          "xfail", "fail",   "MonkeyPatch", "CaptureFixture",  "LogCaptureFixture",
    "WarningsRecorder", "ExceptionInfo",
};
// Renamed on the way: the old generator-fixture decorator is today's `fixture`.
constexpr std::string_view kOldFixture = "yield_fixture";

// Serves both `pytest.X` references and `from pytest import X` names; `yield_fixture` counts as
// movable because it is renamed to `fixture` wherever it is moved.
bool is_movable(std::string_view name) { return one_of(name, kSameName) || name == kOldFixture; }

// Marks velmora knows itself; any other mark name a module uses lands in out_.marks for
// registration. is_builtin_mark adds `skipif`, which is renamed to `skip` and so needs no
// registration either.
constexpr std::array<std::string_view, 6> kBuiltinMarks = {"skip",      "xfail",       "timeout",
                                                           "inprocess", "usefixtures", "parametrize"};

// Built-in fixtures of pytest that velmora does not provide.
constexpr std::array<std::string_view, 14> kPytestOnlyFixtures = {
    "tmpdir",
    "tmpdir_factory",
    "tmp_path_factory",
    "pytestconfig",
    "cache",
    "record_property",
    "record_xml_attribute",
    "record_testsuite_property",
    "testdir",
    "pytester",
    "doctest_namespace",
    "capsysbinary",
    "capfdbinary",
    "monkeypatch_session",
};

// What velmora's `request` and `request.node` offer.
constexpr std::array<std::string_view, 13> kRequestMembers = {
    "param",  "param_index", "fixturename",  "scope",        "function",        "cls",  "instance",
    "module", "path",        "fixturenames", "addfinalizer", "getfixturevalue", "node",
};
// Checked only for `request.node.X`; `request.node` itself passes because `node` is in
// kRequestMembers.
constexpr std::array<std::string_view, 6> kNodeMembers = {"name", "originalname", "nodeid",
                                                          "path", "iter_markers", "get_closest_marker"};

// pytest's xunit-style set-up and tear-down functions, which velmora does not call.
constexpr std::array<std::string_view, 4> kModuleXunit = {"setup_module", "teardown_module", "setup_function",
                                                          "teardown_function"};
// Only looked for inside `Test*` classes of a test module that do not derive from a `*TestCase`
// class.
constexpr std::array<std::string_view, 6> kClassXunit = {"setup_method",   "teardown_method", "setup_class",
                                                         "teardown_class", "setup",           "teardown"};

// The class velmora raises for `skip`, `fail` and `xfail`, for `pytest.skip.Exception` and kin.
std::optional<std::string_view> outcome_class(std::string_view helper) {
    // Callers use the nullopt to tell whether `X.Exception` names an outcome; for example `skip`
    // gives "Skipped", so `pytest.skip.Exception` can become `velmora.outcomes.Skipped`.
    if (helper == "skip") return "Skipped";
    if (helper == "fail") return "Failed";
    if (helper == "xfail") return "XFailed";
    return std::nullopt;
}

// Checked in this order, so the two factory names get their own hint before the generic
// `Pytest…Warning` test; any other name gets the generic message.
std::string why_no_equivalent(std::string_view name) {
    if (name == "FixtureRequest") return "velmora's `request` has no public class to annotate with";
    if (name == "TempPathFactory" || name == "TempdirFactory") return "velmora has no tmp_path_factory; use tmp_path";
    if (name == "hookimpl" || name == "hookspec") return "pytest's plugin hooks have no velmora equivalent";
    if (name.starts_with("Pytest") && name.ends_with("Warning")) return "it is a warning class of pytest's own";
    return "it has no velmora equivalent";
}

enum class Package { Pytest, Velmora };

// What a local name denotes: a package, or one member of it (`from pytest import mark`).
struct Binding {
    Package package = Package::Pytest;
    // For `from pytest import mark` this is "mark", and resolve puts it first on the path as if it
    // had been written as an attribute.
    std::string_view member;  // empty for the package itself
    // Only `import pytest as pt` sets it; from-imports are always false. An aliased root is never
    // renamed in place, since the import line is retargeted instead.
    bool aliased = false;  // `import pytest as pt`
};

// A chain of attributes on a bound name: `pytest.mark.skipif` is the binding `pytest` with the
// path mark, skipif. `attributes[i]` holds path element `i + first_attribute`.
struct Reference {
    // Points into bindings_, a std::map, so it stays valid when later bindings are inserted or
    // overwritten.
    const Binding* binding = nullptr;
    const ast::Name* root = nullptr;
    // For `pt.mark.skipif` this holds the node for `pt.mark`, then the one for `pt.mark.skipif`,
    // matching path order.
    std::vector<const ast::Attribute*> attributes;  // innermost first
    std::vector<std::string_view> path;
    // 1 when the binding is a member, since that first path element has no attribute node:
    // `mark.skipif` after `from pytest import mark` has path mark, skipif and a single attribute
    // for `skipif`.
    std::size_t first_attribute = 0;

    // Null for path elements that come from the binding rather than the source, and past the end.
    const ast::Attribute* attribute_at(std::size_t path_index) const {
        if (path_index < first_attribute || path_index - first_attribute >= attributes.size()) return nullptr;
        return attributes[path_index - first_attribute];
    }
    // The dotted path without the root, e.g. "mark.skipif", so calls match the same API whether
    // reached through `pytest.`, an alias or a from-import.
    std::string joined() const {
        std::string out;
        for (std::string_view part : path) {
            if (!out.empty()) out += '.';
            out += part;
        }
        return out;
    }
};

// How a module uses one name bound to the pytest package.
struct PackageUse {
    // Both may be set at once; rewrite_import_alias chooses how to rewrite the import from the
    // pair.
    bool movable = false;  // at least one use has a velmora equivalent
    bool leftover = false;  // at least one use stays pytest's
    // Uses of an alias (`pt.Config`) that stay pytest's: renamed `pytest` when the alias moves.
    std::vector<const ast::Name*> aliased_leftovers;
};

// Used once: run moves out_ away, so a second call would return an empty result.
class Migrator {
public:
    // source_ and body_ are kept by view and reference, so the text and the parsed body must
    // outlive the Migrator; lines_ maps byte offsets to lines for findings.
    Migrator(std::string_view source, const ast::Span<ast::Stmt*>& body, std::vector<ast::Token> tokens,
             const SourceOptions& options)
        : source_(source),
          body_(body),
          tokens_(std::move(tokens)),
          lines_(ast::build_line_index(source)),
          options_(options) {}

    // Bindings come first because every resolve needs them; imports come after the walk and the
    // statement checks because their rewrite depends on every use tallied; finish runs last to
    // order what the others appended.
    SourceMigration run() {
        collect_bindings();
        walk();
        check_module_statements();
        rewrite_imports();
        finish();
        return std::move(out_);
    }

private:
    // ------------------------------------------------------------------------------------------
    // Edits and findings

    uint32_t offset_of(std::string_view view) const { return static_cast<uint32_t>(view.data() - source_.data()); }
    // A view outside the source text cannot be turned into an offset, so replace_view makes no
    // edit for it.
    bool points_into_source(std::string_view view) const {
        return view.data() >= source_.data() && view.data() + view.size() <= source_.data() + source_.size();
    }
    // Edits are appended in visiting order, not by position; finish sorts them before they are
    // applied.
    void replace(uint32_t start, uint32_t end, std::string replacement) {
        out_.edits.push_back({start, end, std::move(replacement)});
    }
    void replace_view(std::string_view view, std::string replacement) {
        if (!points_into_source(view)) return;
        replace(offset_of(view), offset_of(view) + static_cast<uint32_t>(view.size()), std::move(replacement));
    }
    void replace_name(const ast::Name& name, std::string replacement) {
        replace(name.start, name.end, std::move(replacement));
    }
    // Findings carry the line, converted here from the byte offset through the line index.
    void note(uint32_t offset, std::string message) {
        out_.findings.push_back({ast::offset_to_line(lines_, offset), std::move(message)});
    }

    // Where an expression starts with the parentheses around it.
    uint32_t start_with_parens(const ast::Expr& e) const {
        // Binary search over tokens, which are ordered by start, for the first token at or after
        // the expression; then it steps back over one `(` per parenthesis the expression carries.
        // For `mark.skip(("slow"))` with one redundant pair, the result is the inner `(`, not the
        // call's own. It falls back to e.start when no token is found.
        auto it = std::lower_bound(tokens_.begin(), tokens_.end(), e.start,
                                   [](const ast::Token& t, uint32_t offset) { return t.start < offset; });
        auto index = static_cast<std::size_t>(it - tokens_.begin());
        for (uint8_t i = 0; i < e.parens && index > 0 && tokens_[index - 1].kind == ast::Tok::LPar; ++i) --index;
        return index < tokens_.size() ? tokens_[index].start : e.start;
    }

    // ------------------------------------------------------------------------------------------
    // Names

    void bind(std::string_view local, Binding binding) { bindings_[local] = binding; }

    // Null when the name is not bound to pytest, velmora or one of their members.
    const Binding* binding_of(std::string_view local) const {
        auto it = bindings_.find(local);
        return it == bindings_.end() ? nullptr : &it->second;
    }

    // Every import of the module, wherever it stands, then the module-level `NAME = pytest.mark`.
    void collect_bindings() {
        // Visits statements at any depth, so an import inside a function binds the name for the
        // whole module; bindings have no scopes.
        for_each_statement([&](const ast::Stmt& s) {
            if (const auto* import = s.as<ast::Import>()) {
                for (const ast::Alias& alias : import->names) {
                    std::string_view local = alias.asname.empty() ? alias.name : alias.asname;
                    if (alias.name == "pytest") {
                        bind(local, {Package::Pytest, {}, !alias.asname.empty()});
                    } else if (alias.name == "velmora") {
                        bind(local, {Package::Velmora, {}, !alias.asname.empty()});
                        // An unaliased `import velmora` wins over an alias: after `import velmora
                        // as v` and `import velmora`, uses are renamed to `velmora`.
                        if (!velmora_name_ || alias.asname.empty()) velmora_name_ = std::string(local);
                    } else if (alias.name == "_pytest" || alias.name.starts_with("_pytest.")) {
                        note(alias.start, fmt::format("imports pytest's private module `{}`", alias.name));
                    }
                }
            } else if (const auto* from = s.as<ast::ImportFrom>()) {
                // Relative imports name local modules, never the packages, so they bind nothing.
                if (from->level != 0) return;
                std::optional<Package> package;
                if (from->module == "pytest") package = Package::Pytest;
                if (from->module == "velmora") package = Package::Velmora;
                if (from->module == "_pytest" || from->module.starts_with("_pytest.")) {
                    note(s.start, fmt::format("imports from pytest's private module `{}`", from->module));
                }
                if (!package) return;
                for (const ast::Alias& alias : from->names) {
                    // `*` binds no name here; rewrite_import_from notes it.
                    if (alias.name == "*") continue;
                    // The member is the imported name, so `from pytest import raises as r` makes
                    // `r.x` resolve with path raises, x.
                    bind(alias.asname.empty() ? alias.name : alias.asname, {*package, alias.name, false});
                }
            }
        });
        // A second pass over executed statements only, once the imports are known: `m =
        // pytest.mark` binds `m` as the member `mark` of the same package, so `m.slow` is then
        // read as a mark.
        for (const ast::Stmt* s : ast::executed_statements(body_)) {
            const auto* assign = s->as<ast::Assign>();
            if (!assign || assign->targets.size() != 1) continue;
            const auto* target = assign->targets[0]->as<ast::Name>();
            auto ref = resolve(assign->value);
            if (target && ref && ref->path.size() == 1 && ref->path[0] == "mark") {
                bind(target->id, {ref->binding->package, "mark", false});
            }
        }
    }

    // Unwinds the attribute chain to its root, then reverses it. `pt.mark.skipif`, with `pt` bound
    // to pytest, gives path mark, skipif, both attribute nodes and first_attribute 0. A call or
    // subscript inside the chain leaves a non-Name root, so the result is nullopt.
    std::optional<Reference> resolve(const ast::Expr* e) const {
        std::vector<const ast::Attribute*> outer_first;
        while (e) {
            const auto* attr = e->as<ast::Attribute>();
            if (!attr) break;
            outer_first.push_back(attr);
            e = attr->value;
        }
        const auto* name = e ? e->as<ast::Name>() : nullptr;
        if (!name) return std::nullopt;
        const Binding* binding = binding_of(name->id);
        if (!binding) return std::nullopt;
        Reference ref;
        ref.binding = binding;
        ref.root = name;
        if (!binding->member.empty()) {
            ref.path.push_back(binding->member);
            ref.first_attribute = 1;
        }
        for (auto it = outer_first.rbegin(); it != outer_first.rend(); ++it) {
            ref.attributes.push_back(*it);
            ref.path.push_back((*it)->attr);
        }
        return ref;
    }

    // When the module does not import velmora yet, uses are renamed to `velmora` and
    // rewrite_import_alias supplies the matching import.
    std::string velmora_name() const { return velmora_name_.value_or("velmora"); }

    // ------------------------------------------------------------------------------------------
    // The walk over every node

    template <class Visit>
    void for_each_statement(Visit&& visit) const {
        // Depth-first over all statements, including those in functions and classes; the visiting
        // order does not follow the source.
        std::vector<ast::AnyNode> stack;
        for (const ast::Stmt* s : body_) stack.push_back({ast::AnyNode::Type::Stmt, s});
        while (!stack.empty()) {
            ast::AnyNode node = stack.back();
            stack.pop_back();
            if (node.type == ast::AnyNode::Type::Stmt) visit(*static_cast<const ast::Stmt*>(node.ptr));
            ast::for_each_child(node, [&](ast::AnyNode child) { stack.push_back(child); });
        }
    }

    // Parents before children, so a chain of attributes is seen from its outermost end.
    void walk() {
        std::vector<ast::AnyNode> stack;
        // The body and each node's children are pushed in reverse, so nodes pop in source order
        // with parents first. The outermost Attribute of a chain is therefore seen before its
        // inner parts, and visit_reference marks those parts in handled_ so they are not treated
        // again as references of their own.
        for (auto it = body_.end(); it != body_.begin();) stack.push_back({ast::AnyNode::Type::Stmt, *--it});
        std::vector<ast::AnyNode> children;
        while (!stack.empty()) {
            ast::AnyNode node = stack.back();
            stack.pop_back();
            if (node.type == ast::AnyNode::Type::Expr) visit_expr(*static_cast<const ast::Expr*>(node.ptr));
            if (node.type == ast::AnyNode::Type::Stmt) {
                // Every def, nested or not, is checked as a possible fixture or test.
                if (const auto* f = static_cast<const ast::Stmt*>(node.ptr)->as<ast::FunctionDef>()) visit_function(*f);
            }
            children.clear();
            ast::for_each_child(node, [&](ast::AnyNode child) { children.push_back(child); });
            stack.insert(stack.end(), children.rbegin(), children.rend());
        }
    }

    void visit_expr(const ast::Expr& e) {
        // Calls are checked before the handled_ test, because handled_ holds only names and
        // attributes; the callee's chain is visited later as a child.
        if (const auto* call = e.as<ast::Call>()) visit_call(*call);
        if (handled_.contains(&e)) return;
        if (const auto* attr = e.as<ast::Attribute>()) {
            visit_reference(*attr);
        } else if (const auto* name = e.as<ast::Name>()) {
            visit_bare_name(*name);
        }
    }

    void visit_reference(const ast::Attribute& outermost) {
        // resolve follows the whole chain, so the root and every attribute are marked handled and
        // the inner `pytest.mark` of `pytest.mark.skipif` is not reported a second time.
        auto ref = resolve(&outermost);
        if (!ref) return;
        handled_.insert(ref->root);
        for (const ast::Attribute* a : ref->attributes) handled_.insert(a);
        // Only for member bindings such as `from pytest import skip; skip.Exception`: the name
        // comes from the import and cannot gain `outcomes.`, so the place is noted instead of
        // rewritten.
        if (!ref->binding->member.empty() && ref->path.size() >= 2 && ref->path[1] == "Exception" &&
            outcome_class(ref->path[0])) {
            note(outermost.start,
                 fmt::format("`{}.Exception`: velmora's {} has no Exception attribute; catch "
                             "velmora.outcomes.{}",
                             ref->root->id, ref->path[0], *outcome_class(ref->path[0])));
        }
        // References through velmora are not renamed; their marks are still recorded so that a
        // second run lists the same marks.
        if (ref->binding->package == Package::Velmora) {
            record_mark(*ref);
            return;
        }
        // A from-imported member keeps its name here, because the import line moves it; only the
        // mark path may change.
        if (!ref->binding->member.empty()) {
            rename_mark(*ref);
            return;
        }
        // Always present: a resolved Attribute adds at least one element, and a package binding
        // adds none before it.
        std::string_view member = ref->path[0];
        PackageUse& use = package_uses_[ref->root->id];
        if (!is_movable(member)) {
            use.leftover = true;
            note(outermost.start,
                 fmt::format("`{}.{}` stays pytest's: {}", ref->root->id, member, why_no_equivalent(member)));
            if (ref->binding->aliased) use.aliased_leftovers.push_back(ref->root);
            return;
        }
        use.movable = true;
        // An aliased root stays as written because its import is retargeted; a plain `pytest`
        // becomes velmora's local name.
        if (!ref->binding->aliased) replace_name(*ref->root, velmora_name());
        // With a package binding, first_attribute is 0, so attributes[0] is the member's own
        // attribute: `pytest.yield_fixture` becomes `velmora.fixture`.
        if (member == kOldFixture) replace_view(ref->attributes[0]->attr, "fixture");
        // `pytest.skip.Exception` becomes `velmora.outcomes.Skipped`: the member attribute turns
        // into `outcomes` and `Exception` into the class.
        if (auto cls = outcome_class(member); cls && ref->path.size() >= 2 && ref->path[1] == "Exception") {
            replace_view(ref->attributes[0]->attr, "outcomes");
            replace_view(ref->attributes[1]->attr, std::string(*cls));
        }
        rename_mark(*ref);
    }

    // `pytest.mark.skipif` becomes `velmora.mark.skip`; a custom mark is noted for registration.
    void rename_mark(const Reference& ref) {
        // attribute_at maps path index 1 to the right node either way: `pytest.mark.skipif` gives
        // the second attribute, `mark.skipif` after a from-import gives the first. `skipif`
        // returns before record_mark, since it is built in.
        if (ref.path.size() < 2 || ref.path[0] != "mark") return;
        std::string_view mark = ref.path[1];
        if (mark == "skipif") {
            if (const ast::Attribute* attr = ref.attribute_at(1)) replace_view(attr->attr, "skip");
            return;
        }
        record_mark(ref);
    }

    // Also for marks already written for velmora, so a second run lists the same places.
    void record_mark(const Reference& ref) {
        // `filterwarnings` is noted and, not being built in, also recorded; `pytest.mark.slow`
        // adds "slow" to out_.marks.
        if (ref.path.size() < 2 || ref.path[0] != "mark") return;
        if (ref.path[1] == "filterwarnings") {
            note(ref.root->start,
                 "`mark.filterwarnings` has no effect under velmora: use [tool.velmora] "
                 "filterwarnings or warnings.catch_warnings in the test");
        }
        if (!is_builtin_mark(ref.path[1])) out_.marks.insert(std::string(ref.path[1]));
    }

    // Reached only for names outside a handled chain, such as a bare `pytest` passed as a value.
    // Member bindings and velmora names are skipped.
    void visit_bare_name(const ast::Name& name) {
        const Binding* binding = binding_of(name.id);
        if (!binding || binding->package != Package::Pytest || !binding->member.empty()) return;
        PackageUse& use = package_uses_[name.id];
        use.leftover = true;
        note(name.start, fmt::format("`{}` stays pytest's: the module itself is used here", name.id));
        if (binding->aliased) use.aliased_leftovers.push_back(&name);
    }

    // `request.config` and kin: velmora's request offers less than pytest's.
    void check_request_use(const ast::Attribute& attr) {
        // Matches only a variable literally named `request`; `request.config` is noted, while
        // `request.node.name` passes both tests.
        const auto* owner = attr.value->as<ast::Name>();
        if (owner && owner->id == "request" && !one_of(attr.attr, kRequestMembers)) {
            note(attr.start, fmt::format("`request.{}`: velmora's request has no `{}`", attr.attr, attr.attr));
            return;
        }
        const auto* node = attr.value->as<ast::Attribute>();
        const auto* node_owner = node ? node->value->as<ast::Name>() : nullptr;
        if (node_owner && node_owner->id == "request" && node->attr == "node" && !one_of(attr.attr, kNodeMembers)) {
            note(attr.start, fmt::format("`request.node.{}`: velmora's test node has no `{}`", attr.attr, attr.attr));
        }
    }

    // ------------------------------------------------------------------------------------------
    // Calls

    const ast::Keyword* keyword(const ast::Call& call, std::string_view name) const {
        // Returns the first keyword with that name, or null.
        for (const ast::Keyword* k : call.keywords) {
            if (k->arg == name) return k;
        }
        return nullptr;
    }

    // One finding for each listed keyword the call passes, with the reason paired to it.
    void unsupported_keywords(const ast::Call& call, std::string_view api,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> keywords) {
        for (const auto& [name, why] : keywords) {
            if (const ast::Keyword* k = keyword(call, name))
                note(k->start, fmt::format("`{}({}=...)`: {}", api, name, why));
        }
    }

    // The arguments velmora has no counterpart for are checked on calls already written for
    // velmora too, so a second run lists the same places.
    void visit_call(const ast::Call& call) {
        // Calls through unbound names are ignored. A pytest package call whose first member has no
        // equivalent returns early, since visit_reference already noted that member.
        auto ref = resolve(call.func);
        if (!ref) return;
        const bool pytest_api = ref->binding->package == Package::Pytest;
        if (pytest_api && ref->binding->member.empty() && !ref->path.empty() && !is_movable(ref->path[0])) return;
        const std::string api = ref->joined();
        if (api == "fixture" || api == kOldFixture) {
            fixture_call(call, pytest_api);
        } else if (api == "mark.skip" && pytest_api) {
            skip_mark_call(call);
        } else if (api == "mark.skipif" || api == "mark.skip") {
            if (call.args.size() > 1)
                note(call.start,
                     "several skip conditions: velmora's skip takes one; join them "
                     "with `or`");
        } else if (api == "mark.xfail") {
            if (call.args.size() > 1)
                note(call.start,
                     "several xfail conditions: velmora's xfail takes one; join them "
                     "with `or`");
            unsupported_keywords(call, "mark.xfail", {{"run", "velmora always runs an xfail test"}});
        } else if (api == "mark.parametrize") {
            unsupported_keywords(call, "mark.parametrize",
                                 {{"indirect", "velmora passes parametrize values to the test itself"},
                                  {"scope", "velmora's parametrize has no scope"}});
            if (call.args.size() > 2)
                note(call.start,
                     "`mark.parametrize` with more than two positional arguments: "
                     "velmora takes argnames, argvalues and ids=");
        } else if (api == "mark.timeout") {
            if (call.args.size() > 1)
                note(call.start, "`mark.timeout` with a method: velmora's timeout takes seconds only");
            unsupported_keywords(call, "mark.timeout",
                                 {{"method", "velmora's timeout takes seconds only"},
                                  {"func_only", "velmora's timeout takes seconds only"}});
        } else if (api == "skip") {
            unsupported_keywords(call, "skip", {{"msg", "velmora's skip takes reason"}});
        } else if (api == "fail") {
            unsupported_keywords(
                call, "fail",
                {{"pytrace", "velmora always shows the traceback"}, {"msg", "velmora's fail takes message"}});
        } else if (api == "importorskip") {
            unsupported_keywords(call, "importorskip", {{"exc_type", "velmora skips on ImportError only"}});
        } else if (api == "raises") {
            unsupported_keywords(call, "raises", {{"message", "gone from pytest too; check the text after the block"}});
        }
    }

    // Only a literal str scope is understood. From pytest, `scope="session"` becomes
    // `shared=True`: the keyword's name (from its start, over the length of its name) and its
    // value are replaced separately. Fixtures already written for velmora keep their scope.
    void fixture_call(const ast::Call& call, bool pytest_api) {
        const ast::Keyword* scope = keyword(call, "scope");
        if (!scope) return;
        const auto* constant = scope->value->as<ast::Constant>();
        auto value = constant ? ast::string_value(*constant) : std::nullopt;
        // A value that is not a str constant, such as a name or a call, is only noted.
        if (!value || constant->value_kind != ast::ConstantKind::Str) {
            note(scope->start, "`fixture(scope=...)` chosen at run time: velmora needs a literal scope");
            return;
        }
        if (*value == "session" && pytest_api) {
            replace(scope->start, scope->start + static_cast<uint32_t>(scope->arg.size()), "shared");
            replace(scope->value->start, scope->value->end, "True");
        } else if (*value == "package") {
            note(scope->start,
                 "`fixture(scope=\"package\")`: velmora has no package scope; use shared=True (once "
                 "per process) or scope=\"module\"");
        }
    }

    // pytest's skip mark takes the reason as its positional argument; velmora's takes a condition.
    void skip_mark_call(const ast::Call& call) {
        // No arguments needs nothing; a positional reason together with `reason=` is noted and
        // left as is.
        if (call.args.empty() || keyword(call, "reason")) {
            if (!call.args.empty()) note(call.start, "`mark.skip` with a positional argument and reason=");
            return;
        }
        const ast::Expr* reason = call.args[0];
        if (call.args.size() > 1 || reason->as<ast::Starred>()) {
            note(call.start, "several skip conditions: velmora's skip takes one; join them with `or`");
            return;
        }
        // The insertion goes before any parentheses around the argument: `mark.skip("slow")`
        // becomes `mark.skip(reason="slow")`.
        uint32_t at = start_with_parens(*reason);
        replace(at, at, "reason=");
    }

    // ------------------------------------------------------------------------------------------
    // Functions: fixtures defined, fixtures requested

    bool is_fixture_decorator(const ast::Expr* decorator) const {
        // Accepts `@fixture` and `@fixture(...)` in any import form, from either package.
        if (const auto* call = decorator->as<ast::Call>()) decorator = call->func;
        auto ref = resolve(decorator);
        if (!ref) return false;
        std::string api = ref->joined();
        return api == "fixture" || api == kOldFixture;
    }

    // Fixtures record their name. Besides fixtures, only functions whose names begin with "test"
    // go on, including `testfoo`. Positional-only, ordinary and keyword-only parameters are
    // checked; `*args` and `**kwargs` are not.
    void visit_function(const ast::FunctionDef& f) {
        bool fixture = std::any_of(f.decorator_list.begin(), f.decorator_list.end(),
                                   [&](const ast::Expr* d) { return is_fixture_decorator(d); });
        if (fixture) out_.fixtures_defined.insert(fixture_name(f));
        if (!fixture && !f.name.starts_with("test")) return;
        auto requested = [&](const ast::Arg* a) {
            if (a && one_of(a->arg, kPytestOnlyFixtures)) {
                out_.pytest_only_fixtures.push_back({std::string(a->arg), ast::offset_to_line(lines_, a->start)});
            }
        };
        bool takes_request = false;
        auto each_parameter = [&](auto&& visit) {
            for (const ast::Arg* a : f.args->posonlyargs) visit(a);
            for (const ast::Arg* a : f.args->args) visit(a);
            for (const ast::Arg* a : f.args->kwonlyargs) visit(a);
        };
        each_parameter([&](const ast::Arg* a) {
            requested(a);
            takes_request = takes_request || a->arg == "request";
        });
        if (takes_request) check_request_uses(f);
    }

    // The uses of the `request` fixture in a test or fixture that requests it.
    void check_request_uses(const ast::FunctionDef& f) {
        // Walks the whole body, nested functions and lambdas included, so a `request` there is
        // checked as well.
        std::vector<ast::AnyNode> stack;
        for (const ast::Stmt* s : f.body) stack.push_back({ast::AnyNode::Type::Stmt, s});
        while (!stack.empty()) {
            ast::AnyNode node = stack.back();
            stack.pop_back();
            if (node.type == ast::AnyNode::Type::Expr) {
                if (const auto* attr = static_cast<const ast::Expr*>(node.ptr)->as<ast::Attribute>())
                    check_request_use(*attr);
            }
            ast::for_each_child(node, [&](ast::AnyNode child) { stack.push_back(child); });
        }
    }

    // The first fixture decorator call with a literal `name=` wins: `@pytest.fixture(name="db")
    // def make_db` gives "db"; otherwise the function's own name.
    std::string fixture_name(const ast::FunctionDef& f) const {
        for (const ast::Expr* d : f.decorator_list) {
            const auto* call = d->as<ast::Call>();
            if (!call || !is_fixture_decorator(d)) continue;
            const ast::Keyword* name = keyword(*call, "name");
            const auto* constant = name ? name->value->as<ast::Constant>() : nullptr;
            if (auto value = constant ? ast::string_value(*constant) : std::nullopt) return *value;
        }
        return std::string(f.name);
    }

    // ------------------------------------------------------------------------------------------
    // Module and class statements

    static bool is_named(const ast::Expr* target, std::string_view name) {
        const auto* n = target ? target->as<ast::Name>() : nullptr;
        return n && n->id == name;
    }

    // The single name an assignment binds, when it binds one.
    static const ast::Name* assigned_name(const ast::Stmt& s) {
        // A single plain target or an annotated assignment with a value; tuple targets, `a = b =
        // …` and bare annotations give null.
        if (const auto* assign = s.as<ast::Assign>(); assign && assign->targets.size() == 1) {
            return assign->targets[0]->as<ast::Name>();
        }
        if (const auto* ann = s.as<ast::AnnAssign>(); ann && ann->value) return ann->target->as<ast::Name>();
        return nullptr;
    }

    // Matches on the last dotted component, so `unittest.TestCase` and `MyTestCase` both count,
    // and such classes are skipped.
    static bool looks_like_unittest(const ast::ClassDef& c) {
        for (const ast::Expr* base : c.bases) {
            std::string_view last;
            if (const auto* n = base->as<ast::Name>()) last = n->id;
            if (const auto* a = base->as<ast::Attribute>()) last = a->attr;
            if (last.ends_with("TestCase")) return true;
        }
        return false;
    }

    // In test modules only: `testfoo` and `test` are flagged, `test_foo` is not.
    void check_test_name(const ast::FunctionDef& f) {
        if (options_.test_module && f.name.starts_with("test") && !f.name.starts_with("test_")) {
            note(f.start,
                 fmt::format("`{}` is a test for pytest, not for velmora, which runs functions named test_*; "
                             "rename it",
                             f.name));
        }
    }

    void check_module_statements() {
        for (const ast::Stmt* s : ast::executed_statements(body_)) {
            if (const ast::Name* target = assigned_name(*s)) {
                // Only the target name is edited; the value stays as written.
                if (target->id == "pytestmark") replace_name(*target, "vel_mark");
                if (target->id == "pytest_plugins") {
                    note(s->start,
                         "`pytest_plugins`: velmora loads no pytest plugins; import the fixtures in "
                         "conftest.py or list plugins in [tool.velmora] plugins");
                }
            }
            if (const auto* f = s->as<ast::FunctionDef>()) {
                // Hooks are noted in any module, xunit functions only in test modules; each def's
                // name is checked as a test either way.
                if (f->name.starts_with("pytest_")) {
                    note(f->start, fmt::format("pytest hook `{}`: velmora does not call it", f->name));
                } else if (options_.test_module && one_of(f->name, kModuleXunit)) {
                    note(f->start,
                         fmt::format("`{}`: velmora does not call xunit-style set-up; turn it into an "
                                     "autouse fixture",
                                     f->name));
                }
                check_test_name(*f);
            }
            const auto* c = s->as<ast::ClassDef>();
            if (c && options_.test_module && c->name.starts_with("Test") && !looks_like_unittest(*c)) {
                check_test_class(*c);
            }
        }
    }

    // Runs only for `Test*` classes of a test module that do not look like unittest classes.
    void check_test_class(const ast::ClassDef& c) {
        for (const ast::Stmt* s : ast::executed_statements(c.body)) {
            if (const ast::Name* target = assigned_name(*s); target && target->id == "pytestmark") {
                note(s->start,
                     "class-level `pytestmark`: velmora reads marks of a class from its decorators; "
                     "decorate the class instead");
            }
            const auto* f = s->as<ast::FunctionDef>();
            if (!f) continue;
            if (one_of(f->name, kClassXunit)) {
                note(f->start,
                     fmt::format("`{}.{}`: velmora does not call xunit-style set-up; turn it into an "
                                 "autouse fixture",
                                 c.name, f->name));
            }
            check_test_name(*f);
        }
    }

    // ------------------------------------------------------------------------------------------
    // Imports, rewritten last: whether pytest stays imported depends on every use.

    void rewrite_imports() {
        // Runs after the walk, so package_uses_ already holds every use of each name bound to
        // pytest.
        for_each_statement([&](const ast::Stmt& s) {
            if (const auto* import = s.as<ast::Import>()) {
                for (const ast::Alias& alias : import->names) {
                    if (alias.name == "pytest") rewrite_import_alias(alias);
                }
            } else if (const auto* from = s.as<ast::ImportFrom>();
                       from && from->level == 0 && from->module == "pytest") {
                rewrite_import_from(*from);
            }
        });
    }

    void rewrite_import_alias(const ast::Alias& alias) {
        std::string_view local = alias.asname.empty() ? alias.name : alias.asname;
        // A name with no recorded uses has neither flag, so it falls into the rename branch.
        const PackageUse& use = package_uses_[local];
        // This is the only early return: any other pair changes the import.
        if (use.leftover && !use.movable) return;  // every use stays pytest's: so does the import
        // `import pytest` becomes `import velmora`, and `import pytest as pt` becomes `import
        // velmora as pt`.
        if (!use.leftover) {
            replace_view(alias.name, "velmora");
        } else if (!alias.asname.empty()) {
            // The alias now names velmora; the uses that stay pytest's name pytest itself.
            replace_view(alias.name, "velmora");
            // Mixed uses under an alias: `import pytest as pt` becomes `import velmora as pt,
            // pytest`, and leftovers such as `pt.Config` become `pytest.Config`.
            replace(alias.end, alias.end, ", pytest");
            for (const ast::Name* name : use.aliased_leftovers) replace_name(*name, "pytest");
        } else if (!velmora_name_) {
            // Mixed uses without an alias: the moved uses were renamed to `velmora`, so the import
            // names both. When velmora is already imported, the import is left as it is.
            replace_view(alias.name, "velmora, pytest");
        }
    }

    // `from pytest import a, B`: the names velmora has come from velmora, the rest from pytest
    // in a second statement on the same line.
    void rewrite_import_from(const ast::ImportFrom& from) {
        std::vector<const ast::Alias*> moved;
        std::vector<const ast::Alias*> kept;
        for (const ast::Alias& alias : from.names) {
            // One `*` leaves the whole statement untouched: the note is the only result.
            if (alias.name == "*") {
                note(from.start, "`from pytest import *`: import the names you use from velmora");
                return;
            }
            (is_movable(alias.name) ? moved : kept).push_back(&alias);
        }
        for (const ast::Alias* alias : kept) {
            note(alias->start, fmt::format("`{}` stays pytest's: {}", alias->name, why_no_equivalent(alias->name)));
        }
        // No movable name: the statement stays pytest's.
        if (moved.empty()) return;
        replace_view(from.module, "velmora");
        for (const ast::Alias* alias : moved) {
            if (alias->name != kOldFixture) continue;
            // Keeps the local name working: `from pytest import yield_fixture` becomes `from
            // velmora import fixture as yield_fixture`; with an existing alias only the imported
            // name changes.
            replace_view(alias->name, alias->asname.empty() ? "fixture as yield_fixture" : "fixture");
        }
        if (kept.empty()) return;
        remove_aliases(from);
        std::string names;
        for (const ast::Alias* alias : kept) {
            if (!names.empty()) names += ", ";
            // Copied from the source with any `as` part, so kept aliases keep their local names.
            names += source_.substr(alias->start, alias->end - alias->start);
        }
        // `from pytest import raises, Config` ends as `from velmora import raises; from pytest
        // import Config`.
        replace(from.end, from.end, fmt::format("; from pytest import {}", names));
    }

    // Deletes the kept aliases from the import list: one before the last moved alias takes the
    // text up to the next alias with it; the run after the last moved alias goes with the comma
    // that precedes it.
    void remove_aliases(const ast::ImportFrom& from) {
        // With `a, K1, b, K2`, where `a` and `b` move, last_moved is 2: K1 is removed from its
        // start up to `b`, taking ", " with it, and ", K2" is removed from the end of `b` to the
        // end of K2, leaving `a, b`.
        const ast::Span<ast::Alias>& names = from.names;
        std::size_t last_moved = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (is_movable(names[i].name)) last_moved = i;
        }
        for (std::size_t i = 0; i < last_moved; ++i) {
            if (!is_movable(names[i].name)) replace(names[i].start, names[i + 1].start, "");
        }
        if (last_moved + 1 < names.size()) replace(names[last_moved].end, names[names.size() - 1].end, "");
    }

    // ------------------------------------------------------------------------------------------

    void finish() {
        // Sorted by start then end; the stable sort keeps insertions at the same offset in the
        // order they were recorded, such as "reason=" after other edits there.
        auto by_position = [](const Edit& a, const Edit& b) {
            return std::tie(a.start, a.end) < std::tie(b.start, b.end);
        };
        std::stable_sort(out_.edits.begin(), out_.edits.end(), by_position);
        // std::unique drops only adjacent equal edits, which the sort has brought together.
        out_.edits.erase(std::unique(out_.edits.begin(), out_.edits.end()), out_.edits.end());
        // Findings are ordered by line only, so those on one line keep their recording order;
        // unique then drops an equal finding that directly follows another.
        std::stable_sort(out_.findings.begin(), out_.findings.end(),
                         [](const Finding& a, const Finding& b) { return a.line < b.line; });
        out_.findings.erase(std::unique(out_.findings.begin(), out_.findings.end()), out_.findings.end());
    }

    std::string_view source_;
    const ast::Span<ast::Stmt*>& body_;
    std::vector<ast::Token> tokens_;
    ast::LineIndex lines_;
    SourceOptions options_;
    // One binding per local name for the whole module; a later binding of the same name overwrites
    // the earlier one.
    std::map<std::string_view, Binding> bindings_;
    // Keyed by the local name bound to the pytest package, shared by the walk and
    // rewrite_import_alias.
    std::map<std::string_view, PackageUse> package_uses_;
    std::optional<std::string> velmora_name_;  // how the module already names velmora, if it does
    // Holds pointers to Name and Attribute nodes, compared by address only.
    std::unordered_set<const void*> handled_;  // names and attributes read as part of a longer chain
    SourceMigration out_;
};

}  // namespace

// `skipif` counts as built in because it is renamed to velmora's `skip`.
bool is_builtin_mark(std::string_view name) { return one_of(name, kBuiltinMarks) || name == "skipif"; }

std::expected<SourceMigration, ast::SyntaxError> migrate_source(std::string_view source, const SourceOptions& options) {
    ast::Arena arena;
    // The arena owns the tree that body refers to, and it lives until run has returned.
    auto body = ast::parse_module_into(source, arena);
    if (!body) return std::unexpected(body.error());
    ast::TokenizeResult tokens = ast::tokenize(source);
    // The tokens serve only start_with_parens; a syntax error is returned before any token or edit
    // is made.
    return Migrator(source, *body, std::move(tokens.tokens), options).run();
}

std::string apply_edits(std::string_view source, const std::vector<Edit>& edits) {
    std::string out;
    // Edits are expected in the order finish leaves them. Each step copies the untouched text
    // before an edit, then its replacement, and resumes at the edit's end; an insertion has start
    // equal to end. For example, "pytest.raises" with the edit {0, 6, "velmora"} gives
    // "velmora.raises".
    out.reserve(source.size() + 64);
    uint32_t at = 0;
    for (const Edit& edit : edits) {
        out.append(source.substr(at, edit.start - at));
        out.append(edit.replacement);
        at = edit.end;
    }
    out.append(source.substr(at));
    return out;
}

}  // namespace velmora::migrate
