#include "query/eval.h"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "types/utf8.h"

namespace velmora::query {
namespace {

bool is_truthy(std::string_view value) { return !value.empty() && value != "false"; }

bool element_matches(const expr::Predicate& p, std::string_view element) {
    switch (p.matcher) {
        case Matcher::Contains: return element.find(p.argument) != std::string_view::npos;
        case Matcher::Equals: return element == p.argument;
        case Matcher::Regex: return RE2::PartialMatch(element, *p.regex);
        case Matcher::Truthy: break;
    }
    return false;
}

// Whether searching the whole field gives the same answer as searching each trimmed element: true
// when the text cannot span two elements (no ",") and cannot match white space that trimming
// removes (it neither starts nor ends with white space). Saves splitting for the common case.
bool whole_value_search_suffices(std::string_view needle) {
    return needle.find(',') == std::string_view::npos && trim_unicode_whitespace(needle).size() == needle.size();
}

bool eval_predicate(const expr::Predicate& p, const QueryEntry& entry) {
    const std::string* field = entry.get(p.name);
    if (!field) return false;
    std::string_view value = *field;
    if (p.matcher == Matcher::Truthy) return is_truthy(value);
    if (p.matcher == Matcher::Regex && !p.regex->ok()) return false;
    if (p.matcher == Matcher::Contains && whole_value_search_suffices(p.argument)) {
        return value.find(p.argument) != std::string_view::npos;
    }

    // A list field: any element, trimmed, may satisfy the predicate.
    std::size_t start = 0;
    while (true) {
        std::size_t comma = value.find(',', start);
        std::string_view element = value.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (element_matches(p, trim_unicode_whitespace(element))) return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

// The binary nodes down the left edge of a chain, kept without allocating for the usual handful.
class Spine {
public:
    void push(const Expr* node) {
        if (size_ < inline_.size()) {
            inline_[size_] = node;
        } else {
            overflow_.push_back(node);
        }
        ++size_;
    }
    bool empty() const { return size_ == 0; }
    const Expr* pop() {
        --size_;
        if (size_ < inline_.size()) return inline_[size_];
        const Expr* node = overflow_.back();
        overflow_.pop_back();
        return node;
    }

private:
    std::array<const Expr*, 16> inline_;
    std::size_t size_ = 0;
    std::vector<const Expr*> overflow_;
};

const Expr& left_of(const Expr& binary) {
    if (const auto* a = std::get_if<expr::And>(&binary.node)) return *a->left;
    return *std::get<expr::Or>(binary.node).left;
}

const Expr& right_of(const Expr& binary) {
    if (const auto* a = std::get_if<expr::And>(&binary.node)) return *a->right;
    return *std::get<expr::Or>(binary.node).right;
}

bool is_binary(const Expr& e) {
    return std::holds_alternative<expr::And>(e.node) || std::holds_alternative<expr::Or>(e.node);
}

}  // namespace

bool eval(const Expr& expr, const QueryEntry& entry) {
    // `a & b | c ...` nests to the left, as deep as the chain is long. Walk down that edge with a
    // loop, evaluate the innermost operand, then apply each operator on the way back up. Only
    // right operands and negations recurse, and the parser bounds how deeply those nest.
    Spine spine;
    const Expr* node = &expr;
    while (is_binary(*node)) {
        spine.push(node);
        node = &left_of(*node);
    }

    bool value;
    if (const auto* p = std::get_if<expr::Predicate>(&node->node)) {
        value = eval_predicate(*p, entry);
    } else {
        value = !eval(*std::get<expr::Not>(node->node).operand, entry);
    }

    while (!spine.empty()) {
        const Expr* binary = spine.pop();
        bool is_and = std::holds_alternative<expr::And>(binary->node);
        // Short circuit: a false left side of "&" or a true left side of "|" decides alone.
        if (is_and == value) value = eval(right_of(*binary), entry);
    }
    return value;
}

}  // namespace velmora::query
