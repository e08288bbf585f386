// The tree of a parsed filter expression.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
}

namespace velmora::query {

// How a predicate compares the entry's field.
enum class Matcher {
    Truthy,  // p()            the field is present and truthy
    Contains,  // p(x) p(~x)     some element contains x
    Equals,  // p(=x)          some element equals x
    Regex,  // p(/re/)        some element matches re anywhere
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

namespace expr {
struct Predicate {
    std::string name;
    Matcher matcher = Matcher::Truthy;
    std::string argument;  // the text compared with, or the pattern; empty for Truthy
    // Compiled once, when the expression is parsed, and shared by every evaluation. It may hold a
    // compile error, which validation reports.
    std::shared_ptr<const re2::RE2> regex;
};
struct And {
    ExprPtr left;
    ExprPtr right;
};
struct Or {
    ExprPtr left;
    ExprPtr right;
};
struct Not {
    ExprPtr operand;
};
}  // namespace expr

struct Expr {
    using Node = std::variant<expr::Predicate, expr::And, expr::Or, expr::Not>;
    Node node;

    explicit Expr(Node n) : node(std::move(n)) {}
    Expr(Expr&&) noexcept = default;
    Expr& operator=(Expr&&) noexcept = default;
    // Chains like `a | b | c | ...` nest to the left as deep as they are long; the tree is taken
    // apart with a loop so that a generated expression of any length cannot exhaust the stack.
    ~Expr();
};

Expr make_predicate(std::string name, Matcher matcher, std::string argument = {});
Expr make_and(Expr left, Expr right);
Expr make_or(Expr left, Expr right);
Expr make_not(Expr operand);

// Calls `visit(predicate)` for every predicate, leftmost first, until it returns false. Returns
// false when stopped early. Iterative, like the destructor.
template <class Visit>
bool for_each_predicate(const Expr& root, Visit&& visit) {
    // Depth-first with an explicit stack; the right child is pushed first so the left pops first.
    std::vector<const Expr*> pending{&root};
    while (!pending.empty()) {
        const Expr* node = pending.back();
        pending.pop_back();
        if (const auto* p = std::get_if<expr::Predicate>(&node->node)) {
            if (!visit(*p)) return false;
        } else if (const auto* a = std::get_if<expr::And>(&node->node)) {
            pending.push_back(a->right.get());
            pending.push_back(a->left.get());
        } else if (const auto* o = std::get_if<expr::Or>(&node->node)) {
            pending.push_back(o->right.get());
            pending.push_back(o->left.get());
        } else {
            pending.push_back(std::get<expr::Not>(node->node).operand.get());
        }
    }
    return true;
}

}  // namespace velmora::query
