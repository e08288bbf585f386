#include "query/expr.h"

#include <re2/re2.h>

#include <vector>

namespace velmora::query {
namespace {

// Moves the node's children out into `out`, leaving the node childless.
void detach_children(Expr& e, std::vector<ExprPtr>& out) {
    auto take = [&](ExprPtr& child) {
        if (child) out.push_back(std::move(child));
    };
    if (auto* a = std::get_if<expr::And>(&e.node)) {
        take(a->left), take(a->right);
    } else if (auto* o = std::get_if<expr::Or>(&e.node)) {
        take(o->left), take(o->right);
    } else if (auto* n = std::get_if<expr::Not>(&e.node)) {
        take(n->operand);
    }
}

std::shared_ptr<const re2::RE2> compile_regex(const std::string& pattern) {
    re2::RE2::Options options;
    options.set_log_errors(false);  // the error text is reported as a value
    return std::make_shared<const re2::RE2>(pattern, options);
}

}  // namespace

Expr::~Expr() {
    std::vector<ExprPtr> pending;
    detach_children(*this, pending);
    while (!pending.empty()) {
        ExprPtr child = std::move(pending.back());
        pending.pop_back();
        detach_children(*child, pending);
    }  // each child is destroyed here with no children left, so its destructor does not recurse
}

Expr make_predicate(std::string name, Matcher matcher, std::string argument) {
    expr::Predicate p{std::move(name), matcher, std::move(argument), nullptr};
    if (matcher == Matcher::Regex) p.regex = compile_regex(p.argument);
    return Expr(std::move(p));
}

Expr make_and(Expr left, Expr right) {
    return Expr(expr::And{std::make_unique<Expr>(std::move(left)), std::make_unique<Expr>(std::move(right))});
}

Expr make_or(Expr left, Expr right) {
    return Expr(expr::Or{std::make_unique<Expr>(std::move(left)), std::make_unique<Expr>(std::move(right))});
}

Expr make_not(Expr operand) { return Expr(expr::Not{std::make_unique<Expr>(std::move(operand))}); }

}  // namespace velmora::query
