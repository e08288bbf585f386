// Expressions, from the conditional expression down to atoms: operators by precedence, calls,
// subscripts and slices, displays and comprehensions, lambdas and yield; and assignment and
// deletion targets, which are expressions checked afterwards.
#include <algorithm>
#include <vector>

#include "discovery/python_ast/parser_internal.h"

namespace velmora::discovery::python_ast {

// Checks that `e` is a valid assignment (Store) or deletion (Del) target and sets the
// context of the names in it.
bool Parser::set_context(Expr* e, ExprContext ctx) {
    switch (e->kind) {
        case ExprKind::Name: e->as<Name>()->ctx = ctx; return true;
        case ExprKind::Attribute: e->as<Attribute>()->ctx = ctx; return true;
        case ExprKind::Subscript: e->as<Subscript>()->ctx = ctx; return true;
        case ExprKind::Starred: {
            if (ctx == ExprContext::Del) return false;
            auto* s = e->as<Starred>();
            if (s->value->as<Starred>()) return false;
            s->ctx = ctx;
            return set_context(s->value, ctx);
        }
        case ExprKind::List:
        case ExprKind::Tuple: {
            auto* seq = e->as<Sequence>();
            seq->ctx = ctx;
            for (Expr* elt : seq->elts) {
                if (!set_context(elt, ctx)) return false;
            }
            return true;
        }
        default: return false;
    }
}

Expr* Parser::del_target() {
    Expr* e = primary();
    if (!e) return nullptr;
    if (!set_context(e, ExprContext::Del)) return syntax_error_at(e->start, "cannot delete expression");
    return e;
}

// star_targets as in for-loops and comprehensions: parsed directly, since `in` ends them.
Expr* Parser::star_targets() {
    // The start is taken before the first target so the tuple's range begins there rather than at
    // the first comma.
    uint32_t start = here();
    Expr* first = star_target();
    // A single target with no comma is returned as it is, not wrapped in a one-element tuple.
    if (!first || !at(Tok::Comma)) return first;
    // The stop predicate ends the list at `in`, so a trailing comma as in `for a, b, in x` still
    // closes the tuple.
    auto elts = comma_list(exprs_, first, &Parser::star_target, [&] { return at(Tok::KwIn); });
    if (!elts) return nullptr;
    Sequence* t = sequence(ExprKind::Tuple, start, *elts);
    // Each element already got Store from star_target; only the enclosing tuple still needs its
    // context set.
    t->ctx = ExprContext::Store;
    return t;
}

Expr* Parser::star_target() {
    // Starred targets recurse through this method, so each call takes a nesting level; when the
    // level is not ok the parse stops with nullptr.
    Level level(*this);
    if (!level.ok) return nullptr;
    uint32_t start = here();
    if (accept(Tok::Star)) {
        // A second '*' straight after the first, as in `* *a`, is refused before recursing.
        if (at(Tok::Star)) return syntax_error("invalid syntax");
        Expr* inner = star_target();
        if (!inner) return nullptr;
        if (inner->as<Starred>()) return syntax_error_at(inner->start, "invalid syntax");
        auto* s = make<Starred>(ExprKind::Starred, start, last_end());
        s->value = inner;
        s->ctx = ExprContext::Store;
        return s;
    }
    // A plain target is read as a primary and only then checked: `a.b` and `a[0]` pass, while
    // `f()` fails in set_context with "cannot assign to expression".
    Expr* e = primary();
    if (!e) return nullptr;
    if (!set_context(e, ExprContext::Store)) return syntax_error_at(e->start, "cannot assign to expression");
    return e;
}

// star_expressions: star_expression (',' star_expression)* [','] -- a Tuple when a comma
// appears.
Expr* Parser::star_expressions() {
    uint32_t start = here();
    Expr* first = star_expression();
    if (!first || !at(Tok::Comma)) return first;
    // The tuple ends at the first token that cannot start an expression, such as '=' or a newline,
    // which lets `a, b,` carry a trailing comma.
    auto elts = comma_list(exprs_, first, &Parser::star_expression, [&] { return !facts(kind()).starts_expression; });
    if (!elts) return nullptr;
    return sequence(ExprKind::Tuple, start, *elts);
}

// star_expression: '*' bitwise_or | expression
Expr* Parser::star_expression() {
    if (at(Tok::Star)) {
        uint32_t start = here();
        p_++;
        // The operand is a bitwise_or, so in `*a < b` only `a` is starred and the comparison is
        // left for the caller.
        Expr* value = bitwise_or();
        if (!value) return nullptr;
        auto* s = make<Starred>(ExprKind::Starred, start, last_end());
        s->value = value;
        return s;
    }
    return expression();
}

// star_named_expression: '*' bitwise_or | named_expression
Expr* Parser::star_named_expression() {
    if (at(Tok::Star)) return star_expression();
    return named_expression();
}

// named_expression: NAME ':=' expression | expression !':='
Expr* Parser::named_expression() {
    // Two-token lookahead separates `x := 1` from an ordinary expression that merely starts with a
    // name.
    if (at(Tok::Name) && kind_at(1) == Tok::ColonEqual) {
        uint32_t start = here();
        Name* target = name();
        target->ctx = ExprContext::Store;
        p_++;  // :=
        Expr* value = expression();
        if (!value) return nullptr;
        auto* n = make<NamedExpr>(ExprKind::NamedExpr, start, last_end());
        n->target = target;
        n->value = value;
        return n;
    }
    Expr* e = expression();
    // A ':=' after anything but a bare name, as in `a.b := 1` or `(x) := 1`, is refused here.
    if (e && at(Tok::ColonEqual)) return syntax_error("invalid syntax");
    return e;
}

// expression: disjunction 'if' disjunction 'else' expression | disjunction | lambdef
Expr* Parser::expression() {
    Level level(*this);
    if (!level.ok) return nullptr;
    // A chain "a if b else c if d else e" is read in a loop and nested afterwards, so long
    // chains cost no stack; the (body, test) pairs wait on the expression scratch stack.
    size_t base = exprs_.size();
    // offsets_ holds the start of each pending body, so every IfExp built below begins at its own
    // body and not at the first one.
    size_t starts_base = offsets_.size();
    Expr* result;
    for (;;) {
        if (at(Tok::KwLambda)) {
            result = lambda_expression();
            break;
        }
        uint32_t body_start = here();
        Expr* body = disjunction();
        if (!body) return nullptr;
        if (!at(Tok::KwIf)) {
            result = body;
            break;
        }
        p_++;
        Expr* test = disjunction();
        if (!test) return nullptr;
        // A conditional needs its `else`; `a if b` with nothing after fails here.
        if (!expect(Tok::KwElse)) return nullptr;
        exprs_.push_back(body);
        exprs_.push_back(test);
        offsets_.push_back(body_start);
        // Each pending (body, test) pair counts as one more nesting level, so a long chain meets
        // the same depth limit that recursion would.
        if (!level.add(1)) return nullptr;
    }
    if (!result) return nullptr;
    // All nested IfExp nodes end where the final else-branch ends.
    uint32_t end = last_end();
    // The pairs are folded from the top of the stack. For `a if b else c if d else e`, exprs_
    // holds [a, b, c, d] and result is e; the first pass builds IfExp(c, d, e) starting at c, and
    // the second wraps it as IfExp(a, b, ...) starting at a, popping offsets in reverse.
    for (size_t i = exprs_.size(); i > base; i -= 2) {
        Expr* body = exprs_[i - 2];
        auto* e = make<IfExp>(ExprKind::IfExp, offsets_.back(), end);
        offsets_.pop_back();
        e->body = body;
        e->test = exprs_[i - 1];
        e->orelse = result;
        result = e;
    }
    // Both scratch stacks are cut back to the sizes they had on entry, so entries that enclosing
    // callers pushed below base stay intact.
    truncate(exprs_, base);
    truncate(offsets_, starts_base);
    return result;
}

Expr* Parser::lambda_expression() {
    Level level(*this);
    if (!level.ok) return nullptr;
    uint32_t start = here();
    p_++;  // lambda
    Arguments* args = parameters(Tok::Colon, false);
    if (!args) return nullptr;
    if (!expect(Tok::Colon)) return nullptr;
    // The body is an expression, so it may hold a nested conditional or lambda but not a bare
    // starred tuple.
    Expr* body = expression();
    if (!body) return nullptr;
    auto* l = make<Lambda>(ExprKind::Lambda, start, last_end());
    l->args = args;
    l->body = body;
    return l;
}

Expr* Parser::yield_expression() {
    uint32_t start = here();
    p_++;  // yield
    // `yield from` takes exactly one expression and never a tuple.
    if (accept(Tok::KwFrom)) {
        Expr* value = expression();
        if (!value) return nullptr;
        auto* y = make<UnaryValue>(ExprKind::YieldFrom, start, last_end());
        y->value = value;
        return y;
    }
    auto* y = make<UnaryValue>(ExprKind::Yield, start, last_end());
    // A bare `yield` keeps a null value and a range covering only the keyword. A value is read
    // only when the next token can start an expression, so `(yield)` stops at ')'.
    if (facts(kind()).starts_expression) {
        y->value = star_expressions();
        if (!y->value) return nullptr;
        // The range is widened to cover the value once one is read.
        y->end = last_end();
    }
    return y;
}

Expr* Parser::bool_operation(Tok op_tok, BoolOperator op, Expr* (Parser::*operand)()) {
    uint32_t start = here();
    Expr* first = (this->*operand)();
    // A lone operand is returned unwrapped. A chain such as `a or b or c` becomes a single BoolOp
    // with three values, not nested pairs.
    if (!first || !at(op_tok)) return first;
    // kNoTrailingSeparator makes a dangling `a or` an error instead of an accepted end.
    auto values = separated_list(op_tok, exprs_, first, operand, kNoTrailingSeparator);
    if (!values) return nullptr;
    auto* b = make<BoolOp>(ExprKind::BoolOp, start, last_end());
    b->op = op;
    b->values = *values;
    return b;
}

Expr* Parser::disjunction() { return bool_operation(Tok::KwOr, BoolOperator::Or, &Parser::conjunction); }

Expr* Parser::conjunction() { return bool_operation(Tok::KwAnd, BoolOperator::And, &Parser::inversion); }

// inversion: 'not' inversion | comparison. A run of 'not' is read in a loop (each still
// counts as a nesting level) so that long runs cost no stack.
Expr* Parser::inversion() {
    if (!at(Tok::KwNot)) return comparison();
    size_t first = p_;
    while (at(Tok::KwNot)) p_++;
    int count = static_cast<int>(p_ - first);
    // One nesting level is reserved for each `not` read, just as recursion would use.
    Level level(*this, count);
    if (!level.ok) return nullptr;
    Expr* operand = comparison();
    if (!operand) return nullptr;
    // The walk runs backward from the last `not`, so the innermost UnaryOp belongs to the token
    // nearest the operand. For `not not x` the second `not` wraps x and the first wraps that; each
    // node starts at its own token and ends with the operand.
    for (size_t i = first + static_cast<size_t>(count); i-- > first;) {
        auto* u = make<UnaryOp>(ExprKind::UnaryOp, toks_[i].start, last_end());
        u->op = UnaryOperator::Not;
        u->operand = operand;
        operand = u;
    }
    return operand;
}

bool Parser::comparison_operator(CmpOperator* op) {
    switch (kind()) {
        case Tok::KwNot:
            // A `not` that is not followed by `in` is not a comparison; false is returned with
            // nothing consumed.
            if (kind_at(1) != Tok::KwIn) return false;
            *op = CmpOperator::NotIn;
            p_ += 2;
            return true;
        case Tok::KwIs:
            p_++;
            *op = accept(Tok::KwNot) ? CmpOperator::IsNot : CmpOperator::Is;
            return true;
        default:
            // Every other comparison token is looked up in the token facts table, which gives the
            // operator.
            if (auto comparison = facts(kind()).comparison) {
                *op = *comparison;
                p_++;
                return true;
            }
            return false;
    }
}

Expr* Parser::comparison() {
    uint32_t start = here();
    Expr* left = bitwise_or();
    if (!left) return nullptr;
    CmpOperator op;
    if (!comparison_operator(&op)) return left;
    // Operators and comparators wait on two separate scratch stacks. `a < b <= c` gives left a,
    // ops [Lt, LtE] and comparators [b, c] in one Compare node.
    size_t ops_base = cmpops_.size();
    size_t base = exprs_.size();
    do {
        cmpops_.push_back(op);
        Expr* right = bitwise_or();
        if (!right) return nullptr;
        exprs_.push_back(right);
    } while (comparison_operator(&op));
    auto* c = make<Compare>(ExprKind::Compare, start, last_end());
    c->left = left;
    c->ops = finish(cmpops_, ops_base);
    c->comparators = finish(exprs_, base);
    return c;
}

Expr* Parser::bitwise_or() { return binary(1); }

// Precedence climbing over the left-associative binary operators.
// Node ranges start at the first token of the left operand, its parentheses included, as
// CPython's do; hence the start offsets passed along.
Expr* Parser::binary(int min_precedence) {
    uint32_t start = here();
    Expr* left = factor();
    if (!left) return nullptr;
    return binary_rest(left, start, min_precedence);
}

Expr* Parser::binary_rest(Expr* left, uint32_t left_start, int min_precedence) {
    for (;;) {
        // A precedence of 0 marks a token that is not a binary operator, which ends the loop.
        int precedence = facts(kind()).binary_precedence;
        // An operator weaker than min_precedence belongs to an enclosing call, so the left side
        // built so far is handed back.
        if (precedence == 0 || precedence < min_precedence) return left;
        Operator op = facts(kind()).binary;
        p_++;
        uint32_t right_start = here();
        Expr* right = factor();
        if (!right) return nullptr;
        // While the next operator binds tighter than the current one, the right operand absorbs
        // it. With `a + b * c - d` (where '*' binds tighter than '+'), the right side becomes `b *
        // c`; '-' does not bind tighter, so `a + b*c` is built and the outer loop then makes `(a +
        // b*c) - d`, keeping left associativity.
        for (;;) {
            int next = facts(kind()).binary_precedence;
            if (next <= precedence) break;
            // Each step into a tighter level is a real recursion and takes a nesting level.
            Level level(*this);
            if (!level.ok) return nullptr;
            right = binary_rest(right, right_start, next);
            if (!right) return nullptr;
        }
        // The node starts at left_start, so in `(a) + b` the BinOp begins at the '('.
        auto* b = make<BinOp>(ExprKind::BinOp, left_start, last_end());
        b->left = left;
        b->op = op;
        b->right = right;
        left = b;
    }
}

// factor: ('+' | '-' | '~') factor | power. A run of prefix operators is read in a loop.
Expr* Parser::factor() {
    size_t first = p_;
    while (facts(kind()).unary) p_++;
    int count = static_cast<int>(p_ - first);
    // One level is taken for each prefix operator, plus one for the power below them.
    Level level(*this, count + 1);
    if (!level.ok) return nullptr;
    Expr* operand = power();
    if (!operand) return nullptr;
    // The backward walk nests as in inversion: `-~x` becomes USub(Invert(x)).
    for (size_t j = first + static_cast<size_t>(count); j-- > first;) {
        auto* u = make<UnaryOp>(ExprKind::UnaryOp, toks_[j].start, last_end());
        u->op = *facts(toks_[j].kind).unary;
        u->operand = operand;
        operand = u;
    }
    return operand;
}

// power: await_primary '**' factor | await_primary
Expr* Parser::power() {
    uint32_t start = here();
    Expr* base = await_primary();
    // Without '**' the operand is returned as it is, so no Level is taken for it.
    if (!base || !at(Tok::DoubleStar)) return base;
    Level level(*this);
    if (!level.ok) return nullptr;
    p_++;
    // The exponent is a factor. That permits `a ** -b`, and `a ** b ** c` groups to the right
    // because the inner power is reached through factor. Since factor reads prefixes before
    // calling power, `-a ** b` is `-(a ** b)`.
    Expr* exponent = factor();
    if (!exponent) return nullptr;
    auto* b = make<BinOp>(ExprKind::BinOp, start, last_end());
    b->left = base;
    b->op = Operator::Pow;
    b->right = exponent;
    return b;
}

Expr* Parser::await_primary() {
    if (at(Tok::KwAwait)) {
        uint32_t start = here();
        p_++;
        // The awaited operand is a primary, so `await a + b` awaits only `a`.
        Expr* value = primary();
        if (!value) return nullptr;
        auto* a = make<UnaryValue>(ExprKind::Await, start, last_end());
        a->value = value;
        return a;
    }
    return primary();
}

// primary: atom followed by any number of '.' NAME, '(' arguments ')', '[' slices ']'.
Expr* Parser::primary() {
    // Every trailer node takes the atom's start, so `f(x)[0].y` and all its inner nodes begin at
    // `f`.
    uint32_t start = here();
    Expr* e = atom();
    if (!e) return nullptr;
    for (;;) {
        switch (kind()) {
            case Tok::Dot:
                p_++;
                e = attribute(e, start);
                if (!e) return nullptr;
                break;
            case Tok::LPar: {
                p_++;
                // The Call is created before its arguments are read, with end 0; the end is set
                // once ')' has been consumed.
                auto* c = make<Call>(ExprKind::Call, start, 0);
                c->func = e;
                if (!call_arguments(&c->args, &c->keywords, true)) return nullptr;
                c->end = last_end();
                e = c;
                break;
            }
            case Tok::LSqb: {
                p_++;
                Expr* slice = slices();
                if (!slice) return nullptr;
                if (!expect(Tok::RSqb)) return nullptr;
                auto* s = make<Subscript>(ExprKind::Subscript, start, last_end());
                s->value = e;
                s->slice = slice;
                e = s;
                break;
            }
            default: return e;
        }
    }
}

// After '(' of a call or class definition, through the closing ')'.
bool Parser::call_arguments(Span<Expr*>* args, Span<Keyword*>* keywords, bool allow_genexp) {
    size_t base = exprs_.size();
    size_t kw_base = keywords_.size();
    bool seen_keyword = false;
    bool seen_double_star = false;
    bool first = true;
    // The caller has already consumed '('; its offset becomes the start of a bare generator
    // argument, matching a parenthesized one.
    uint32_t open = toks_[p_ - 1].start;
    while (!at(Tok::RPar)) {
        uint32_t start = here();
        if (at(Tok::Star)) {
            // `*` may follow a `name=` keyword but not `**`: `f(**a, *b)` is refused.
            if (seen_double_star) {
                return syntax_error("iterable argument unpacking follows keyword argument unpacking"), false;
            }
            p_++;
            Expr* value = expression();
            if (!value) return false;
            auto* s = make<Starred>(ExprKind::Starred, start, last_end());
            s->value = value;
            exprs_.push_back(s);
        } else if (at(Tok::DoubleStar)) {
            p_++;
            // A `**` entry gets a Keyword with no name assigned; only the value is filled in.
            auto* k = arena_.make<Keyword>();
            k->start = start;
            k->value = expression();
            if (!k->value) return false;
            k->end = last_end();
            keywords_.push_back(k);
            seen_double_star = true;
        } else if (at(Tok::Name) && kind_at(1) == Tok::Equal) {
            auto* k = arena_.make<Keyword>();
            k->start = start;
            k->arg = text(tok());
            p_ += 2;
            k->value = expression();
            if (!k->value) return false;
            k->end = last_end();
            keywords_.push_back(k);
            seen_keyword = true;
        } else {
            Expr* value = named_expression();
            if (!value) return false;
            // An '=' after anything other than a plain name, as in `f(a.b=1)`, is refused with
            // this message.
            if (at(Tok::Equal)) return syntax_error("expression cannot contain assignment"), false;
            // Only the very first argument may be a bare generator expression. A later one, as in
            // `f(a, x for x in y)`, is stored as a plain argument, and `for` then fails the ')'
            // check below.
            if ((at(Tok::KwFor) || at(Tok::KwAsync)) && first && allow_genexp) {
                // f(x for x in y): the call's parentheses are the generator's own.
                Expr* g = comprehension_tail(ExprKind::GeneratorExp, value, nullptr, open);
                if (!g) return false;
                // The generator must be the call's only argument, so `f(x for x in y, z)` is
                // refused.
                if (!at(Tok::RPar)) return syntax_error("Generator expression must be parenthesized"), false;
                p_++;
                g->end = last_end();
                exprs_.push_back(g);
                *args = finish(exprs_, base);
                *keywords = finish(keywords_, kw_base);
                return true;
            }
            // Positional arguments must come before every `**` and every `name=` entry; each case
            // has its own message.
            if (seen_double_star) {
                return syntax_error_at(start, "positional argument follows keyword argument unpacking"), false;
            }
            if (seen_keyword) return syntax_error_at(start, "positional argument follows keyword argument"), false;
            exprs_.push_back(value);
        }
        first = false;
        // The loop re-checks for ')' after each comma, which allows a trailing comma such as
        // `f(a,)`.
        if (!accept(Tok::Comma)) break;
    }
    if (!expect(Tok::RPar)) return false;
    *args = finish(exprs_, base);
    *keywords = finish(keywords_, kw_base);
    return true;
}

// slices: slice !',' | ','.(slice | starred_expression)+ [',']
Expr* Parser::slices() {
    uint32_t start = here();
    Expr* first = slice_item();
    if (!first) return nullptr;
    // A lone starred item is a one-element tuple.
    if (!at(Tok::Comma) && !first->as<Starred>()) return first;
    auto elts = comma_list(exprs_, first, &Parser::slice_item, [&] { return at(Tok::RSqb); });
    if (!elts) return nullptr;
    return sequence(ExprKind::Tuple, start, *elts);
}

// slice: [expression] ':' [expression] [':' [expression]] | named_expression; or
// starred_expression ('*' expression) inside a tuple of slices.
Expr* Parser::slice_item() {
    uint32_t start = here();
    if (at(Tok::Star)) {
        p_++;
        Expr* value = expression();
        if (!value) return nullptr;
        auto* s = make<Starred>(ExprKind::Starred, start, last_end());
        s->value = value;
        return s;
    }
    Expr* lower = nullptr;
    if (!at(Tok::Colon)) {
        // An unparenthesized walrus is accepted as a whole index: `a[x := 1]`.
        if (at(Tok::Name) && kind_at(1) == Tok::ColonEqual) return named_expression();
        lower = expression();
        if (!lower) return nullptr;
        if (!at(Tok::Colon)) {
            // A ':=' after a non-name index, as in `a[b.c := 1]`, is refused here.
            if (at(Tok::ColonEqual)) return syntax_error("invalid syntax");
            return lower;
        }
    }
    p_++;  // :
    // The Slice end is filled in after the optional parts have been read.
    auto* s = make<Slice>(ExprKind::Slice, start, 0);
    s->lower = lower;
    // Upper bound and step are each left null when omitted: `a[1:]` has no upper bound, and
    // `a[::2]` has only a step of 2.
    if (!at(Tok::Colon) && !at(Tok::RSqb) && !at(Tok::Comma)) {
        s->upper = expression();
        if (!s->upper) return nullptr;
    }
    // A second ':' with nothing after it, as in `a[1::]`, leaves the step null.
    if (accept(Tok::Colon)) {
        if (!at(Tok::RSqb) && !at(Tok::Comma)) {
            s->step = expression();
            if (!s->step) return nullptr;
        }
    }
    s->end = last_end();
    return s;
}

Expr* Parser::number_constant() {
    auto* c = make<Constant>(ExprKind::Constant, tok().start, tok().end);
    std::string_view t = text(tok());
    // Classification reads only the token text; the value itself is kept as text and never
    // computed.
    char last = t.back();
    if (last == 'j' || last == 'J') {
        c->value_kind = ConstantKind::Complex;
    } else if (t.size() > 1 && t[0] == '0' &&
               (t[1] == 'x' || t[1] == 'X' || t[1] == 'o' || t[1] == 'O' || t[1] == 'b' || t[1] == 'B')) {
        c->value_kind = ConstantKind::Int;
    } else if (t.find_first_of(".eE") != std::string_view::npos) {
        c->value_kind = ConstantKind::Float;
    } else {
        c->value_kind = ConstantKind::Int;
    }
    c->text = t;
    p_++;
    return c;
}

Expr* Parser::atom() {
    // Parentheses, brackets and braces recurse through atom, so every atom takes a nesting level.
    Level level(*this);
    if (!level.ok) return nullptr;
    uint32_t start = here();
    switch (kind()) {
        case Tok::Name: return name();
        case Tok::Number: return number_constant();
        case Tok::String:
        case Tok::FStringStart: return strings();
        case Tok::KwNone: return keyword_constant(ConstantKind::None);
        case Tok::KwTrue: return keyword_constant(ConstantKind::True);
        case Tok::KwFalse: return keyword_constant(ConstantKind::False);
        case Tok::Ellipsis: return keyword_constant(ConstantKind::Ellipsis);
        case Tok::LPar: return paren_atom();
        case Tok::LSqb: return list_atom();
        case Tok::LBrace: return brace_atom();
        default: return syntax_error("invalid syntax");
    }
}

Name* Parser::name() {
    auto* n = make<Name>(ExprKind::Name, here(), tok().end);
    n->id = text(tok());
    p_++;
    return n;
}

// The NAME after a '.' just read: the attribute of `value`, which starts at `start`.
Expr* Parser::attribute(Expr* value, uint32_t start) {
    if (!at(Tok::Name)) return syntax_error("invalid syntax");
    // The attribute's range starts where its value starts, so `a.b` spans from `a`.
    auto* a = make<Attribute>(ExprKind::Attribute, start, tok().end);
    a->value = value;
    a->attr = text(tok());
    p_++;
    return a;
}

Expr* Parser::keyword_constant(ConstantKind k) {
    auto* c = make<Constant>(ExprKind::Constant, tok().start, tok().end);
    c->value_kind = k;
    c->text = text(tok());
    p_++;
    return c;
}

// '(' ... ')': empty tuple, yield group, group, tuple or generator expression.
Expr* Parser::paren_atom() {
    uint32_t start = here();
    p_++;  // (
    // `()` is the empty tuple.
    if (accept(Tok::RPar)) return make<Sequence>(ExprKind::Tuple, start, last_end());
    if (at(Tok::KwYield)) {
        Expr* y = yield_expression();
        if (!y) return nullptr;
        if (!expect(Tok::RPar)) return nullptr;
        // A parenthesized yield is not wrapped in a new node; its parens count rises instead, and
        // the count stops at 255.
        if (y->parens < 255) y->parens++;
        return y;
    }
    Expr* first = star_named_expression();
    if (!first) return nullptr;
    if (at(Tok::KwFor) || at(Tok::KwAsync)) {
        if (first->as<Starred>()) return syntax_error("invalid syntax");
        // A generator expression in parentheses starts at the '('.
        Expr* g = comprehension_tail(ExprKind::GeneratorExp, first, nullptr, start);
        if (!g) return nullptr;
        if (!expect(Tok::RPar)) return nullptr;
        g->end = last_end();
        return g;
    }
    if (accept(Tok::RPar)) {
        // `(*a)` without a comma is refused.
        if (first->as<Starred>()) return syntax_error_at(first->start, "cannot use starred expression here");
        // A group adds no node: `(a)` is the Name `a` with parens set to 1.
        if (first->parens < 255) first->parens++;
        return first;
    }
    // Two expressions with no separator, as in `(a b)`, end here.
    if (!at(Tok::Comma)) return syntax_error("invalid syntax");
    auto elts = comma_list(exprs_, first, &Parser::star_named_expression, [&] { return at(Tok::RPar); });
    if (!elts || !expect(Tok::RPar)) return nullptr;
    return sequence(ExprKind::Tuple, start, *elts);
}

Expr* Parser::list_atom() {
    uint32_t start = here();
    p_++;  // [
    // `[]` is the empty list.
    if (accept(Tok::RSqb)) return make<Sequence>(ExprKind::List, start, last_end());
    Expr* first = star_named_expression();
    if (!first) return nullptr;
    if (at(Tok::KwFor) || at(Tok::KwAsync)) {
        // `[*a for a in b]` is refused before the comprehension is parsed.
        if (first->as<Starred>()) return syntax_error("iterable unpacking cannot be used in comprehension");
        Expr* c = comprehension_tail(ExprKind::ListComp, first, nullptr, start);
        if (!c) return nullptr;
        if (!expect(Tok::RSqb)) return nullptr;
        c->end = last_end();
        return c;
    }
    auto elts = comma_list(exprs_, first, &Parser::star_named_expression, [&] { return at(Tok::RSqb); });
    if (!elts || !expect(Tok::RSqb)) return nullptr;
    return sequence(ExprKind::List, start, *elts);
}

Expr* Parser::brace_atom() {
    uint32_t start = here();
    p_++;  // {
    if (accept(Tok::RBrace)) return make<Dict>(ExprKind::Dict, start, last_end());
    // A leading `**` can only begin a dict, so the rest is read as one with no first pair.
    if (at(Tok::DoubleStar)) return dict_rest(start, nullptr, nullptr);
    Expr* first = star_named_expression();
    if (!first) return nullptr;
    if (at(Tok::Colon)) {
        // `{*a: 1}` and `{x := 1: 2}` are refused, while `{(x := 1): 2}` passes because its parens
        // count is nonzero.
        if (first->as<Starred>() || (first->as<NamedExpr>() && first->parens == 0)) {
            return syntax_error("invalid syntax");
        }
        p_++;
        Expr* value = expression();
        if (!value) return nullptr;
        if (at(Tok::KwFor) || at(Tok::KwAsync)) {
            Expr* c = comprehension_tail(ExprKind::DictComp, first, value, start);
            if (!c) return nullptr;
            if (!expect(Tok::RBrace)) return nullptr;
            c->end = last_end();
            return c;
        }
        return dict_rest(start, first, value);
    }
    if (at(Tok::KwFor) || at(Tok::KwAsync)) {
        if (first->as<Starred>()) return syntax_error("iterable unpacking cannot be used in comprehension");
        Expr* c = comprehension_tail(ExprKind::SetComp, first, nullptr, start);
        if (!c) return nullptr;
        if (!expect(Tok::RBrace)) return nullptr;
        c->end = last_end();
        return c;
    }
    // Without ':' or `for`, the display is a set, e.g. `{a, *b}`.
    auto elts = comma_list(exprs_, first, &Parser::star_named_expression, [&] { return at(Tok::RBrace); });
    if (!elts || !expect(Tok::RBrace)) return nullptr;
    auto* s = make<Set>(ExprKind::Set, start, last_end());
    s->elts = *elts;
    return s;
}

// The rest of a dict display; `key`/`value` is the first pair when already parsed.
Expr* Parser::dict_rest(uint32_t start, Expr* key, Expr* value) {
    // keys and the values on exprs_ stay in step: keys[i] pairs with values[i], and a `**v` entry
    // stores a null key.
    std::vector<Expr*> keys;
    size_t base = exprs_.size();
    if (key) {
        keys.push_back(key);
        exprs_.push_back(value);
        // A first pair with no comma after it, as in `{a: 1}`, goes straight to the closing brace.
        if (!accept(Tok::Comma)) goto close;
    }
    while (!at(Tok::RBrace)) {
        if (accept(Tok::DoubleStar)) {
            // The operand of `**` is a bitwise_or, so `{**a or b}` stops at `or`.
            Expr* v = bitwise_or();
            if (!v) return nullptr;
            keys.push_back(nullptr);
            exprs_.push_back(v);
        } else {
            Expr* k = expression();
            if (!k) return nullptr;
            if (!expect(Tok::Colon)) return nullptr;
            Expr* v = expression();
            if (!v) return nullptr;
            keys.push_back(k);
            exprs_.push_back(v);
        }
        if (!accept(Tok::Comma)) break;
    }
close:
    if (!expect(Tok::RBrace)) return nullptr;
    auto* d = make<Dict>(ExprKind::Dict, start, last_end());
    d->keys.count = static_cast<uint32_t>(keys.size());
    // The keys are copied into arena memory so the Dict does not refer to this local vector.
    d->keys.data = arena_.allocate_array<Expr*>(keys.size());
    std::copy(keys.begin(), keys.end(), d->keys.data);
    d->values = finish(exprs_, base);
    return d;
}

// for_if_clauses after the element; builds the comprehension node.
Expr* Parser::comprehension_tail(ExprKind k, Expr* elt, Expr* value, uint32_t start) {
    size_t base = comps_.size();
    while (at(Tok::KwFor) || at(Tok::KwAsync)) {
        Comprehension c;
        if (accept(Tok::KwAsync)) {
            c.is_async = true;
            if (!at(Tok::KwFor)) return syntax_error("invalid syntax");
        }
        p_++;  // for
        // Targets are read by star_targets, which stops at `in`.
        c.target = star_targets();
        if (!c.target) return nullptr;
        if (!expect(Tok::KwIn)) return nullptr;
        // The iterable is a disjunction, so an unparenthesized conditional such as `for x in a if
        // b else c` reads `if b` as a filter and fails at `else`.
        c.iter = disjunction();
        if (!c.iter) return nullptr;
        size_t ifs_base = exprs_.size();
        // Any number of `if` filters may follow each `for`; each clause keeps its own filters.
        while (accept(Tok::KwIf)) {
            Expr* cond = disjunction();
            if (!cond) return nullptr;
            exprs_.push_back(cond);
        }
        c.ifs = finish(exprs_, ifs_base);
        comps_.push_back(c);
    }
    // Clauses keep source order, so the first `for` is the outermost loop.
    Span<Comprehension> generators = finish(comps_, base);
    // Only a DictComp uses `value`; the other kinds receive nullptr and ignore it.
    if (k == ExprKind::DictComp) {
        auto* d = make<DictComp>(k, start, last_end());
        d->key = elt;
        d->value = value;
        d->generators = generators;
        return d;
    }
    auto* c = make<Comp>(k, start, last_end());
    c->elt = elt;
    c->generators = generators;
    return c;
}

}  // namespace velmora::discovery::python_ast
