/*
 * Lists the direct children of any node in the parsed Python tree as type-tagged AnyNode
 * references, so generic walkers do not need to know every node struct. for_each_child switches on
 * the tag and hands statements, expressions and patterns to stmt_children, expr_children and
 * pattern_children; it handles helper records such as arguments, comprehensions and handlers
 * itself. All of these report children through the small span and pointer wrappers in
 * visit_detail. The visitor gets one level only, so recursing is the caller's job. Optional
 * expression fields that are null produce no call, while statement, pattern, type-parameter and
 * keyword entries are passed on unchecked.
 */
#pragma once
// Generic access to the children of any tree node, for walkers that need every node (the tree
// depth check, searches over expressions). Walk with an explicit stack: trees can be deep.

#include <cstdint>

#include "discovery/python_ast/ast.h"

namespace velmora::discovery::python_ast {

// A reference to any node or helper record of the tree.
struct AnyNode {
    // Tells for_each_child which concrete struct `ptr` points to; the pointer is static_cast on
    // this tag alone, so a tag that does not match the object gives undefined behaviour.
    enum class Type : uint8_t {
        Stmt,
        Expr,
        Pattern,
        Arguments,
        Arg,
        Keyword,
        Alias,
        WithItem,
        Comprehension,
        ExceptHandler,
        MatchCase,
        TypeParam,
    };
    Type type;
    // A non-owning pointer into the tree: an AnyNode is valid only while the tree it came from is
    // alive.
    const void* ptr;
};

// Calls `visit(AnyNode)` for each direct child of `node`, in source order.
template <class Visit>
void for_each_child(AnyNode node, Visit&& visit);

// The nesting depth of a module's tree, counting the module as 1 and every node or helper record
// (arguments, keyword, alias, comprehension, ...) as one more level, the way CPython counts when
// it converts a tree to Python objects.
uint32_t tree_depth(const Span<Stmt*>& body);

// ----------------------------------------------------------------------------------------------

namespace visit_detail {

// A null entry produces no call, so the visitor cannot recover an element's position in the span
// from the order of calls.
template <class Visit>
void exprs(const Span<Expr*>& span, Visit& visit) {
    for (const Expr* e : span) {
        if (e) visit(AnyNode{AnyNode::Type::Expr, e});
    }
}
// There is no null check here, unlike exprs: every entry of a statement span must be non-null.
template <class Visit>
void stmts(const Span<Stmt*>& span, Visit& visit) {
    for (const Stmt* s : span) visit(AnyNode{AnyNode::Type::Stmt, s});
}
template <class Visit>
void patterns(const Span<Pattern*>& span, Visit& visit) {
    for (const Pattern* p : span) visit(AnyNode{AnyNode::Type::Pattern, p});
}
template <class Visit>
void expr(const Expr* e, Visit& visit) {
    if (e) visit(AnyNode{AnyNode::Type::Expr, e});
}
template <class Visit>
void type_params(const Span<TypeParam*>& span, Visit& visit) {
    for (const TypeParam* t : span) visit(AnyNode{AnyNode::Type::TypeParam, t});
}
// Comprehensions are stored by value, so each AnyNode points into the span's own storage rather
// than at a separate allocation.
template <class Visit>
void comprehensions(const Span<Comprehension>& span, Visit& visit) {
    for (const Comprehension& c : span) visit(AnyNode{AnyNode::Type::Comprehension, &c});
}

template <class Visit>
void stmt_children(const Stmt* s, Visit& visit) {
    switch (s->kind) {
        case StmtKind::FunctionDef:
        case StmtKind::AsyncFunctionDef: {
            // Both function kinds are read through the FunctionDef layout.
            auto* f = s->as<FunctionDef>();
            exprs(f->decorator_list, visit);
            type_params(f->type_params, visit);
            // Arguments is visited even when it has no parameters and is never checked for null,
            // so every function must carry an Arguments record.
            visit(AnyNode{AnyNode::Type::Arguments, f->args});
            expr(f->returns, visit);
            stmts(f->body, visit);
            break;
        }
        case StmtKind::ClassDef: {
            auto* c = s->as<ClassDef>();
            exprs(c->decorator_list, visit);
            type_params(c->type_params, visit);
            exprs(c->bases, visit);
            // Class keywords are pointers reported without a null check, unlike bases, which go
            // through exprs.
            for (const Keyword* k : c->keywords) visit(AnyNode{AnyNode::Type::Keyword, k});
            stmts(c->body, visit);
            break;
        }
        case StmtKind::Return: expr(s->as<Return>()->value, visit); break;
        case StmtKind::Delete: exprs(s->as<Delete>()->targets, visit); break;
        case StmtKind::Assign:
            exprs(s->as<Assign>()->targets, visit);
            expr(s->as<Assign>()->value, visit);
            break;
        case StmtKind::TypeAlias:
            // The alias name is an expression node, so walkers see it as an ordinary Expr child.
            expr(s->as<TypeAlias>()->name, visit);
            type_params(s->as<TypeAlias>()->type_params, visit);
            expr(s->as<TypeAlias>()->value, visit);
            break;
        case StmtKind::AugAssign:
            expr(s->as<AugAssign>()->target, visit);
            expr(s->as<AugAssign>()->value, visit);
            break;
        case StmtKind::AnnAssign:
            expr(s->as<AnnAssign>()->target, visit);
            expr(s->as<AnnAssign>()->annotation, visit);
            expr(s->as<AnnAssign>()->value, visit);
            break;
        case StmtKind::For:
        case StmtKind::AsyncFor: {
            auto* f = s->as<For>();
            expr(f->target, visit);
            expr(f->iter, visit);
            stmts(f->body, visit);
            stmts(f->orelse, visit);
            break;
        }
        case StmtKind::While:
            expr(s->as<While>()->test, visit);
            stmts(s->as<While>()->body, visit);
            stmts(s->as<While>()->orelse, visit);
            break;
        case StmtKind::If:
            expr(s->as<If>()->test, visit);
            stmts(s->as<If>()->body, visit);
            stmts(s->as<If>()->orelse, visit);
            break;
        case StmtKind::With:
        case StmtKind::AsyncWith:
            // With items are held by value; each AnyNode takes the address of the element inside
            // the span.
            for (const WithItem& item : s->as<With>()->items) visit(AnyNode{AnyNode::Type::WithItem, &item});
            stmts(s->as<With>()->body, visit);
            break;
        case StmtKind::Match:
            expr(s->as<Match>()->subject, visit);
            // The subject comes first, then every case as its own MatchCase record; the patterns,
            // guards and bodies are reached one level further down.
            for (const MatchCase* c : s->as<Match>()->cases) visit(AnyNode{AnyNode::Type::MatchCase, c});
            break;
        case StmtKind::Raise:
            expr(s->as<Raise>()->exc, visit);
            expr(s->as<Raise>()->cause, visit);
            break;
        case StmtKind::Try:
        case StmtKind::TryStar: {
            auto* t = s->as<Try>();
            stmts(t->body, visit);
            // Handlers come between the try body and the else and finally bodies, which is the
            // order in which they appear in the source.
            for (const ExceptHandler* h : t->handlers) visit(AnyNode{AnyNode::Type::ExceptHandler, h});
            stmts(t->orelse, visit);
            stmts(t->finalbody, visit);
            break;
        }
        case StmtKind::Assert:
            expr(s->as<Assert>()->test, visit);
            expr(s->as<Assert>()->msg, visit);
            break;
        case StmtKind::Import:
            // Aliases are leaf records (the Alias case in for_each_child has no children), but
            // they still count as one node for the walkers.
            for (const Alias& a : s->as<Import>()->names) visit(AnyNode{AnyNode::Type::Alias, &a});
            break;
        case StmtKind::ImportFrom:
            for (const Alias& a : s->as<ImportFrom>()->names) visit(AnyNode{AnyNode::Type::Alias, &a});
            break;
        case StmtKind::Expr: expr(s->as<ExprStmt>()->value, visit); break;
        // These statements hold no child nodes, so they produce no calls.
        case StmtKind::Global:
        case StmtKind::Nonlocal:
        case StmtKind::Pass:
        case StmtKind::Break:
        case StmtKind::Continue: break;
    }
}

// Most expression kinds forward to expr or exprs, so missing optional parts such as a slice bound
// or a bare yield value produce no call.
template <class Visit>
void expr_children(const Expr* e, Visit& visit) {
    switch (e->kind) {
        case ExprKind::BoolOp: exprs(e->as<BoolOp>()->values, visit); break;
        case ExprKind::NamedExpr:
            expr(e->as<NamedExpr>()->target, visit);
            expr(e->as<NamedExpr>()->value, visit);
            break;
        case ExprKind::BinOp:
            expr(e->as<BinOp>()->left, visit);
            expr(e->as<BinOp>()->right, visit);
            break;
        case ExprKind::UnaryOp: expr(e->as<UnaryOp>()->operand, visit); break;
        case ExprKind::Lambda:
            visit(AnyNode{AnyNode::Type::Arguments, e->as<Lambda>()->args});
            expr(e->as<Lambda>()->body, visit);
            break;
        case ExprKind::IfExp:
            expr(e->as<IfExp>()->test, visit);
            expr(e->as<IfExp>()->body, visit);
            expr(e->as<IfExp>()->orelse, visit);
            break;
        case ExprKind::Dict: {
            auto* d = e->as<Dict>();
            // The loop runs over values and reads keys at the same index, so keys must be at least
            // as long as values; a null key produces only its value.
            for (size_t i = 0; i < d->values.size(); i++) {
                expr(d->keys[i], visit);
                expr(d->values[i], visit);
            }
            break;
        }
        case ExprKind::Set: exprs(e->as<Set>()->elts, visit); break;
        // The three single-element comprehension kinds share the Comp layout: first the element,
        // then each generator clause.
        case ExprKind::ListComp:
        case ExprKind::SetComp:
        case ExprKind::GeneratorExp:
            expr(e->as<Comp>()->elt, visit);
            comprehensions(e->as<Comp>()->generators, visit);
            break;
        case ExprKind::DictComp:
            expr(e->as<DictComp>()->key, visit);
            expr(e->as<DictComp>()->value, visit);
            comprehensions(e->as<DictComp>()->generators, visit);
            break;
        // These kinds share the UnaryValue layout, so a yield with no value produces no call.
        case ExprKind::Await:
        case ExprKind::Yield:
        case ExprKind::YieldFrom: expr(e->as<UnaryValue>()->value, visit); break;
        case ExprKind::Compare:
            expr(e->as<Compare>()->left, visit);
            exprs(e->as<Compare>()->comparators, visit);
            break;
        case ExprKind::Call:
            expr(e->as<Call>()->func, visit);
            exprs(e->as<Call>()->args, visit);
            for (const Keyword* k : e->as<Call>()->keywords) visit(AnyNode{AnyNode::Type::Keyword, k});
            break;
        case ExprKind::FormattedValue:
            expr(e->as<FormattedValue>()->value, visit);
            // A missing format spec is null and is skipped; a present one is itself an expression
            // node visited after the value.
            expr(e->as<FormattedValue>()->format_spec, visit);
            break;
        case ExprKind::JoinedStr: exprs(e->as<JoinedStr>()->values, visit); break;
        case ExprKind::Attribute: expr(e->as<Attribute>()->value, visit); break;
        case ExprKind::Subscript:
            expr(e->as<Subscript>()->value, visit);
            expr(e->as<Subscript>()->slice, visit);
            break;
        case ExprKind::Starred: expr(e->as<Starred>()->value, visit); break;
        case ExprKind::List:
        case ExprKind::Tuple: exprs(e->as<Sequence>()->elts, visit); break;
        case ExprKind::Slice:
            expr(e->as<Slice>()->lower, visit);
            expr(e->as<Slice>()->upper, visit);
            expr(e->as<Slice>()->step, visit);
            break;
        // Constants and names are leaves.
        case ExprKind::Constant:
        case ExprKind::Name: break;
    }
}

// Capture and wildcard names inside patterns are not nodes, so MatchStar, MatchSingleton and a
// MatchAs without a sub-pattern have no children.
template <class Visit>
void pattern_children(const Pattern* p, Visit& visit) {
    switch (p->kind) {
        case PatternKind::MatchValue: expr(p->as<MatchValue>()->value, visit); break;
        case PatternKind::MatchSingleton:
        case PatternKind::MatchStar: break;
        case PatternKind::MatchSequence: patterns(p->as<MatchSequence>()->patterns, visit); break;
        case PatternKind::MatchMapping:
            exprs(p->as<MatchMapping>()->keys, visit);
            patterns(p->as<MatchMapping>()->patterns, visit);
            break;
        case PatternKind::MatchClass:
            expr(p->as<MatchClass>()->cls, visit);
            patterns(p->as<MatchClass>()->patterns, visit);
            patterns(p->as<MatchClass>()->kwd_patterns, visit);
            break;
        case PatternKind::MatchAs:
            // The sub-pattern is the only child, and it is reported only when present.
            if (p->as<MatchAs>()->pattern) visit(AnyNode{AnyNode::Type::Pattern, p->as<MatchAs>()->pattern});
            break;
        case PatternKind::MatchOr: patterns(p->as<MatchOr>()->patterns, visit); break;
    }
}

}  // namespace visit_detail

template <class Visit>
void for_each_child(AnyNode node, Visit&& visit) {
    using namespace visit_detail;
    // vararg and kwarg are single optional pointers, so this wrapper drops them when null; it is
    // also applied to list entries.
    auto arg = [&](const Arg* a) {
        if (a) visit(AnyNode{AnyNode::Type::Arg, a});
    };
    switch (node.type) {
        case AnyNode::Type::Stmt: stmt_children(static_cast<const Stmt*>(node.ptr), visit); break;
        case AnyNode::Type::Expr: expr_children(static_cast<const Expr*>(node.ptr), visit); break;
        case AnyNode::Type::Pattern: pattern_children(static_cast<const Pattern*>(node.ptr), visit); break;
        // The order is positional-only, regular, *vararg, keyword-only, their defaults, **kwarg,
        // then the positional defaults; defaults are not interleaved with their parameters.
        case AnyNode::Type::Arguments: {
            auto* a = static_cast<const Arguments*>(node.ptr);
            for (const Arg* x : a->posonlyargs) arg(x);
            for (const Arg* x : a->args) arg(x);
            arg(a->vararg);
            for (const Arg* x : a->kwonlyargs) arg(x);
            exprs(a->kw_defaults, visit);
            arg(a->kwarg);
            exprs(a->defaults, visit);
            break;
        }
        // An Arg's only child is its annotation, when it has one.
        case AnyNode::Type::Arg: expr(static_cast<const Arg*>(node.ptr)->annotation, visit); break;
        case AnyNode::Type::Keyword: expr(static_cast<const Keyword*>(node.ptr)->value, visit); break;
        case AnyNode::Type::Alias: break;
        case AnyNode::Type::WithItem:
            expr(static_cast<const WithItem*>(node.ptr)->context_expr, visit);
            expr(static_cast<const WithItem*>(node.ptr)->optional_vars, visit);
            break;
        case AnyNode::Type::Comprehension: {
            auto* c = static_cast<const Comprehension*>(node.ptr);
            expr(c->target, visit);
            expr(c->iter, visit);
            exprs(c->ifs, visit);
            break;
        }
        case AnyNode::Type::ExceptHandler: {
            auto* h = static_cast<const ExceptHandler*>(node.ptr);
            expr(h->type, visit);
            stmts(h->body, visit);
            break;
        }
        case AnyNode::Type::MatchCase: {
            auto* c = static_cast<const MatchCase*>(node.ptr);
            // The case pattern is reported without a null check, so every MatchCase must have one.
            visit(AnyNode{AnyNode::Type::Pattern, c->pattern});
            expr(c->guard, visit);
            stmts(c->body, visit);
            break;
        }
        case AnyNode::Type::TypeParam: {
            auto* t = static_cast<const TypeParam*>(node.ptr);
            // A bound and a default are both optional and may each be absent.
            expr(t->bound, visit);
            expr(t->default_value, visit);
            break;
        }
    }
}

}  // namespace velmora::discovery::python_ast
