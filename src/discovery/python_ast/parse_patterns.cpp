// The match statement: its subject, case blocks and patterns (PEP 634), with the literal
// numbers and dotted names that patterns allow.
#include <algorithm>
#include <vector>

#include "discovery/python_ast/parser_internal.h"

namespace velmora::discovery::python_ast {

// Saves a mark, then tries the full match grammar. A result, or a failure that set fatal_, is
// returned unchanged. Any other failure rewinds to the mark so statement() can parse the line, for
// example "match = 3" or "match(x)", as ordinary code.
Stmt* Parser::match_statement() {
    Mark m = mark();
    Stmt* s = try_match_statement();
    if (s || fatal_) return s;
    reset(m);
    return nullptr;  // not a match statement: parse as a simple statement
}

Stmt* Parser::try_match_statement() {
    uint32_t start = here();
    p_++;  // match
    // subject_expr: star_named_expression ',' star_named_expressions? | named_expression
    Expr* subject;
    {
        uint32_t s0 = here();
        Expr* first = star_named_expression();
        if (!first) return nullptr;
        // A comma after the first item makes the subject a tuple: "match a, *b:" gives Tuple(a,
        // Starred b), and the lambda tells comma_list that ':' ends the list.
        if (at(Tok::Comma)) {
            auto elts = comma_list(exprs_, first, &Parser::star_named_expression, [&] { return at(Tok::Colon); });
            if (!elts) return nullptr;
            subject = sequence(ExprKind::Tuple, s0, *elts);
        } else {
            // A lone starred subject such as "match *a:" is rejected.
            if (first->as<Starred>()) return syntax_error("invalid syntax");
            subject = first;
        }
    }
    // The cases must sit in an indented suite on the following lines, so "match x: case 1: pass"
    // on one line fails here.
    if (!accept(Tok::Colon) || !accept(Tok::Newline) || !accept(Tok::Indent)) return syntax_error("invalid syntax");
    // cases_ is a scratch stack shared across the parser; only entries from base upward belong to
    // this statement, and finish turns them into its span.
    size_t base = cases_.size();
    // "case" is matched as a soft keyword, so the loop ends at the first line starting with
    // anything else, which must then be the Dedent.
    while (at_soft("case")) {
        p_++;
        auto* c = arena_.make<MatchCase>();
        c->pattern = patterns_top();
        if (!c->pattern) return nullptr;
        // The optional guard, as in "case x if x > 0:", is a named_expression, so walrus guards
        // parse.
        if (accept(Tok::KwIf)) {
            c->guard = named_expression();
            if (!c->guard) return nullptr;
        }
        if (!colon_block(&c->body)) return nullptr;
        cases_.push_back(c);
    }
    // A match header with no case lines is an error rather than an empty Match.
    if (cases_.size() == base) return syntax_error("invalid syntax");
    if (!expect(Tok::Dedent)) return nullptr;
    Span<MatchCase*> cases = finish(cases_, base);
    // block_end gives the end of the last case body's last token, not of the Dedent.
    auto* s = make<Match>(StmtKind::Match, start, block_end());
    s->subject = subject;
    s->cases = cases;
    return s;
}

// patterns: open_sequence_pattern | pattern
Pattern* Parser::patterns_top() {
    // Without a top-level comma the single pattern is returned as is. With one, "case a, b:"
    // becomes a MatchSequence without brackets, the list running until ':' or the 'if' of a guard.
    // A bare "case *x:" is rejected.
    uint32_t start = here();
    Pattern* first = maybe_star_pattern();
    if (!first) return nullptr;
    if (!at(Tok::Comma)) {
        if (first->as<MatchStar>()) return syntax_error("invalid syntax");
        return first;
    }
    auto patterns =
        comma_list(patterns_, first, &Parser::maybe_star_pattern, [&] { return at(Tok::Colon) || at(Tok::KwIf); });
    if (!patterns) return nullptr;
    auto* seq = make<MatchSequence>(PatternKind::MatchSequence, start, last_end());
    seq->patterns = *patterns;
    return seq;
}

Pattern* Parser::maybe_star_pattern() {
    // A "*name" captures the rest of a sequence; "*_" leaves name unset, so it matches without
    // binding. Anything else is parsed as a full pattern.
    if (at(Tok::Star)) {
        uint32_t start = here();
        p_++;
        if (!at(Tok::Name)) return syntax_error("invalid syntax");
        std::string_view name = text(tok());
        p_++;
        auto* s = make<MatchStar>(PatternKind::MatchStar, start, last_end());
        if (name != "_") s->name = name;
        return s;
    }
    return pattern();
}

// pattern: or_pattern ['as' capture_target]
Pattern* Parser::pattern() {
    // pattern() is reached again for groups, sequence items, mapping values and class arguments,
    // so this Level check sits on every nested pattern's path; when it is not ok, nullptr is
    // returned.
    Level level(*this);
    if (!level.ok) return nullptr;
    uint32_t start = here();
    Pattern* p = or_pattern();
    if (!p) return nullptr;
    if (accept(Tok::KwAs)) {
        // "as _" is refused because "_" cannot be bound.
        if (!at(Tok::Name) || text(tok()) == "_") return syntax_error("invalid pattern target");
        std::string_view name = text(tok());
        p_++;
        // A target followed by '.', '(' or '=' is a dotted, called or assigned target such as "as
        // a.b", and is reported as an invalid pattern target.
        if (at(Tok::Dot) || at(Tok::LPar) || at(Tok::Equal)) return syntax_error("invalid pattern target");
        auto* as = make<MatchAs>(PatternKind::MatchAs, start, last_end());
        as->pattern = p;
        as->name = name;
        return as;
    }
    return p;
}

Pattern* Parser::or_pattern() {
    // One closed pattern with no '|' is returned unwrapped. "1 | 2 | 3" becomes one MatchOr with
    // three items, and kNoTrailingSeparator makes "1 |" an error.
    uint32_t start = here();
    Pattern* first = closed_pattern();
    if (!first || !at(Tok::VBar)) return first;
    auto patterns = separated_list(Tok::VBar, patterns_, first, &Parser::closed_pattern, kNoTrailingSeparator);
    if (!patterns) return nullptr;
    auto* o = make<MatchOr>(PatternKind::MatchOr, start, last_end());
    o->patterns = *patterns;
    return o;
}

// signed_number / complex_number as an expression.
Expr* Parser::literal_number() {
    // Accepts an optional '-' on the first number only, then an optional '+' or '-' and a second
    // number: "-1 - 2j" becomes BinOp(UnaryOp(USub, 1), Sub, 2j).
    uint32_t start = here();
    bool neg = accept(Tok::Minus);
    if (!at(Tok::Number)) return syntax_error("invalid syntax");
    Expr* real = number_constant();
    if (neg) {
        auto* u = make<UnaryOp>(ExprKind::UnaryOp, start, real->end);
        u->op = UnaryOperator::USub;
        u->operand = real;
        real = u;
    }
    if (at(Tok::Plus) || at(Tok::Minus)) {
        Operator op = at(Tok::Plus) ? Operator::Add : Operator::Sub;
        // The left part must be real, the right part imaginary.
        auto* lit = (neg ? real->as<UnaryOp>()->operand : real)->as<Constant>();
        // "1j + 2j" fails here and "1 + 2" at the imaginary check below; both go through
        // fatal_error.
        if (lit->value_kind == ConstantKind::Complex) {
            return fatal_error(lit->start, "real number required in complex literal");
        }
        p_++;
        // The right part takes no sign of its own, so "1 + -2j" fails here.
        if (!at(Tok::Number)) return syntax_error("invalid syntax");
        Expr* imag = number_constant();
        if (imag->as<Constant>()->value_kind != ConstantKind::Complex) {
            return fatal_error(imag->start, "imaginary number required in complex literal");
        }
        auto* b = make<BinOp>(ExprKind::BinOp, start, imag->end);
        b->left = real;
        b->op = op;
        b->right = imag;
        return b;
    }
    return real;
}

Pattern* Parser::closed_pattern() {
    uint32_t start = here();
    // Dispatches on the first token; each case parses one pattern with no '|' or 'as' around it.
    switch (kind()) {
        case Tok::Minus:
        case Tok::Number: {
            Expr* v = literal_number();
            if (!v) return nullptr;
            auto* m = make<MatchValue>(PatternKind::MatchValue, start, last_end());
            m->value = v;
            return m;
        }
        case Tok::String:
        case Tok::FStringStart: {
            Expr* v = strings();
            if (!v) return nullptr;
            auto* m = make<MatchValue>(PatternKind::MatchValue, start, last_end());
            m->value = v;
            return m;
        }
        // None, True and False become a MatchSingleton holding only the constant kind, not a
        // MatchValue with an expression.
        case Tok::KwNone:
        case Tok::KwTrue:
        case Tok::KwFalse: {
            auto* m = make<MatchSingleton>(PatternKind::MatchSingleton, start, tok().end);
            m->value = at(Tok::KwNone) ? ConstantKind::None
                : at(Tok::KwTrue)      ? ConstantKind::True
                                       : ConstantKind::False;
            p_++;
            return m;
        }
        case Tok::LPar: return paren_pattern();
        // Brackets allow zero items, star items and a trailing comma: "[]" gives an empty sequence
        // and "[a, *b,]" two items. Even "[*x]" is accepted here, unlike the unbracketed and
        // parenthesized single-star forms.
        case Tok::LSqb: {
            p_++;
            size_t base = patterns_.size();
            while (!at(Tok::RSqb)) {
                Pattern* p = maybe_star_pattern();
                if (!p) return nullptr;
                patterns_.push_back(p);
                if (!accept(Tok::Comma)) break;
            }
            if (!expect(Tok::RSqb)) return nullptr;
            auto* seq = make<MatchSequence>(PatternKind::MatchSequence, start, last_end());
            seq->patterns = finish(patterns_, base);
            return seq;
        }
        case Tok::LBrace: return mapping_pattern();
        case Tok::Name: return name_pattern();
        default: return syntax_error("invalid syntax");
    }
}

Pattern* Parser::paren_pattern() {
    // "()" is an empty sequence. "(p)" is a group that returns p itself, so no node records the
    // parentheses. "(p,)" or "(p, q)" is a sequence, and "(*x)" alone is rejected.
    uint32_t start = here();
    p_++;  // (
    if (accept(Tok::RPar)) {
        return make<MatchSequence>(PatternKind::MatchSequence, start, last_end());
    }
    Pattern* first = maybe_star_pattern();
    if (!first) return nullptr;
    if (accept(Tok::RPar)) {
        if (first->as<MatchStar>()) return syntax_error("invalid syntax");
        return first;  // group pattern
    }
    if (!at(Tok::Comma)) return syntax_error("invalid syntax");
    auto patterns = comma_list(patterns_, first, &Parser::maybe_star_pattern, [&] { return at(Tok::RPar); });
    if (!patterns || !expect(Tok::RPar)) return nullptr;
    auto* seq = make<MatchSequence>(PatternKind::MatchSequence, start, last_end());
    seq->patterns = *patterns;
    return seq;
}

// name_or_attr: NAME ('.' NAME)*
Expr* Parser::name_or_attr() {
    uint32_t start = here();
    Expr* e = name();
    while (e && accept(Tok::Dot)) e = attribute(e, start);
    return e;
}

Pattern* Parser::name_pattern() {
    uint32_t start = here();
    Expr* e = name_or_attr();
    if (!e) return nullptr;
    // A '(' after the name makes it a class pattern such as "Point(x=0)".
    if (at(Tok::LPar)) return class_pattern(start, e);
    // A bare name is a capture, so "x" binds x, while "_" gives a MatchAs with no name and no
    // pattern, the wildcard. A dotted name such as "Color.RED" is never a capture and is compared
    // as a value.
    if (auto* n = e->as<Name>()) {
        auto* as = make<MatchAs>(PatternKind::MatchAs, start, n->end);
        if (n->id != "_") as->name = n->id;
        return as;
    }
    auto* v = make<MatchValue>(PatternKind::MatchValue, start, e->end);
    v->value = e;
    return v;
}

Pattern* Parser::class_pattern(uint32_t start, Expr* cls) {
    p_++;  // (
    size_t base = patterns_.size();
    size_t names_base = names_.size();
    // Keyword patterns are kept in a local vector so that patterns_ from base holds only the
    // positional ones; both kinds would otherwise land on the same stack.
    std::vector<Pattern*> kwd_patterns;
    bool keywords = false;
    while (!at(Tok::RPar)) {
        // A NAME followed directly by '=' is a keyword pattern; p_ += 2 skips both tokens.
        if (at(Tok::Name) && kind_at(1) == Tok::Equal) {
            keywords = true;
            names_.push_back(text(tok()));
            p_ += 2;
            Pattern* p = pattern();
            if (!p) return nullptr;
            kwd_patterns.push_back(p);
        } else {
            // Once a keyword pattern is seen, a positional one, as in "C(x=1, y)", is an error.
            if (keywords) return syntax_error("positional patterns follow keyword patterns");
            Pattern* p = pattern();
            if (!p) return nullptr;
            patterns_.push_back(p);
        }
        if (!accept(Tok::Comma)) break;
    }
    if (!expect(Tok::RPar)) return nullptr;
    auto* c = make<MatchClass>(PatternKind::MatchClass, start, last_end());
    c->cls = cls;
    c->patterns = finish(patterns_, base);
    c->kwd_attrs = finish(names_, names_base);
    // The keyword patterns are copied into an arena array so the span outlives the local vector.
    c->kwd_patterns.count = static_cast<uint32_t>(kwd_patterns.size());
    c->kwd_patterns.data = arena_.allocate_array<Pattern*>(kwd_patterns.size());
    std::copy(kwd_patterns.begin(), kwd_patterns.end(), c->kwd_patterns.data);
    return c;
}

Pattern* Parser::mapping_pattern() {
    uint32_t start = here();
    p_++;  // {
    // Keys go on exprs_ and value patterns on patterns_, pushed in pairs so the same index in both
    // spans belongs to one entry.
    size_t keys_base = exprs_.size();
    size_t base = patterns_.size();
    std::string_view rest;
    while (!at(Tok::RBrace)) {
        // "**rest" ends the entries: an optional comma may follow, then expect requires '}', so
        // "{**r, 'a': 1}" fails. "**_" is refused.
        if (accept(Tok::DoubleStar)) {
            if (!at(Tok::Name) || text(tok()) == "_") return syntax_error("invalid syntax");
            rest = text(tok());
            p_++;
            accept(Tok::Comma);
            break;
        }
        Expr* key;
        // Keys are literals (numbers, strings, None, True, False) or dotted names. A plain name as
        // in "{x: 1}" is rejected.
        switch (kind()) {
            case Tok::Minus:
            case Tok::Number: key = literal_number(); break;
            case Tok::String:
            case Tok::FStringStart: key = strings(); break;
            case Tok::KwNone:
            case Tok::KwTrue:
            case Tok::KwFalse: key = atom(); break;
            case Tok::Name: {
                key = name_or_attr();
                if (key && key->as<Name>()) return syntax_error("invalid syntax");
                break;
            }
            default: return syntax_error("invalid syntax");
        }
        if (!key) return nullptr;
        if (!expect(Tok::Colon)) return nullptr;
        Pattern* value = pattern();
        if (!value) return nullptr;
        // The key is pushed only after its value pattern is parsed, so the keys of a nested
        // mapping inside the value are pushed and finished before this entry's key.
        exprs_.push_back(key);
        patterns_.push_back(value);
        if (!accept(Tok::Comma)) break;
    }
    if (!expect(Tok::RBrace)) return nullptr;
    auto* m = make<MatchMapping>(PatternKind::MatchMapping, start, last_end());
    m->keys = finish(exprs_, keys_base);
    m->patterns = finish(patterns_, base);
    // rest stays default-constructed unless "**name" was seen.
    m->rest = rest;
    return m;
}

}  // namespace velmora::discovery::python_ast
