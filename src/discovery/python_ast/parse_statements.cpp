// Statements: simple and compound statements, blocks, definitions and their parameters, imports.
// The match statement is in parse_patterns.cpp.
#include <cstring>

#include "discovery/python_ast/parser_internal.h"

namespace velmora::discovery::python_ast {

// One statement line: a compound statement or simple statements separated by ';'. Appends
// to stmts_.
bool Parser::statement() {
    // Once a fatal error is recorded, no further statement is parsed.
    if (fatal_) return false;
    // A token flagged starts_compound_statement in the facts table goes to compound_statement,
    // which yields one node appended to stmts_.
    if (facts(kind()).starts_compound_statement) {
        Stmt* s = compound_statement();
        if (!s) return false;
        stmts_.push_back(s);
        return true;
    }
    // "match" is a keyword only where a match statement parses; elsewhere it is a name.
    if (at_soft("match")) {
        if (Stmt* s = match_statement()) {
            stmts_.push_back(s);
            return true;
        }
        // A failed match attempt that did not set fatal_ has already rewound, so the same tokens
        // are parsed again as simple statements.
        if (fatal_) return false;
    }
    return simple_statements();
}

bool Parser::simple_statements() {
    // Parses "a; b; c" into three statements on stmts_. A trailing ';' before the Newline is
    // allowed, and the line must end in a Newline token.
    for (;;) {
        Stmt* s = simple_statement();
        if (!s) return false;
        stmts_.push_back(s);
        if (accept(Tok::Semi)) {
            if (at(Tok::Newline)) break;
            continue;
        }
        break;
    }
    if (!accept(Tok::Newline)) {
        syntax_error("invalid syntax");
        return false;
    }
    return true;
}

// block: NEWLINE INDENT statements DEDENT | simple_stmts
bool Parser::block(Span<Stmt*>* out) {
    // base marks where this block's statements begin on stmts_; nested blocks finish their own
    // entries before the statement holding them is pushed.
    size_t base = stmts_.size();
    // The indented form requires an Indent right after the Newline; otherwise the block is the
    // rest of the line, as in "if x: pass".
    if (accept(Tok::Newline)) {
        if (!accept(Tok::Indent)) {
            syntax_error_at(tok().start, "expected an indented block");
            return false;
        }
        // Statements are parsed until the matching Dedent. Reaching EndMarker first, or a failing
        // statement, returns false.
        while (!at(Tok::Dedent)) {
            if (at(Tok::EndMarker) || !statement()) return false;
        }
        // Consumes the Dedent.
        p_++;
    } else {
        if (!simple_statements()) return false;
    }
    *out = finish(stmts_, base);
    return true;
}

bool Parser::colon_block(Span<Stmt*>* out) {
    if (!expect(Tok::Colon)) return false;
    return block(out);
}

// Where a compound statement ends: after the last token of its last block, a trailing ';'
// included (NEWLINE, INDENT and DEDENT take no part).
uint32_t Parser::block_end() const {
    // Scans back from p_ over Newline, Indent and Dedent tokens. After "if x:\n    y\n" with the
    // Dedent consumed, it skips Dedent and Newline and returns the end of "y". With no other token
    // before p_, it returns 0.
    size_t i = p_;
    while (i > 0) {
        Tok k = toks_[i - 1].kind;
        if (k != Tok::Newline && k != Tok::Dedent && k != Tok::Indent) return toks_[i - 1].end;
        i--;
    }
    return 0;
}

// A statement starting with one of the tokens of starts_compound_statement.
Stmt* Parser::compound_statement() {
    // Each start position is taken before the keyword is consumed. Async forms get theirs from
    // async_statement, which has already passed 'async'.
    switch (kind()) {
        case Tok::KwDef: return function_def(here(), {}, false);
        case Tok::At: return decorated();
        case Tok::KwClass: return class_def(here(), {});
        case Tok::KwIf: return if_statement();
        case Tok::KwWhile: return while_statement();
        case Tok::KwFor: return for_statement(here(), false);
        case Tok::KwWith: return with_statement(here(), false);
        case Tok::KwTry: return try_statement();
        case Tok::KwAsync: return async_statement();
        default: return syntax_error("invalid syntax");
    }
}

Stmt* Parser::async_statement() {
    // start is the 'async' token, so the resulting node spans from 'async' rather than from def,
    // with or for.
    uint32_t start = here();
    p_++;
    switch (kind()) {
        case Tok::KwDef: return function_def(start, {}, true);
        case Tok::KwWith: return with_statement(start, true);
        case Tok::KwFor: return for_statement(start, true);
        default: return syntax_error("invalid syntax");
    }
}

Stmt* Parser::decorated() {
    // Each decorator is "@ expr NEWLINE"; the expressions gather on exprs_ from base and become
    // one span before the definition is parsed.
    size_t base = exprs_.size();
    while (accept(Tok::At)) {
        Expr* e = named_expression();
        if (!e) return nullptr;
        if (!expect(Tok::Newline)) return nullptr;
        exprs_.push_back(e);
    }
    Span<Expr*> decorators = finish(exprs_, base);
    // start is taken after the decorators, so a decorated def or class starts at its keyword (or
    // at 'async'), not at the first '@'.
    uint32_t start = here();
    if (at(Tok::KwDef)) return function_def(start, decorators, false);
    if (at(Tok::KwClass)) return class_def(start, decorators);
    // 'async' is accepted here only when 'def' follows, so "@d" before "async with" is an error.
    if (at(Tok::KwAsync) && kind_at(1) == Tok::KwDef) {
        // Skips 'async' so function_def consumes 'def'.
        p_++;
        return function_def(start, decorators, true);
    }
    return syntax_error("invalid syntax");
}

Stmt* Parser::function_def(uint32_t start, Span<Expr*> decorators, bool is_async) {
    p_++;  // def
    if (!at(Tok::Name)) return syntax_error("invalid syntax");
    std::string_view name = text(tok());
    p_++;
    Span<TypeParam*> type_params;
    // An optional "[T, *Ts]" right after the name declares type parameters.
    if (at(Tok::LSqb) && !type_parameters(&type_params)) return nullptr;
    if (!expect(Tok::LPar)) return nullptr;
    // Parameters close at ')' and may carry annotations, unlike a lambda's.
    Arguments* args = parameters(Tok::RPar, true);
    if (!args) return nullptr;
    if (!expect(Tok::RPar)) return nullptr;
    Expr* returns = nullptr;
    if (accept(Tok::Arrow)) {
        returns = expression();
        if (!returns) return nullptr;
    }
    Span<Stmt*> body;
    if (!colon_block(&body)) return nullptr;
    // The node's end comes from block_end, so it covers the whole body but not the Newline, Indent
    // or Dedent after it.
    auto* f = make<FunctionDef>(is_async ? StmtKind::AsyncFunctionDef : StmtKind::FunctionDef, start, block_end());
    f->name = name;
    f->args = args;
    f->body = body;
    f->decorator_list = decorators;
    f->returns = returns;
    f->type_params = type_params;
    return f;
}

Stmt* Parser::class_def(uint32_t start, Span<Expr*> decorators) {
    p_++;  // class
    if (!at(Tok::Name)) return syntax_error("invalid syntax");
    std::string_view name = text(tok());
    p_++;
    Span<TypeParam*> type_params;
    if (at(Tok::LSqb) && !type_parameters(&type_params)) return nullptr;
    Span<Expr*> bases;
    Span<Keyword*> keywords;
    // "class A:" and "class A():" both leave bases and keywords empty; arguments in parentheses
    // are parsed like a call's.
    if (accept(Tok::LPar)) {
        if (!call_arguments(&bases, &keywords, false)) return nullptr;
    }
    Span<Stmt*> body;
    if (!colon_block(&body)) return nullptr;
    auto* c = make<ClassDef>(StmtKind::ClassDef, start, block_end());
    c->name = name;
    c->bases = bases;
    c->keywords = keywords;
    c->body = body;
    c->decorator_list = decorators;
    c->type_params = type_params;
    return c;
}

// type_params: '[' ','.type_param+ [','] ']'
bool Parser::type_parameters(Span<TypeParam*>* out) {
    // Parses "[T, *Ts, **P]". A trailing comma is allowed, and an empty "[]" is rejected below.
    p_++;  // [
    size_t base = tparams_.size();
    while (!at(Tok::RSqb)) {
        uint32_t start = here();
        auto* tp = arena_.make<TypeParam>();
        tp->start = start;
        // A leading '*' makes a TypeVarTuple and '**' a ParamSpec; without either it is a TypeVar.
        if (accept(Tok::Star)) {
            tp->kind = TypeParamKind::TypeVarTuple;
        } else if (accept(Tok::DoubleStar)) {
            tp->kind = TypeParamKind::ParamSpec;
        } else {
            tp->kind = TypeParamKind::TypeVar;
        }
        // The comma operator makes this return false after the error is reported.
        if (!at(Tok::Name)) return syntax_error("invalid syntax"), false;
        tp->name = text(tok());
        p_++;
        // Only a TypeVar may take a bound, as in "T: int". For "*Ts: int" the ':' is left
        // unconsumed and the closing ']' check fails.
        if (tp->kind == TypeParamKind::TypeVar && accept(Tok::Colon)) {
            tp->bound = expression();
            if (!tp->bound) return false;
        }
        if (accept(Tok::Equal)) {
            // A default follows '='; a TypeVarTuple's default may be starred, as in "*Ts =
            // *tuple[int, ...]".
            tp->default_value = tp->kind == TypeParamKind::TypeVarTuple ? star_expression() : expression();
            if (!tp->default_value) return false;
        }
        tp->end = last_end();
        tparams_.push_back(tp);
        if (!accept(Tok::Comma)) break;
    }
    if (tparams_.size() == base) return syntax_error("invalid syntax"), false;
    if (!expect(Tok::RSqb)) return false;
    *out = finish(tparams_, base);
    return true;
}

// Parameters of a def (closing ')', annotations allowed) or a lambda (closing ':').
// Positional parameters and their defaults gather on the scratch stacks until '/', '*', '**'
// or the end closes that part; keyword-only ones then gather the same way.
Arguments* Parser::parameters(Tok closing, bool annotations) {
    auto* a = arena_.make<Arguments>();
    size_t base = args_.size();
    size_t defaults_base = exprs_.size();
    bool seen_default = false;
    bool seen_slash = false;
    bool positional_done = false;  // past '*' or '**'
    bool bare_star = false;
    // Runs at most once: the first '*', '**' or the end finishes the positional parameters and the
    // defaults collected since base.
    auto close_positional = [&] {
        if (positional_done) return;
        positional_done = true;
        a->args = finish(args_, base);
        a->defaults = finish(exprs_, defaults_base);
    };
    // Parses one NAME with an optional annotation. star_annotation is true only for "*args", whose
    // annotation may be starred.
    auto param = [&](bool star_annotation) -> Arg* {
        if (!at(Tok::Name)) return syntax_error("invalid syntax");
        auto* arg = arena_.make<Arg>();
        arg->start = here();
        arg->arg = text(tok());
        p_++;
        if (annotations && accept(Tok::Colon)) {
            // "*args: *Ts" unpacks a TypeVarTuple.
            arg->annotation = star_annotation && at(Tok::Star) ? star_expression() : expression();
            if (!arg->annotation) return nullptr;
        }
        arg->end = last_end();
        return arg;
    };
    // After each parameter comes a comma or the closing token; anything else is a syntax error.
    auto after_param = [&]() -> bool {
        if (accept(Tok::Comma) || at(closing)) return true;
        syntax_error("invalid syntax");
        return false;
    };
    // Trace for "def f(a, b=1, /, c=2, *args, d, e=3, **kw)": '/' gives posonlyargs [a, b]. '*'
    // closes the rest as args [c] with defaults [1, 2], which cover both parts. d and e then give
    // kwonlyargs [d, e] and kw_defaults [nullptr, 3].
    while (!at(closing)) {
        if (at(Tok::Slash)) {
            // '/' needs at least one positional parameter before it, may appear only once, and may
            // not follow '*'. Defaults stay on exprs_ across it, so defaults spans both the
            // positional-only and the regular parameters.
            if (seen_slash || positional_done || args_.size() == base) return syntax_error("invalid syntax");
            p_++;
            seen_slash = true;
            a->posonlyargs = finish(args_, base);
            if (!after_param()) return nullptr;
            continue;
        }
        if (at(Tok::Star)) {
            if (positional_done) return syntax_error("* argument may appear only once");
            p_++;
            close_positional();
            // "*," is a bare star: there is no vararg, and keyword-only parameters must follow,
            // which is checked after the loop.
            if (accept(Tok::Comma)) {
                bare_star = true;
                continue;
            }
            Arg* v = param(true);
            if (!v) return nullptr;
            if (at(Tok::Equal)) return syntax_error("var-positional argument cannot have default value");
            a->vararg = v;
            if (!after_param()) return nullptr;
            continue;
        }
        if (at(Tok::DoubleStar)) {
            p_++;
            close_positional();
            Arg* k = param(false);
            if (!k) return nullptr;
            if (at(Tok::Equal)) return syntax_error("var-keyword argument cannot have default value");
            a->kwarg = k;
            // '**kw' must be last; a single trailing comma is allowed before the closing token.
            accept(Tok::Comma);
            if (!at(closing)) return syntax_error("arguments cannot follow var-keyword argument");
            break;
        }
        Arg* arg = param(false);
        if (!arg) return nullptr;
        Expr* def = nullptr;
        if (accept(Tok::Equal)) {
            def = expression();
            if (!def) return nullptr;
        }
        // Keyword-only parameters push one default slot each, nullptr when absent. Positional ones
        // push only actual defaults, which therefore line up with the last parameters.
        if (positional_done) {
            args_.push_back(arg);
            exprs_.push_back(def);  // keyword-only: one entry per parameter, nullptr for none
        } else {
            if (def) {
                seen_default = true;
                exprs_.push_back(def);
            } else if (seen_default) {
                return syntax_error("parameter without a default follows parameter with a default");
            }
            args_.push_back(arg);
        }
        if (!after_param()) return nullptr;
    }
    // Recorded before close_positional, which sets positional_done; it tells whether the
    // parameters gathered since then are keyword-only.
    bool had_star_part = positional_done;
    close_positional();
    if (had_star_part) {
        // "def f(*,)" reaches here with no keyword-only parameter and fails.
        if (bare_star && args_.size() == base) return syntax_error("named arguments must follow bare *");
        a->kwonlyargs = finish(args_, base);
        a->kw_defaults = finish(exprs_, defaults_base);
    }
    return a;
}

Stmt* Parser::if_statement() {
    uint32_t start = here();
    // Also consumes 'elif' when called recursively, so elif chains become nested If nodes, each
    // the only statement in the previous orelse.
    p_++;  // if / elif
    Expr* test = named_expression();
    if (!test) return nullptr;
    Span<Stmt*> body;
    if (!colon_block(&body)) return nullptr;
    Span<Stmt*> orelse;
    if (at(Tok::KwElif)) {
        // The nested If parses its own elif and else, so a final else attaches to the innermost
        // one.
        Stmt* nested = if_statement();
        if (!nested) return nullptr;
        Stmt** one = arena_.allocate_array<Stmt*>(1);
        one[0] = nested;
        orelse = Span<Stmt*>{one, 1};
    } else if (!else_block(&orelse)) {
        return nullptr;
    }
    // block_end is taken after any elif and else are parsed, so the outer If spans the whole
    // chain.
    auto* s = make<If>(StmtKind::If, start, block_end());
    s->test = test;
    s->body = body;
    s->orelse = orelse;
    return s;
}

bool Parser::else_block(Span<Stmt*>* out) {
    // Without 'else', out is left untouched and the call succeeds.
    if (!accept(Tok::KwElse)) return true;
    return colon_block(out);
}

Stmt* Parser::while_statement() {
    uint32_t start = here();
    p_++;
    Expr* test = named_expression();
    if (!test) return nullptr;
    Span<Stmt*> body, orelse;
    if (!colon_block(&body) || !else_block(&orelse)) return nullptr;
    auto* s = make<While>(StmtKind::While, start, block_end());
    s->test = test;
    s->body = body;
    s->orelse = orelse;
    return s;
}

Stmt* Parser::for_statement(uint32_t start, bool is_async) {
    p_++;  // for
    // Targets are parsed with star_targets before 'in', so "for a, *b in x:" gives a tuple target
    // with a starred item.
    Expr* target = star_targets();
    if (!target) return nullptr;
    if (!expect(Tok::KwIn)) return nullptr;
    Expr* iter = star_expressions();
    if (!iter) return nullptr;
    Span<Stmt*> body, orelse;
    if (!colon_block(&body) || !else_block(&orelse)) return nullptr;
    auto* s = make<For>(is_async ? StmtKind::AsyncFor : StmtKind::For, start, block_end());
    s->target = target;
    s->iter = iter;
    s->body = body;
    s->orelse = orelse;
    return s;
}

Stmt* Parser::with_statement(uint32_t start, bool is_async) {
    p_++;  // with
    Span<WithItem> items;
    bool done = false;
    // "with (a, b):" and "with (open(f)) as x:" both start with '('. The parenthesized item list
    // is tried first and kept only if ')' is followed directly by ':'. In the second case ')' is
    // followed by 'as', so the parser rewinds and reparses the parenthesis as part of an
    // expression.
    if (at(Tok::LPar)) {
        // 'with' '(' ','.with_item+ ','? ')' ':' -- else the parenthesis belongs to an expression.
        Mark m = mark();
        p_++;
        if (with_items(&items, true) && accept(Tok::RPar) && at(Tok::Colon)) {
            done = true;
        } else {
            // A fatal error inside the attempt is not retried.
            if (fatal_) return nullptr;
            reset(m);
        }
    }
    if (!done && !with_items(&items, false)) return nullptr;
    Span<Stmt*> body;
    if (!colon_block(&body)) return nullptr;
    auto* s = make<With>(is_async ? StmtKind::AsyncWith : StmtKind::With, start, block_end());
    s->items = items;
    s->body = body;
    return s;
}

bool Parser::with_items(Span<WithItem>* out, bool parenthesized) {
    size_t base = items_.size();
    for (;;) {
        WithItem item;
        item.context_expr = expression();
        if (!item.context_expr) return false;
        if (accept(Tok::KwAs)) {
            item.optional_vars = star_target();
            if (!item.optional_vars) return false;
            // After "as target" the next token must be ',', ')' or ':', so "with a as b + 1:"
            // fails here.
            if (!at(Tok::Comma) && !at(Tok::RPar) && !at(Tok::Colon)) return syntax_error("invalid syntax"), false;
        }
        items_.push_back(item);
        if (!accept(Tok::Comma)) break;
        // A trailing comma ends the list only inside parentheses; without them, the next
        // expression() call meets ':' and fails.
        if (parenthesized && at(Tok::RPar)) break;
    }
    *out = finish(items_, base);
    return true;
}

Stmt* Parser::try_statement() {
    uint32_t start = here();
    p_++;
    Span<Stmt*> body;
    if (!colon_block(&body)) return nullptr;
    size_t base = handlers_.size();
    // star_kind records the first handler's form, and every later handler must match it. The
    // result is TryStar only when the handlers use except*.
    int star_kind = -1;  // -1 unknown, 0 except, 1 except*
    while (at(Tok::KwExcept)) {
        auto* h = arena_.make<ExceptHandler>();
        h->start = here();
        p_++;
        bool star = accept(Tok::Star);
        if (star_kind != -1 && star_kind != static_cast<int>(star)) {
            return syntax_error("cannot have both 'except' and 'except*' on the same 'try'");
        }
        star_kind = star;
        // A bare "except:" has no type; "except*" always requires one, so "except*:" fails in
        // expression().
        if (!at(Tok::Colon) || star) {
            h->type = expression();
            if (!h->type) return nullptr;
            if (accept(Tok::KwAs)) {
                if (!at(Tok::Name)) return syntax_error("invalid syntax");
                h->name = text(tok());
                p_++;
            }
        }
        if (!colon_block(&h->body)) return nullptr;
        h->end = block_end();
        handlers_.push_back(h);
    }
    Span<ExceptHandler*> handlers = finish(handlers_, base);
    Span<Stmt*> orelse, finalbody;
    // An else clause is looked for only after at least one handler.
    if (!handlers.empty() && !else_block(&orelse)) return nullptr;
    if (accept(Tok::KwFinally)) {
        if (!colon_block(&finalbody)) return nullptr;
    }
    // A try needs at least one handler or a finally block.
    if (handlers.empty() && finalbody.empty()) return syntax_error("expected 'except' or 'finally' block");
    uint32_t end = block_end();
    auto* s = make<Try>(star_kind == 1 ? StmtKind::TryStar : StmtKind::Try, start, end);
    s->body = body;
    s->handlers = handlers;
    s->orelse = orelse;
    s->finalbody = finalbody;
    return s;
}

Stmt* Parser::simple_statement() {
    uint32_t start = here();
    // Dispatches on the first token; anything that is not a keyword statement falls through to
    // expression_statement.
    switch (kind()) {
        case Tok::KwPass: p_++; return make<Stmt>(StmtKind::Pass, start, last_end());
        case Tok::KwBreak: p_++; return make<Stmt>(StmtKind::Break, start, last_end());
        case Tok::KwContinue: p_++; return make<Stmt>(StmtKind::Continue, start, last_end());
        case Tok::KwReturn: {
            p_++;
            Expr* value = nullptr;
            // A "return" with nothing before ';' or the Newline has a null value.
            if (!at(Tok::Newline) && !at(Tok::Semi)) {
                value = star_expressions();
                if (!value) return nullptr;
            }
            auto* r = make<Return>(StmtKind::Return, start, last_end());
            r->value = value;
            return r;
        }
        case Tok::KwImport: return import_name();
        case Tok::KwFrom: return import_from();
        case Tok::KwRaise: {
            p_++;
            // The end is set only once the optional exception and cause are parsed; "raise" alone
            // leaves both null.
            auto* r = make<Raise>(StmtKind::Raise, start, 0);
            if (!at(Tok::Newline) && !at(Tok::Semi)) {
                r->exc = expression();
                if (!r->exc) return nullptr;
                if (accept(Tok::KwFrom)) {
                    r->cause = expression();
                    if (!r->cause) return nullptr;
                }
            }
            r->end = last_end();
            return r;
        }
        case Tok::KwDel: return del_statement();
        case Tok::KwAssert: {
            p_++;
            auto* a = make<Assert>(StmtKind::Assert, start, 0);
            a->test = expression();
            if (!a->test) return nullptr;
            if (accept(Tok::Comma)) {
                a->msg = expression();
                if (!a->msg) return nullptr;
            }
            a->end = last_end();
            return a;
        }
        case Tok::KwGlobal:
        case Tok::KwNonlocal: {
            // global and nonlocal share the NameList node and are told apart by kind. The list
            // needs at least one name and takes no trailing comma.
            StmtKind k = at(Tok::KwGlobal) ? StmtKind::Global : StmtKind::Nonlocal;
            p_++;
            size_t base = names_.size();
            for (;;) {
                if (!at(Tok::Name)) return syntax_error("invalid syntax");
                names_.push_back(text(tok()));
                p_++;
                if (!accept(Tok::Comma)) break;
            }
            auto* g = make<NameList>(k, start, last_end());
            g->names = finish(names_, base);
            return g;
        }
        case Tok::Name:
            // "type" starts an alias only when a Name follows, so "type = 1" never tries. A failed
            // attempt without a fatal error rewinds and is reparsed as an expression statement.
            if (at_soft("type") && kind_at(1) == Tok::Name) {
                Mark m = mark();
                Stmt* s = type_alias();
                if (s || fatal_) return s;
                reset(m);
            }
            break;
        default: break;
    }
    return expression_statement();
}

Stmt* Parser::type_alias() {
    uint32_t start = here();
    p_++;  // type
    // this->name() is needed because the local being declared hides the member function name
    // inside its own initializer.
    Name* name = this->name();
    // The alias name is a binding target, so it gets the Store context.
    name->ctx = ExprContext::Store;
    Span<TypeParam*> type_params;
    if (at(Tok::LSqb) && !type_parameters(&type_params)) return nullptr;
    if (!accept(Tok::Equal)) return syntax_error("invalid syntax");
    Expr* value = expression();
    if (!value) return nullptr;
    auto* t = make<TypeAlias>(StmtKind::TypeAlias, start, last_end());
    t->name = name;
    t->type_params = type_params;
    t->value = value;
    return t;
}

// dotted_name: NAME ('.' NAME)*, returned as the source text it spans (no spaces allowed
// inside it would change the name, so it is rebuilt only when needed).
bool Parser::dotted_name(std::string_view* out) {
    if (!at(Tok::Name)) return syntax_error("invalid syntax"), false;
    size_t first = p_;
    // contiguous stays true only while each '.' touches both its neighbours; then the source from
    // the first name to last_end() is exactly the dotted name.
    bool contiguous = true;
    p_++;
    while (at(Tok::Dot) && kind_at(1) == Tok::Name) {
        // toks_[p_ - 1] is the name before the dot and toks_[p_ + 1] the name after it.
        if (toks_[p_ - 1].end != tok().start || tok().end != toks_[p_ + 1].start) contiguous = false;
        p_ += 2;
    }
    uint32_t start = toks_[first].start;
    if (contiguous) {
        *out = src_.substr(start, last_end() - start);
        return true;
    }
    // "a . b" (spaces or line continuations around the dots): store the canonical "a.b".
    size_t size = 0;
    // For "a . b" the token sizes are 1, 1 and 1, so 3 bytes are allocated in the arena and filled
    // with the token texts in order, giving "a.b".
    for (size_t i = first; i < p_; i++) size += toks_[i].end - toks_[i].start;
    char* mem = static_cast<char*>(arena_.allocate(size, 1));
    size_t at_byte = 0;
    for (size_t i = first; i < p_; i++) {
        std::string_view part = text(toks_[i]);
        std::memcpy(mem + at_byte, part.data(), part.size());
        at_byte += part.size();
    }
    *out = std::string_view(mem, size);
    return true;
}

Stmt* Parser::import_name() {
    uint32_t start = here();
    p_++;  // import
    size_t base = aliases_.size();
    // Each item is "dotted.name [as NAME]": "import a.b as c, d" gives two aliases. A trailing
    // comma fails because dotted_name then finds no name.
    for (;;) {
        Alias a;
        a.start = here();
        if (!dotted_name(&a.name)) return nullptr;
        if (accept(Tok::KwAs)) {
            if (!at(Tok::Name)) return syntax_error("invalid syntax");
            a.asname = text(tok());
            p_++;
        }
        a.end = last_end();
        aliases_.push_back(a);
        if (!accept(Tok::Comma)) break;
    }
    auto* s = make<Import>(StmtKind::Import, start, last_end());
    s->names = finish(aliases_, base);
    return s;
}

Stmt* Parser::import_from() {
    uint32_t start = here();
    p_++;  // from
    // Each '.' adds 1 to level and each '...' token adds 3, so "from ....m import x", read as an
    // Ellipsis and a Dot, gives level 4.
    uint32_t level = 0;
    for (;;) {
        if (accept(Tok::Dot)) {
            level += 1;
        } else if (accept(Tok::Ellipsis)) {
            level += 3;
        } else {
            break;
        }
    }
    std::string_view module;
    // A module name is optional only for relative imports: "from . import x" leaves module empty,
    // while "from import x" is an error.
    if (!at(Tok::KwImport)) {
        if (!dotted_name(&module)) return nullptr;
    } else if (level == 0) {
        return syntax_error("invalid syntax");
    }
    if (!expect(Tok::KwImport)) return nullptr;
    size_t base = aliases_.size();
    // "import *" is stored as one alias whose name is the '*' text.
    if (at(Tok::Star)) {
        Alias a;
        a.start = here();
        a.name = text(tok());
        p_++;
        a.end = last_end();
        aliases_.push_back(a);
    } else {
        // With parentheses, the name list may end in a trailing comma. Without them, a comma must
        // be followed by another name.
        bool paren = accept(Tok::LPar);
        for (;;) {
            if (!at(Tok::Name)) return syntax_error("invalid syntax");
            Alias a;
            a.start = here();
            a.name = text(tok());
            p_++;
            if (accept(Tok::KwAs)) {
                if (!at(Tok::Name)) return syntax_error("invalid syntax");
                a.asname = text(tok());
                p_++;
            }
            a.end = last_end();
            aliases_.push_back(a);
            if (!accept(Tok::Comma)) break;
            if (paren && at(Tok::RPar)) break;
            if (!paren && !at(Tok::Name)) {
                return syntax_error("trailing comma not allowed without surrounding parentheses");
            }
        }
        if (paren && !expect(Tok::RPar)) return nullptr;
    }
    auto* s = make<ImportFrom>(StmtKind::ImportFrom, start, last_end());
    s->module = module;
    s->names = finish(aliases_, base);
    s->level = level;
    return s;
}

Stmt* Parser::del_statement() {
    uint32_t start = here();
    p_++;  // del
    size_t base = exprs_.size();
    for (;;) {
        // A bare "del" stops at once and fails the count check, while "del a," stops at the
        // Newline after the comma and is accepted.
        if (at(Tok::Newline) || at(Tok::Semi)) break;
        Expr* t = del_target();
        if (!t) return nullptr;
        exprs_.push_back(t);
        if (!accept(Tok::Comma)) break;
    }
    if (exprs_.size() == base) return syntax_error("invalid syntax");
    if (!at(Tok::Newline) && !at(Tok::Semi)) return syntax_error("invalid syntax");
    auto* d = make<Delete>(StmtKind::Delete, start, last_end());
    d->targets = finish(exprs_, base);
    return d;
}

// Assignment, augmented or annotated assignment, or an expression statement.
Stmt* Parser::expression_statement() {
    uint32_t start = here();
    // The first expression is parsed before the statement kind is known. The token after it
    // decides: ':' means annotated, an augmented operator means augmented, '=' means assignment,
    // and anything else a bare expression.
    Expr* first = at(Tok::KwYield) ? yield_expression() : star_expressions();
    if (!first) return nullptr;

    if (at(Tok::Colon)) {
        // Annotated assignment: a single Name, Attribute or Subscript target.
        bool name = first->as<Name>() != nullptr;
        if (!(name || first->as<Attribute>() || first->as<Subscript>())) {
            return syntax_error_at(first->start, "only single target (not tuple) can be annotated");
        }
        set_context(first, ExprContext::Store);
        p_++;
        Expr* annotation = expression();
        if (!annotation) return nullptr;
        Expr* value = nullptr;
        if (accept(Tok::Equal)) {
            value = at(Tok::KwYield) ? yield_expression() : star_expressions();
            if (!value) return nullptr;
        }
        auto* a = make<AnnAssign>(StmtKind::AnnAssign, start, last_end());
        a->target = first;
        a->annotation = annotation;
        a->value = value;
        // simple is true only for a bare unparenthesized name: "x: int" gives true, while "(x):
        // int" and "a.b: int" give false.
        a->simple = name && first->parens == 0;
        return a;
    }
    // facts(kind()).augmented holds the operator for tokens like "+=" and is empty for other
    // tokens.
    if (auto augmented = facts(kind()).augmented) {
        if (!(first->as<Name>() || first->as<Attribute>() || first->as<Subscript>())) {
            return syntax_error_at(first->start, "illegal expression for augmented assignment");
        }
        set_context(first, ExprContext::Store);
        Operator op = *augmented;
        p_++;
        Expr* value = at(Tok::KwYield) ? yield_expression() : star_expressions();
        if (!value) return nullptr;
        auto* a = make<AugAssign>(StmtKind::AugAssign, start, last_end());
        a->target = first;
        a->op = op;
        a->value = value;
        return a;
    }
    if (at(Tok::Equal)) {
        // "a = b = 1" pushes a and b as targets, and the expression after the last '=' is the
        // value. Each target must accept the Store context.
        size_t base = exprs_.size();
        Expr* current = first;
        while (accept(Tok::Equal)) {
            // set_context reports whether the expression can take the Store context; "f() = 1"
            // fails here.
            if (!set_context(current, ExprContext::Store)) {
                return syntax_error_at(current->start, "cannot assign to expression");
            }
            exprs_.push_back(current);
            current = at(Tok::KwYield) ? yield_expression() : star_expressions();
            if (!current) return nullptr;
        }
        auto* a = make<Assign>(StmtKind::Assign, start, last_end());
        a->targets = finish(exprs_, base);
        a->value = current;
        return a;
    }
    auto* s = make<ExprStmt>(StmtKind::Expr, start, last_end());
    s->value = first;
    return s;
}

}  // namespace velmora::discovery::python_ast
