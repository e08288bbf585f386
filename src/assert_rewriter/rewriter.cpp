// Rewrites assert statements into explicit checks that keep their operands:
//
//     assert f(x) == y, msg          _velmora_l = f(x)
//                            ==>     _velmora_r = y
//                                    if not (_velmora_l == _velmora_r):
//                                        raise _VelmoraAssertionError(_velmora_l, _velmora_r, "==", msg)
//
// Everything is done on the interpreter's own `ast` objects: the tree comes from `ast.parse` and
// is edited in place, new nodes are made by calling the `ast` node classes.
#include "assert_rewriter/rewriter.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::assert_rewriter {

namespace {

using bridge::py::Ref;
using bridge::py::Result;
using Statements = std::vector<Ref>;

// The operator text passed to _VelmoraAssertionError, by comparison operator class.
const char* op_str(std::string_view op_class) {
    static constexpr std::pair<std::string_view, const char*> table[] = {
        {"Eq", "=="},  {"NotEq", "!="}, {"Lt", "<"},         {"LtE", "<="}, {"Gt", ">"},
        {"GtE", ">="}, {"Is", "is"},    {"IsNot", "is not"}, {"In", "in"},  {"NotIn", "not in"},
    };
    for (const auto& [name, text] : table) {
        if (name == op_class) return text;
    }
    return nullptr;
}

std::string_view type_name(PyObject* obj) { return _PyType_Name(Py_TYPE(obj)); }

// For each outermost enclosing function, the lines of its asserts that have no message.
struct BareAssertCtx {
    std::vector<std::string> function_stack;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> bare_asserts;  // first-seen order

    void record(std::int64_t lineno) {
        if (function_stack.empty()) return;
        const std::string& outer = function_stack.front();
        auto it = std::find_if(bare_asserts.begin(), bare_asserts.end(),
                               [&](const auto& entry) { return entry.first == outer; });
        if (it == bare_asserts.end()) it = bare_asserts.insert(bare_asserts.end(), {outer, {}});
        it->second.push_back(lineno);
    }

    Result<Ref> into_py_dict() {
        VELMORA_TRY(dict, bridge::py::checked(PyDict_New()));
        for (auto& [name, lines] : bare_asserts) {
            std::sort(lines.begin(), lines.end());
            VELMORA_TRY(list, bridge::py::checked(PyList_New(static_cast<Py_ssize_t>(lines.size()))));
            for (std::size_t i = 0; i < lines.size(); ++i) {
                VELMORA_TRY(number, bridge::py::checked(PyLong_FromLongLong(lines[i])));
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), number.release());
            }
            if (PyDict_SetItemString(dict.get(), name.c_str(), list.get()) < 0) {
                return std::unexpected(bridge::py::fetch_error());
            }
        }
        return dict;
    }
};

Result<Ref> list_of(Statements items) {
    VELMORA_TRY(list, bridge::py::checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
    }
    return list;
}

Result<Ref> list_of_one(Ref item) {
    Statements items;
    items.push_back(std::move(item));
    return list_of(std::move(items));
}

// Where the assert being replaced stands in the source.
struct Position {
    Ref lineno;
    Ref col_offset;
    // The end too: left unset, `ast.fix_missing_locations` would copy the end of the enclosing
    // node, which for a module-level assert below line 1 is a range that `compile` rejects.
    Ref end_lineno;
    Ref end_col_offset;
};

// Builds the replacement nodes of one assert; every node gets the assert's position.
class NodeBuilder {
public:
    NodeBuilder(PyObject* ast, Position pos) : ast_(ast), pos_(std::move(pos)) {}

    Result<Ref> node(const char* cls, std::initializer_list<std::pair<const char*, PyObject*>> fields) const {
        VELMORA_TRY(type, bridge::py::getattr(ast_, cls));
        VELMORA_TRY(kwargs, bridge::py::checked(PyDict_New()));
        for (const auto& [name, value] : fields) {
            if (PyDict_SetItemString(kwargs.get(), name, value) < 0) return std::unexpected(bridge::py::fetch_error());
        }
        for (const auto& [name, value] :
             {std::pair{"lineno", &pos_.lineno}, std::pair{"col_offset", &pos_.col_offset},
              std::pair{"end_lineno", &pos_.end_lineno}, std::pair{"end_col_offset", &pos_.end_col_offset}}) {
            if (PyDict_SetItemString(kwargs.get(), name, value->get()) < 0)
                return std::unexpected(bridge::py::fetch_error());
        }
        VELMORA_TRY(no_args, bridge::py::checked(PyTuple_New(0)));
        return bridge::py::checked(PyObject_Call(type.get(), no_args.get(), kwargs.get()));
    }

    // A fresh Load(), Store() or Not(); these carry no position.
    Result<Ref> singleton(const char* cls) const {
        VELMORA_TRY(type, bridge::py::getattr(ast_, cls));
        return bridge::py::checked(PyObject_CallNoArgs(type.get()));
    }

    Result<Ref> name_load(const char* id) const {
        VELMORA_TRY(name, bridge::py::str(id));
        VELMORA_TRY(load, singleton("Load"));
        return node("Name", {{"id", name.get()}, {"ctx", load.get()}});
    }

    Result<Ref> assign(const char* id, PyObject* value) const {
        VELMORA_TRY(name, bridge::py::str(id));
        VELMORA_TRY(store, singleton("Store"));
        VELMORA_TRY(target, node("Name", {{"id", name.get()}, {"ctx", store.get()}}));
        VELMORA_TRY(targets, list_of_one(std::move(target)));
        return node("Assign", {{"targets", targets.get()}, {"value", value}});
    }

    Result<Ref> constant(PyObject* value) const { return node("Constant", {{"value", value}}); }

    Result<Ref> constant_str(const char* text) const {
        VELMORA_TRY(value, bridge::py::str(text));
        return constant(value.get());
    }

    // _VelmoraAssertionError(*args)
    Result<Ref> call(Statements args) const {
        VELMORA_TRY(func, name_load("_VelmoraAssertionError"));
        VELMORA_TRY(arg_list, list_of(std::move(args)));
        VELMORA_TRY(keywords, bridge::py::checked(PyList_New(0)));
        return node("Call", {{"func", func.get()}, {"args", arg_list.get()}, {"keywords", keywords.get()}});
    }

    Result<Ref> raise(PyObject* exc) const { return node("Raise", {{"exc", exc}}); }

    // del <names>
    Result<Ref> del(std::initializer_list<const char*> ids) const {
        Statements targets;
        for (const char* id : ids) {
            VELMORA_TRY(name, bridge::py::str(id));
            VELMORA_TRY(ctx, singleton("Del"));
            VELMORA_TRY(target, node("Name", {{"id", name.get()}, {"ctx", ctx.get()}}));
            targets.push_back(std::move(target));
        }
        VELMORA_TRY(target_list, list_of(std::move(targets)));
        return node("Delete", {{"targets", target_list.get()}});
    }

    // if not <test>: <body>
    // else: del <temporaries>
    // A passing check lets go of the values it kept, so a test that watches an object's lifetime
    // (weak references, finalizers, open files) sees the same thing as with a plain assert.
    Result<Ref> if_not_raise(PyObject* test, PyObject* body, Ref release) const {
        VELMORA_TRY(op, singleton("Not"));
        VELMORA_TRY(negated, node("UnaryOp", {{"op", op.get()}, {"operand", test}}));
        VELMORA_TRY(orelse, list_of_one(std::move(release)));
        return node("If", {{"test", negated.get()}, {"body", body}, {"orelse", orelse.get()}});
    }

    // if not <test>: raise _VelmoraAssertionError(<left>, <right>, <op>, <msg>)
    Result<Ref> check(PyObject* test, const char* left, const char* right, const char* op, PyObject* msg) const {
        Statements args;
        VELMORA_TRY(left_arg, name_load(left));
        VELMORA_TRY(right_arg, name_load(right));
        VELMORA_TRY(op_arg, constant_str(op));
        args.push_back(std::move(left_arg));
        args.push_back(std::move(right_arg));
        args.push_back(std::move(op_arg));
        args.push_back(Ref::borrow(msg));
        VELMORA_TRY(exc, call(std::move(args)));
        VELMORA_TRY(raised, raise(exc.get()));
        VELMORA_TRY(body, list_of_one(std::move(raised)));
        VELMORA_TRY(release, std::string_view(right) == "_velmora_no_rhs" ? del({left}) : del({left, right}));
        return if_not_raise(test, body.get(), std::move(release));
    }

private:
    PyObject* ast_;
    Position pos_;
};

// `assert left <op> right`: keep both operands. No replacement for chained comparisons or
// operators without a text.
Result<Statements> rewrite_compare(const NodeBuilder& build, PyObject* test, PyObject* msg) {
    VELMORA_TRY(comparators, bridge::py::getattr(test, "comparators"));
    Py_ssize_t count = PyObject_Length(comparators.get());
    if (count < 0) return std::unexpected(bridge::py::fetch_error());
    if (count != 1) return Statements{};
    VELMORA_TRY(ops, bridge::py::getattr(test, "ops"));
    VELMORA_TRY(op, bridge::py::checked(PySequence_GetItem(ops.get(), 0)));
    const char* text = op_str(type_name(op.get()));
    if (!text) return Statements{};
    VELMORA_TRY(left, bridge::py::getattr(test, "left"));
    VELMORA_TRY(right, bridge::py::checked(PySequence_GetItem(comparators.get(), 0)));

    VELMORA_TRY(assign_left, build.assign("_velmora_l", left.get()));
    VELMORA_TRY(assign_right, build.assign("_velmora_r", right.get()));
    VELMORA_TRY(compare_left, build.name_load("_velmora_l"));
    VELMORA_TRY(compare_right, build.name_load("_velmora_r"));
    VELMORA_TRY(op_list, list_of_one(std::move(op)));
    VELMORA_TRY(comparator_list, list_of_one(std::move(compare_right)));
    VELMORA_TRY(
        compare,
        build.node("Compare",
                   {{"left", compare_left.get()}, {"ops", op_list.get()}, {"comparators", comparator_list.get()}}));
    VELMORA_TRY(check, build.check(compare.get(), "_velmora_l", "_velmora_r", text, msg));

    Statements out;
    out.push_back(std::move(assign_left));
    out.push_back(std::move(assign_right));
    out.push_back(std::move(check));
    return out;
}

// Any other assert: keep the tested value.
Result<Statements> rewrite_value(const NodeBuilder& build, PyObject* test, PyObject* msg) {
    VELMORA_TRY(assign, build.assign("_velmora_v", test));
    VELMORA_TRY(value, build.name_load("_velmora_v"));
    VELMORA_TRY(check, build.check(value.get(), "_velmora_v", "_velmora_no_rhs", "", msg));
    Statements out;
    out.push_back(std::move(assign));
    out.push_back(std::move(check));
    return out;
}

class Rewriter {
public:
    explicit Rewriter(PyObject* ast) : ast_(ast) {}

    // Walks one statement list, replacing asserts in place. The list changes under the walk, so
    // its length is read again before every step.
    Result<void> rewrite_body(PyObject* list) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list);) {
            Ref stmt = Ref::borrow(PyList_GET_ITEM(list, i));
            std::string_view kind = type_name(stmt.get());
            if (kind != "Assert") {
                VELMORA_TRY_VOID(visit(stmt.get(), kind));
                ++i;
                continue;
            }
            VELMORA_TRY(replacement, handle_assert(stmt.get()));
            if (replacement.empty()) {
                ++i;
                continue;
            }
            auto n = static_cast<Py_ssize_t>(replacement.size());
            VELMORA_TRY(new_items, list_of(std::move(replacement)));
            if (PyList_SetSlice(list, i, i + 1, new_items.get()) < 0) return std::unexpected(bridge::py::fetch_error());
            i += n;
        }
        return {};
    }

    BareAssertCtx& context() { return ctx_; }

private:
    Result<void> visit(PyObject* stmt, std::string_view kind) {
        if (kind == "FunctionDef" || kind == "AsyncFunctionDef") {
            VELMORA_TRY(name, bridge::py::getattr(stmt, "name"));
            VELMORA_TRY(text, bridge::py::to_utf8(name.get()));
            ctx_.function_stack.push_back(std::move(text));
            auto walked = walk_field(stmt, "body");
            ctx_.function_stack.pop_back();
            return walked;
        }
        if (kind == "ClassDef" || kind == "With" || kind == "AsyncWith") return walk_field(stmt, "body");
        if (kind == "If" || kind == "For" || kind == "AsyncFor" || kind == "While") {
            VELMORA_TRY_VOID(walk_field(stmt, "body"));
            return walk_field(stmt, "orelse");
        }
        if (kind == "Try" || kind == "TryStar") {
            for (const char* field : {"body", "orelse", "finalbody"}) VELMORA_TRY_VOID(walk_field(stmt, field));
            return walk_each(stmt, "handlers");
        }
        if (kind == "Match") return walk_each(stmt, "cases");
        return {};
    }

    Result<Ref> list_field(PyObject* node, const char* field) {
        VELMORA_TRY(value, bridge::py::getattr(node, field));
        if (!PyList_Check(value.get())) {
            return std::unexpected(bridge::py::make_error(
                "TypeError",
                std::string("expected a list in field '") + field + "', got " + _PyType_Name(Py_TYPE(value.get()))));
        }
        return value;
    }

    Result<void> walk_field(PyObject* node, const char* field) {
        VELMORA_TRY(list, list_field(node, field));
        return rewrite_body(list.get());
    }

    // The `body` of every element of a list field (except handlers, match cases).
    Result<void> walk_each(PyObject* node, const char* field) {
        VELMORA_TRY(list, list_field(node, field));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
            Ref element = Ref::borrow(PyList_GET_ITEM(list.get(), i));
            VELMORA_TRY_VOID(walk_field(element.get(), "body"));
        }
        return {};
    }

    Result<Statements> handle_assert(PyObject* stmt) {
        VELMORA_TRY(msg, bridge::py::getattr(stmt, "msg"));
        VELMORA_TRY(lineno, bridge::py::getattr(stmt, "lineno"));
        if (msg.get() == Py_None) {
            long long line = PyLong_AsLongLong(lineno.get());
            if (line == -1 && PyErr_Occurred()) return std::unexpected(bridge::py::fetch_error());
            ctx_.record(line);
        }
        VELMORA_TRY(test, bridge::py::getattr(stmt, "test"));
        VELMORA_TRY(col_offset, bridge::py::getattr(stmt, "col_offset"));
        VELMORA_TRY(end_lineno, bridge::py::getattr(stmt, "end_lineno"));
        VELMORA_TRY(end_col_offset, bridge::py::getattr(stmt, "end_col_offset"));
        std::string_view kind = type_name(test.get());
        if (kind == "BoolOp") return Statements{};

        NodeBuilder build(
            ast_, Position{std::move(lineno), std::move(col_offset), std::move(end_lineno), std::move(end_col_offset)});
        // The message sits inside the raised call, so it is evaluated only when the check fails.
        Ref msg_node = std::move(msg);
        if (msg_node.get() == Py_None) {
            VELMORA_TRY(empty, build.constant_str(""));
            msg_node = std::move(empty);
        }
        if (kind == "Compare") return rewrite_compare(build, test.get(), msg_node.get());
        return rewrite_value(build, test.get(), msg_node.get());
    }

    PyObject* ast_;  // borrowed for the duration of one rewrite
    BareAssertCtx ctx_;
};

}  // namespace

bridge::py::Result<bridge::py::Ref> rewrite_asserts(PyObject* source, PyObject* filename) {
    VELMORA_TRY(ast, bridge::py::import("ast"));
    VELMORA_TRY(parse, bridge::py::getattr(ast.get(), "parse"));
    VELMORA_TRY(no_args, bridge::py::checked(PyTuple_New(0)));
    VELMORA_TRY(kwargs, bridge::py::checked(PyDict_New()));
    if (PyDict_SetItemString(kwargs.get(), "source", source) < 0 ||
        PyDict_SetItemString(kwargs.get(), "filename", filename) < 0) {
        return std::unexpected(bridge::py::fetch_error());
    }
    VELMORA_TRY(tree, bridge::py::checked(PyObject_Call(parse.get(), no_args.get(), kwargs.get())));

    Rewriter rewriter(ast.get());
    VELMORA_TRY(body, bridge::py::getattr(tree.get(), "body"));
    if (!PyList_Check(body.get())) {
        return std::unexpected(bridge::py::make_error("TypeError", "expected a list in field 'body' of the module"));
    }
    VELMORA_TRY_VOID(rewriter.rewrite_body(body.get()));

    // No `ast.fix_missing_locations` pass: every node made here carries its assert's full position
    // already, and that pass recurses once per level of the tree, so a valid module with a long
    // expression (a sum of a thousand terms) would fail with RecursionError.
    VELMORA_TRY(bare, rewriter.context().into_py_dict());
    return bridge::py::checked(PyTuple_Pack(2, tree.get(), bare.get()));
}

}  // namespace velmora::assert_rewriter
