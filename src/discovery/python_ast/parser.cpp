// How the parser works.
//
// The whole file is tokenized first (tokenizer.cpp); the parser then walks the token
// array with one function per rule of CPython's grammar (python.gram), in the same order of
// alternatives. Three places need backtracking, done by saving and restoring the position and
// the scratch stacks (mark/reset): "with (" (parenthesized items or an expression), and the
// soft keywords "match" and "type", which are names unless a whole statement parses.
// Everywhere else one token of lookahead decides.
//
// Assignment and deletion targets are parsed as expressions and then checked (set_context),
// which accepts exactly the star_targets / del_targets of the grammar; targets of "for" loops,
// comprehensions and "with ... as" are parsed directly, since "in" ends them.
//
// Errors: the first failure ends the parse. Inside an alternative that may still backtrack the
// farthest failure is kept; errors that CPython raises from grammar actions (mixing bytes and
// str, bad escapes, invalid f-string conversions, complex literal patterns) are fatal at once.
//
// Limits: nesting is counted like CPython's parser stack (kMaxParserLevel), runs of prefix
// operators and "if/else" chains are read in loops, and the finished tree's depth is checked
// against kMaxTreeDepth, so hostile input fails as a syntax error instead of overflowing the
// stack (1 MB of stack is enough for anything that passes the limits).
//
// Lists under construction live on per-thread scratch stacks and are copied into the arena when
// complete, so building a list costs no heap allocation.
#include "discovery/python_ast/parser.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "discovery/python_ast/encodings.h"
#include "discovery/python_ast/visit.h"

namespace velmora::python_ast {

// tree_depth with pruning: subtrees too small to reach `prune_limit` are not walked (0: walk all).
uint32_t tree_depth_over(const Span<Stmt*>& body, uint32_t prune_limit);

namespace {

bool is_augassign(Tok k) {
    switch (k) {
    case Tok::PlusEqual: case Tok::MinusEqual: case Tok::StarEqual: case Tok::SlashEqual:
    case Tok::DoubleSlashEqual: case Tok::PercentEqual: case Tok::DoubleStarEqual:
    case Tok::VBarEqual: case Tok::AmperEqual: case Tok::CircumflexEqual:
    case Tok::LeftShiftEqual: case Tok::RightShiftEqual: case Tok::AtEqual:
        return true;
    default:
        return false;
    }
}

Operator augassign_operator(Tok k) {
    switch (k) {
    case Tok::PlusEqual: return Operator::Add;
    case Tok::MinusEqual: return Operator::Sub;
    case Tok::StarEqual: return Operator::Mult;
    case Tok::SlashEqual: return Operator::Div;
    case Tok::DoubleSlashEqual: return Operator::FloorDiv;
    case Tok::PercentEqual: return Operator::Mod;
    case Tok::DoubleStarEqual: return Operator::Pow;
    case Tok::VBarEqual: return Operator::BitOr;
    case Tok::AmperEqual: return Operator::BitAnd;
    case Tok::CircumflexEqual: return Operator::BitXor;
    case Tok::LeftShiftEqual: return Operator::LShift;
    case Tok::RightShiftEqual: return Operator::RShift;
    default: return Operator::MatMult;
    }
}

// Binary operators by precedence (higher binds tighter); 0 for tokens that are not one.
int binary_precedence(Tok k) {
    switch (k) {
    case Tok::VBar: return 1;
    case Tok::Circumflex: return 2;
    case Tok::Amper: return 3;
    case Tok::LeftShift: case Tok::RightShift: return 4;
    case Tok::Plus: case Tok::Minus: return 5;
    case Tok::Star: case Tok::Slash: case Tok::DoubleSlash: case Tok::Percent: case Tok::At: return 6;
    default: return 0;
    }
}

Operator binary_operator(Tok k) {
    switch (k) {
    case Tok::VBar: return Operator::BitOr;
    case Tok::Circumflex: return Operator::BitXor;
    case Tok::Amper: return Operator::BitAnd;
    case Tok::LeftShift: return Operator::LShift;
    case Tok::RightShift: return Operator::RShift;
    case Tok::Plus: return Operator::Add;
    case Tok::Minus: return Operator::Sub;
    case Tok::Star: return Operator::Mult;
    case Tok::Slash: return Operator::Div;
    case Tok::DoubleSlash: return Operator::FloorDiv;
    case Tok::Percent: return Operator::Mod;
    default: return Operator::MatMult;
    }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The literal prefix of a string token (letters before the first quote).
std::string_view string_prefix(std::string_view tok) {
    size_t i = 0;
    while (i < tok.size() && tok[i] != '\'' && tok[i] != '"') i++;
    return tok.substr(0, i);
}

bool prefix_has(std::string_view prefix, char lower) {
    for (char c : prefix) {
        if (c == lower || c == lower - 32) return true;
    }
    return false;
}

} // namespace

class Parser {
public:
    // Lists under construction, kept per thread so that parsing many files reuses their memory.
    struct Scratch {
        std::vector<Expr*> exprs;
        std::vector<Stmt*> stmts;
        std::vector<Keyword*> keywords;
        std::vector<Arg*> args;
        std::vector<Alias> aliases;
        std::vector<Comprehension> comps;
        std::vector<WithItem> items;
        std::vector<CmpOperator> cmpops;
        std::vector<ExceptHandler*> handlers;
        std::vector<MatchCase*> cases;
        std::vector<Pattern*> patterns;
        std::vector<std::string_view> names;
        std::vector<TypeParam*> tparams;
        std::vector<uint32_t> offsets;

        void clear() {
            exprs.clear(), stmts.clear(), keywords.clear(), args.clear(), aliases.clear(), comps.clear();
            items.clear(), cmpops.clear(), handlers.clear(), cases.clear(), patterns.clear();
            names.clear(), tparams.clear(), offsets.clear();
        }
    };

    Parser(std::string_view source, const Token* tokens, size_t count, Arena& arena, Scratch& scratch)
        : src_(source), toks_(tokens), token_count_(count), arena_(arena), exprs_(scratch.exprs),
          stmts_(scratch.stmts), keywords_(scratch.keywords), args_(scratch.args), aliases_(scratch.aliases),
          comps_(scratch.comps), items_(scratch.items), cmpops_(scratch.cmpops), handlers_(scratch.handlers),
          cases_(scratch.cases), patterns_(scratch.patterns), names_(scratch.names), tparams_(scratch.tparams), offsets_(scratch.offsets) {
        scratch.clear();
    }

    std::expected<Span<Stmt*>, SyntaxError> parse_file() {
        size_t base = stmts_.size();
        while (kind() != Tok::EndMarker) {
            if (!statement()) return std::unexpected(error_or_default());
        }
        return finish(stmts_, base);
    }

private:
    // ------------------------------------------------------------------------------------------
    // Token access and errors

    Tok kind() const { return toks_[p_].kind; }
    Tok kind_at(size_t k) const { return p_ + k < token_count_ ? toks_[p_ + k].kind : Tok::EndMarker; }
    const Token& tok() const { return toks_[p_]; }
    std::string_view text(const Token& t) const { return src_.substr(t.start, t.end - t.start); }
    bool at(Tok k) const { return kind() == k; }
    bool at_soft(std::string_view word) const { return kind() == Tok::Name && text(tok()) == word; }
    uint32_t last_end() const { return p_ > 0 ? toks_[p_ - 1].end : 0; }
    uint32_t here() const { return tok().start; }

    bool accept(Tok k) {
        if (kind() != k) return false;
        p_++;
        return true;
    }

    bool expect(Tok k) {
        if (accept(k)) return true;
        syntax_error("invalid syntax");
        return false;
    }

    // Records a failure at the current token; the farthest failure wins, like a PEG parser's
    // error location. Returns nullptr so callers can `return syntax_error(...)`.
    std::nullptr_t syntax_error(const char* message) { return syntax_error_at(tok().start, message); }

    std::nullptr_t syntax_error_at(uint32_t offset, std::string message) {
        if (!has_error_ || offset >= error_.offset) {
            if (!(has_error_ && fatal_)) {
                error_.message = std::move(message);
                error_.offset = offset;
                has_error_ = true;
            }
        }
        return nullptr;
    }

    // An error raised by a grammar action: it ends the parse even inside an alternative.
    std::nullptr_t fatal_error(uint32_t offset, std::string message) {
        if (!fatal_) {
            error_.message = std::move(message);
            error_.offset = offset;
            has_error_ = true;
            fatal_ = true;
        }
        return nullptr;
    }

    SyntaxError error_or_default() const {
        if (has_error_) return error_;
        return SyntaxError{"invalid syntax", tok().start};
    }

    // Backtracking: where the parser was, and the sizes of the scratch stacks.
    struct Mark {
        size_t pos;
        size_t exprs, stmts, keywords, args, aliases, comps, items, cmpops, handlers, cases, patterns, names, tparams;
    };
    Mark mark() const {
        return Mark{p_, exprs_.size(), stmts_.size(), keywords_.size(), args_.size(), aliases_.size(),
                    comps_.size(), items_.size(), cmpops_.size(), handlers_.size(), cases_.size(),
                    patterns_.size(), names_.size(), tparams_.size()};
    }
    void reset(const Mark& m) {
        p_ = m.pos;
        truncate(exprs_, m.exprs);
        truncate(stmts_, m.stmts);
        truncate(keywords_, m.keywords);
        truncate(args_, m.args);
        truncate(aliases_, m.aliases);
        truncate(comps_, m.comps);
        truncate(items_, m.items);
        truncate(cmpops_, m.cmpops);
        truncate(handlers_, m.handlers);
        truncate(cases_, m.cases);
        truncate(patterns_, m.patterns);
        truncate(names_, m.names);
        truncate(tparams_, m.tparams);
    }

    // Nesting guard, counting like CPython's parser stack so that absurd nesting is a syntax
    // error rather than a stack overflow.
    struct Level {
        Parser& parser;
        int weight = 0;
        bool ok = true;
        explicit Level(Parser& p, int initial = 1) : parser(p) { add(initial); }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
        ~Level() { parser.level_ -= weight; }
        [[gnu::always_inline]] bool add(int more) {
            parser.level_ += more;
            weight += more;
            if (ok && parser.level_ > kMaxParserLevel) {
                ok = false;
                parser.fatal_error(parser.here(), "too many nested expressions: source too complex to parse");
            }
            return ok;
        }
    };

    // Shrinks a scratch stack (never grows it; cheaper than resize, which may allocate).
    template <class T>
    static void truncate(std::vector<T>& scratch, size_t size) {
        scratch.erase(scratch.begin() + static_cast<std::ptrdiff_t>(size), scratch.end());
    }

    template <class T>
    Span<T> finish(std::vector<T>& scratch, size_t base) {
        Span<T> span;
        span.count = static_cast<uint32_t>(scratch.size() - base);
        span.data = arena_.allocate_array<T>(span.count);
        if (span.count) std::memcpy(static_cast<void*>(span.data), scratch.data() + base, sizeof(T) * span.count);
        truncate(scratch, base);
        return span;
    }

    template <class T, class KindT>
    T* make(KindT k, uint32_t start, uint32_t end) {
        T* n = arena_.make<T>();
        n->kind = k;
        n->start = start;
        n->end = end;
        return n;
    }

    // ------------------------------------------------------------------------------------------
    // Statements

    // One statement line: a compound statement or simple statements separated by ';'. Appends
    // to stmts_.
    bool statement() {
        if (fatal_) return false;
        if (starts_compound_statement(kind())) {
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
            if (fatal_) return false;
        }
        return simple_statements();
    }

    static bool starts_compound_statement(Tok k) {
        switch (k) {
        case Tok::KwDef: case Tok::At: case Tok::KwClass: case Tok::KwIf: case Tok::KwWhile:
        case Tok::KwFor: case Tok::KwWith: case Tok::KwTry: case Tok::KwAsync:
            return true;
        default:
            return false;
        }
    }

    bool simple_statements() {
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
    bool block(Span<Stmt*>* out) {
        size_t base = stmts_.size();
        if (accept(Tok::Newline)) {
            if (!accept(Tok::Indent)) {
                syntax_error_at(tok().start, "expected an indented block");
                return false;
            }
            while (!at(Tok::Dedent)) {
                if (at(Tok::EndMarker) || !statement()) return false;
            }
            p_++;
        } else {
            if (!simple_statements()) return false;
        }
        *out = finish(stmts_, base);
        return true;
    }

    bool colon_block(Span<Stmt*>* out) {
        if (!expect(Tok::Colon)) return false;
        return block(out);
    }

    // Where a compound statement ends: after the last token of its last block, a trailing ';'
    // included (NEWLINE, INDENT and DEDENT take no part).
    uint32_t block_end() const {
        size_t i = p_;
        while (i > 0) {
            Tok k = toks_[i - 1].kind;
            if (k != Tok::Newline && k != Tok::Dedent && k != Tok::Indent) return toks_[i - 1].end;
            i--;
        }
        return 0;
    }

    // A statement starting with one of the tokens of starts_compound_statement.
    Stmt* compound_statement() {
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

    Stmt* async_statement() {
        uint32_t start = here();
        p_++;
        switch (kind()) {
        case Tok::KwDef: return function_def(start, {}, true);
        case Tok::KwWith: return with_statement(start, true);
        case Tok::KwFor: return for_statement(start, true);
        default: return syntax_error("invalid syntax");
        }
    }

    Stmt* decorated() {
        size_t base = exprs_.size();
        while (accept(Tok::At)) {
            Expr* e = named_expression();
            if (!e) return nullptr;
            if (!expect(Tok::Newline)) return nullptr;
            exprs_.push_back(e);
        }
        Span<Expr*> decorators = finish(exprs_, base);
        uint32_t start = here();
        if (at(Tok::KwDef)) return function_def(start, decorators, false);
        if (at(Tok::KwClass)) return class_def(start, decorators);
        if (at(Tok::KwAsync) && kind_at(1) == Tok::KwDef) {
            p_++;
            return function_def(start, decorators, true);
        }
        return syntax_error("invalid syntax");
    }

    Stmt* function_def(uint32_t start, Span<Expr*> decorators, bool is_async) {
        p_++;  // def
        if (!at(Tok::Name)) return syntax_error("invalid syntax");
        std::string_view name = text(tok());
        p_++;
        Span<TypeParam*> type_params;
        if (at(Tok::LSqb) && !type_parameters(&type_params)) return nullptr;
        if (!expect(Tok::LPar)) return nullptr;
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
        auto* f = make<FunctionDef>(is_async ? StmtKind::AsyncFunctionDef : StmtKind::FunctionDef, start, block_end());
        f->name = name;
        f->args = args;
        f->body = body;
        f->decorator_list = decorators;
        f->returns = returns;
        f->type_params = type_params;
        return f;
    }

    Stmt* class_def(uint32_t start, Span<Expr*> decorators) {
        p_++;  // class
        if (!at(Tok::Name)) return syntax_error("invalid syntax");
        std::string_view name = text(tok());
        p_++;
        Span<TypeParam*> type_params;
        if (at(Tok::LSqb) && !type_parameters(&type_params)) return nullptr;
        Span<Expr*> bases;
        Span<Keyword*> keywords;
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
    bool type_parameters(Span<TypeParam*>* out) {
        p_++;  // [
        size_t base = tparams_.size();
        while (!at(Tok::RSqb)) {
            uint32_t start = here();
            auto* tp = arena_.make<TypeParam>();
            tp->start = start;
            if (accept(Tok::Star)) {
                tp->kind = TypeParamKind::TypeVarTuple;
            } else if (accept(Tok::DoubleStar)) {
                tp->kind = TypeParamKind::ParamSpec;
            } else {
                tp->kind = TypeParamKind::TypeVar;
            }
            if (!at(Tok::Name)) return syntax_error("invalid syntax"), false;
            tp->name = text(tok());
            p_++;
            if (tp->kind == TypeParamKind::TypeVar && accept(Tok::Colon)) {
                tp->bound = expression();
                if (!tp->bound) return false;
            }
            if (accept(Tok::Equal)) {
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
    Arguments* parameters(Tok closing, bool annotations) {
        auto* a = arena_.make<Arguments>();
        size_t base = args_.size();
        size_t defaults_base = exprs_.size();
        bool seen_default = false;
        bool seen_slash = false;
        bool positional_done = false;  // past '*' or '**'
        bool bare_star = false;
        auto close_positional = [&] {
            if (positional_done) return;
            positional_done = true;
            a->args = finish(args_, base);
            a->defaults = finish(exprs_, defaults_base);
        };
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
        auto after_param = [&]() -> bool {
            if (accept(Tok::Comma) || at(closing)) return true;
            syntax_error("invalid syntax");
            return false;
        };
        while (!at(closing)) {
            if (at(Tok::Slash)) {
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
        bool had_star_part = positional_done;
        close_positional();
        if (had_star_part) {
            if (bare_star && args_.size() == base) return syntax_error("named arguments must follow bare *");
            a->kwonlyargs = finish(args_, base);
            a->kw_defaults = finish(exprs_, defaults_base);
        }
        return a;
    }

    Stmt* if_statement() {
        uint32_t start = here();
        p_++;  // if / elif
        Expr* test = named_expression();
        if (!test) return nullptr;
        Span<Stmt*> body;
        if (!colon_block(&body)) return nullptr;
        Span<Stmt*> orelse;
        if (at(Tok::KwElif)) {
            Stmt* nested = if_statement();
            if (!nested) return nullptr;
            Stmt** one = arena_.allocate_array<Stmt*>(1);
            one[0] = nested;
            orelse = Span<Stmt*>{one, 1};
        } else if (!else_block(&orelse)) {
            return nullptr;
        }
        auto* s = make<If>(StmtKind::If, start, block_end());
        s->test = test;
        s->body = body;
        s->orelse = orelse;
        return s;
    }

    bool else_block(Span<Stmt*>* out) {
        if (!accept(Tok::KwElse)) return true;
        return colon_block(out);
    }

    Stmt* while_statement() {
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

    Stmt* for_statement(uint32_t start, bool is_async) {
        p_++;  // for
        Expr* target = star_targets();
        if (!target) return nullptr;
        if (!expect(Tok::KwIn)) return nullptr;
        Expr* iter = star_expressions();
        if (!iter) return nullptr;
        Span<Stmt*> body, orelse;
        if (!colon_block(&body) || !else_block(&orelse)) return nullptr;
        auto* s = make<For>(is_async ? StmtKind::AsyncFor : StmtKind::For, start,
                            block_end());
        s->target = target;
        s->iter = iter;
        s->body = body;
        s->orelse = orelse;
        return s;
    }

    Stmt* with_statement(uint32_t start, bool is_async) {
        p_++;  // with
        Span<WithItem> items;
        bool done = false;
        if (at(Tok::LPar)) {
            // 'with' '(' ','.with_item+ ','? ')' ':' -- else the parenthesis belongs to an expression.
            Mark m = mark();
            p_++;
            if (with_items(&items, true) && accept(Tok::RPar) && at(Tok::Colon)) {
                done = true;
            } else {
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

    bool with_items(Span<WithItem>* out, bool parenthesized) {
        size_t base = items_.size();
        for (;;) {
            WithItem item;
            item.context_expr = expression();
            if (!item.context_expr) return false;
            if (accept(Tok::KwAs)) {
                item.optional_vars = star_target();
                if (!item.optional_vars) return false;
                if (!at(Tok::Comma) && !at(Tok::RPar) && !at(Tok::Colon)) return syntax_error("invalid syntax"), false;
            }
            items_.push_back(item);
            if (!accept(Tok::Comma)) break;
            if (parenthesized && at(Tok::RPar)) break;
        }
        *out = finish(items_, base);
        return true;
    }

    Stmt* try_statement() {
        uint32_t start = here();
        p_++;
        Span<Stmt*> body;
        if (!colon_block(&body)) return nullptr;
        size_t base = handlers_.size();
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
        if (!handlers.empty() && !else_block(&orelse)) return nullptr;
        if (accept(Tok::KwFinally)) {
            if (!colon_block(&finalbody)) return nullptr;
        }
        if (handlers.empty() && finalbody.empty()) return syntax_error("expected 'except' or 'finally' block");
        uint32_t end = block_end();
        auto* s = make<Try>(star_kind == 1 ? StmtKind::TryStar : StmtKind::Try, start, end);
        s->body = body;
        s->handlers = handlers;
        s->orelse = orelse;
        s->finalbody = finalbody;
        return s;
    }

    // ------------------------------------------------------------------------------------------
    // match statement

    Stmt* match_statement() {
        Mark m = mark();
        Stmt* s = try_match_statement();
        if (s || fatal_) return s;
        reset(m);
        return nullptr;  // not a match statement: parse as a simple statement
    }

    Stmt* try_match_statement() {
        uint32_t start = here();
        p_++;  // match
        // subject_expr: star_named_expression ',' star_named_expressions? | named_expression
        Expr* subject;
        {
            uint32_t s0 = here();
            Expr* first = star_named_expression();
            if (!first) return nullptr;
            if (at(Tok::Comma)) {
                size_t base = exprs_.size();
                exprs_.push_back(first);
                while (accept(Tok::Comma)) {
                    if (at(Tok::Colon)) break;
                    Expr* e = star_named_expression();
                    if (!e) return nullptr;
                    exprs_.push_back(e);
                }
                auto* t = make<Sequence>(ExprKind::Tuple, s0, last_end());
                t->elts = finish(exprs_, base);
                subject = t;
            } else {
                if (first->as<Starred>()) return syntax_error("invalid syntax");
                subject = first;
            }
        }
        if (!accept(Tok::Colon) || !accept(Tok::Newline) || !accept(Tok::Indent)) return syntax_error("invalid syntax");
        size_t base = cases_.size();
        while (at_soft("case")) {
            p_++;
            auto* c = arena_.make<MatchCase>();
            c->pattern = patterns_top();
            if (!c->pattern) return nullptr;
            if (accept(Tok::KwIf)) {
                c->guard = named_expression();
                if (!c->guard) return nullptr;
            }
            if (!colon_block(&c->body)) return nullptr;
            cases_.push_back(c);
        }
        if (cases_.size() == base) return syntax_error("invalid syntax");
        if (!expect(Tok::Dedent)) return nullptr;
        Span<MatchCase*> cases = finish(cases_, base);
        auto* s = make<Match>(StmtKind::Match, start, block_end());
        s->subject = subject;
        s->cases = cases;
        return s;
    }

    // patterns: open_sequence_pattern | pattern
    Pattern* patterns_top() {
        uint32_t start = here();
        Pattern* first = maybe_star_pattern();
        if (!first) return nullptr;
        if (!at(Tok::Comma)) {
            if (first->as<MatchStar>()) return syntax_error("invalid syntax");
            return first;
        }
        size_t base = patterns_.size();
        patterns_.push_back(first);
        while (accept(Tok::Comma)) {
            if (at(Tok::Colon) || at(Tok::KwIf)) break;
            Pattern* p = maybe_star_pattern();
            if (!p) return nullptr;
            patterns_.push_back(p);
        }
        auto* seq = make<MatchSequence>(PatternKind::MatchSequence, start, last_end());
        seq->patterns = finish(patterns_, base);
        return seq;
    }

    Pattern* maybe_star_pattern() {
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
    Pattern* pattern() {
        Level level(*this);
        if (!level.ok) return nullptr;
        uint32_t start = here();
        Pattern* p = or_pattern();
        if (!p) return nullptr;
        if (accept(Tok::KwAs)) {
            if (!at(Tok::Name) || text(tok()) == "_") return syntax_error("invalid pattern target");
            std::string_view name = text(tok());
            p_++;
            if (at(Tok::Dot) || at(Tok::LPar) || at(Tok::Equal)) return syntax_error("invalid pattern target");
            auto* as = make<MatchAs>(PatternKind::MatchAs, start, last_end());
            as->pattern = p;
            as->name = name;
            return as;
        }
        return p;
    }

    Pattern* or_pattern() {
        uint32_t start = here();
        Pattern* first = closed_pattern();
        if (!first) return nullptr;
        if (!at(Tok::VBar)) return first;
        size_t base = patterns_.size();
        patterns_.push_back(first);
        while (accept(Tok::VBar)) {
            Pattern* p = closed_pattern();
            if (!p) return nullptr;
            patterns_.push_back(p);
        }
        auto* o = make<MatchOr>(PatternKind::MatchOr, start, last_end());
        o->patterns = finish(patterns_, base);
        return o;
    }

    // signed_number / complex_number as an expression.
    Expr* literal_number() {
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
            if (lit->value_kind == ConstantKind::Complex) {
                return fatal_error(lit->start, "real number required in complex literal");
            }
            p_++;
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

    Pattern* closed_pattern() {
        uint32_t start = here();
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
        case Tok::KwNone:
        case Tok::KwTrue:
        case Tok::KwFalse: {
            auto* m = make<MatchSingleton>(PatternKind::MatchSingleton, start, tok().end);
            m->value = at(Tok::KwNone) ? ConstantKind::None : at(Tok::KwTrue) ? ConstantKind::True : ConstantKind::False;
            p_++;
            return m;
        }
        case Tok::LPar: return paren_pattern();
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

    Pattern* paren_pattern() {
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
        size_t base = patterns_.size();
        patterns_.push_back(first);
        while (accept(Tok::Comma)) {
            if (at(Tok::RPar)) break;
            Pattern* p = maybe_star_pattern();
            if (!p) return nullptr;
            patterns_.push_back(p);
        }
        if (!expect(Tok::RPar)) return nullptr;
        auto* seq = make<MatchSequence>(PatternKind::MatchSequence, start, last_end());
        seq->patterns = finish(patterns_, base);
        return seq;
    }

    // name_or_attr: NAME ('.' NAME)*
    Expr* name_or_attr() {
        uint32_t start = here();
        auto* n = make<Name>(ExprKind::Name, start, tok().end);
        n->id = text(tok());
        p_++;
        Expr* e = n;
        while (accept(Tok::Dot)) {
            if (!at(Tok::Name)) return syntax_error("invalid syntax");
            auto* a = make<Attribute>(ExprKind::Attribute, start, tok().end);
            a->value = e;
            a->attr = text(tok());
            p_++;
            e = a;
        }
        return e;
    }

    Pattern* name_pattern() {
        uint32_t start = here();
        Expr* e = name_or_attr();
        if (!e) return nullptr;
        if (at(Tok::LPar)) return class_pattern(start, e);
        if (auto* n = e->as<Name>()) {
            auto* as = make<MatchAs>(PatternKind::MatchAs, start, n->end);
            if (n->id != "_") as->name = n->id;
            return as;
        }
        auto* v = make<MatchValue>(PatternKind::MatchValue, start, e->end);
        v->value = e;
        return v;
    }

    Pattern* class_pattern(uint32_t start, Expr* cls) {
        p_++;  // (
        size_t base = patterns_.size();
        size_t names_base = names_.size();
        std::vector<Pattern*> kwd_patterns;
        bool keywords = false;
        while (!at(Tok::RPar)) {
            if (at(Tok::Name) && kind_at(1) == Tok::Equal) {
                keywords = true;
                names_.push_back(text(tok()));
                p_ += 2;
                Pattern* p = pattern();
                if (!p) return nullptr;
                kwd_patterns.push_back(p);
            } else {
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
        c->kwd_patterns.count = static_cast<uint32_t>(kwd_patterns.size());
        c->kwd_patterns.data = arena_.allocate_array<Pattern*>(kwd_patterns.size());
        std::copy(kwd_patterns.begin(), kwd_patterns.end(), c->kwd_patterns.data);
        return c;
    }

    Pattern* mapping_pattern() {
        uint32_t start = here();
        p_++;  // {
        size_t keys_base = exprs_.size();
        size_t base = patterns_.size();
        std::string_view rest;
        while (!at(Tok::RBrace)) {
            if (accept(Tok::DoubleStar)) {
                if (!at(Tok::Name) || text(tok()) == "_") return syntax_error("invalid syntax");
                rest = text(tok());
                p_++;
                accept(Tok::Comma);
                break;
            }
            Expr* key;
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
            exprs_.push_back(key);
            patterns_.push_back(value);
            if (!accept(Tok::Comma)) break;
        }
        if (!expect(Tok::RBrace)) return nullptr;
        auto* m = make<MatchMapping>(PatternKind::MatchMapping, start, last_end());
        m->keys = finish(exprs_, keys_base);
        m->patterns = finish(patterns_, base);
        m->rest = rest;
        return m;
    }

    // ------------------------------------------------------------------------------------------
    // Simple statements

    Stmt* simple_statement() {
        uint32_t start = here();
        switch (kind()) {
        case Tok::KwPass: p_++; return make<Stmt>(StmtKind::Pass, start, last_end());
        case Tok::KwBreak: p_++; return make<Stmt>(StmtKind::Break, start, last_end());
        case Tok::KwContinue: p_++; return make<Stmt>(StmtKind::Continue, start, last_end());
        case Tok::KwReturn: {
            p_++;
            Expr* value = nullptr;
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
            if (at_soft("type") && kind_at(1) == Tok::Name) {
                Mark m = mark();
                Stmt* s = type_alias();
                if (s || fatal_) return s;
                reset(m);
            }
            break;
        default:
            break;
        }
        return expression_statement();
    }

    Stmt* type_alias() {
        uint32_t start = here();
        p_++;  // type
        auto* name = make<Name>(ExprKind::Name, here(), tok().end);
        name->id = text(tok());
        name->ctx = ExprContext::Store;
        p_++;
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
    bool dotted_name(std::string_view* out) {
        if (!at(Tok::Name)) return syntax_error("invalid syntax"), false;
        size_t first = p_;
        bool contiguous = true;
        p_++;
        while (at(Tok::Dot) && kind_at(1) == Tok::Name) {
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

    Stmt* import_name() {
        uint32_t start = here();
        p_++;  // import
        size_t base = aliases_.size();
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

    Stmt* import_from() {
        uint32_t start = here();
        p_++;  // from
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
        if (!at(Tok::KwImport)) {
            if (!dotted_name(&module)) return nullptr;
        } else if (level == 0) {
            return syntax_error("invalid syntax");
        }
        if (!expect(Tok::KwImport)) return nullptr;
        size_t base = aliases_.size();
        if (at(Tok::Star)) {
            Alias a;
            a.start = here();
            a.name = text(tok());
            p_++;
            a.end = last_end();
            aliases_.push_back(a);
        } else {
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

    Stmt* del_statement() {
        uint32_t start = here();
        p_++;  // del
        size_t base = exprs_.size();
        for (;;) {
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

    Expr* del_target() {
        Expr* e = primary();
        if (!e) return nullptr;
        if (!set_context(e, ExprContext::Del)) return syntax_error_at(e->start, "cannot delete expression");
        return e;
    }

    // Assignment, augmented or annotated assignment, or an expression statement.
    Stmt* expression_statement() {
        uint32_t start = here();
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
            a->simple = name && first->parens == 0;
            return a;
        }
        if (is_augassign(kind())) {
            if (!(first->as<Name>() || first->as<Attribute>() || first->as<Subscript>())) {
                return syntax_error_at(first->start, "illegal expression for augmented assignment");
            }
            set_context(first, ExprContext::Store);
            Operator op = augassign_operator(kind());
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
            size_t base = exprs_.size();
            Expr* current = first;
            while (accept(Tok::Equal)) {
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

    // Checks that `e` is a valid assignment (Store) or deletion (Del) target and sets the
    // context of the names in it.
    bool set_context(Expr* e, ExprContext ctx) {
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
        default:
            return false;
        }
    }

    // star_targets as in for-loops and comprehensions: parsed directly, since `in` ends them.
    Expr* star_targets() {
        uint32_t start = here();
        Expr* first = star_target();
        if (!first) return nullptr;
        if (!at(Tok::Comma)) return first;
        size_t base = exprs_.size();
        exprs_.push_back(first);
        while (accept(Tok::Comma)) {
            if (at(Tok::KwIn)) break;
            Expr* t = star_target();
            if (!t) return nullptr;
            exprs_.push_back(t);
        }
        auto* t = make<Sequence>(ExprKind::Tuple, start, last_end());
        t->elts = finish(exprs_, base);
        t->ctx = ExprContext::Store;
        return t;
    }

    Expr* star_target() {
        Level level(*this);
        if (!level.ok) return nullptr;
        uint32_t start = here();
        if (accept(Tok::Star)) {
            if (at(Tok::Star)) return syntax_error("invalid syntax");
            Expr* inner = star_target();
            if (!inner) return nullptr;
            if (inner->as<Starred>()) return syntax_error_at(inner->start, "invalid syntax");
            auto* s = make<Starred>(ExprKind::Starred, start, last_end());
            s->value = inner;
            s->ctx = ExprContext::Store;
            return s;
        }
        Expr* e = primary();
        if (!e) return nullptr;
        if (!set_context(e, ExprContext::Store)) return syntax_error_at(e->start, "cannot assign to expression");
        return e;
    }

    // ------------------------------------------------------------------------------------------
    // Expressions

    // star_expressions: star_expression (',' star_expression)* [','] -- a Tuple when a comma
    // appears.
    Expr* star_expressions() {
        uint32_t start = here();
        Expr* first = star_expression();
        if (!first) return nullptr;
        if (!at(Tok::Comma)) return first;
        size_t base = exprs_.size();
        exprs_.push_back(first);
        while (accept(Tok::Comma)) {
            if (!starts_expression(kind())) break;
            Expr* e = star_expression();
            if (!e) return nullptr;
            exprs_.push_back(e);
        }
        auto* t = make<Sequence>(ExprKind::Tuple, start, last_end());
        t->elts = finish(exprs_, base);
        return t;
    }

    static bool starts_expression(Tok k) {
        switch (k) {
        case Tok::Name: case Tok::Number: case Tok::String: case Tok::FStringStart:
        case Tok::LPar: case Tok::LSqb: case Tok::LBrace: case Tok::Minus: case Tok::Plus:
        case Tok::Tilde: case Tok::Star: case Tok::Ellipsis: case Tok::KwNone: case Tok::KwTrue:
        case Tok::KwFalse: case Tok::KwNot: case Tok::KwLambda: case Tok::KwAwait:
            return true;
        default:
            return false;
        }
    }

    // star_expression: '*' bitwise_or | expression
    Expr* star_expression() {
        if (at(Tok::Star)) {
            uint32_t start = here();
            p_++;
            Expr* value = bitwise_or();
            if (!value) return nullptr;
            auto* s = make<Starred>(ExprKind::Starred, start, last_end());
            s->value = value;
            return s;
        }
        return expression();
    }

    // star_named_expression: '*' bitwise_or | named_expression
    Expr* star_named_expression() {
        if (at(Tok::Star)) return star_expression();
        return named_expression();
    }

    // named_expression: NAME ':=' expression | expression !':='
    Expr* named_expression() {
        if (at(Tok::Name) && kind_at(1) == Tok::ColonEqual) {
            uint32_t start = here();
            auto* target = make<Name>(ExprKind::Name, start, tok().end);
            target->id = text(tok());
            target->ctx = ExprContext::Store;
            p_ += 2;
            Expr* value = expression();
            if (!value) return nullptr;
            auto* n = make<NamedExpr>(ExprKind::NamedExpr, start, last_end());
            n->target = target;
            n->value = value;
            return n;
        }
        Expr* e = expression();
        if (e && at(Tok::ColonEqual)) return syntax_error("invalid syntax");
        return e;
    }

    // expression: disjunction 'if' disjunction 'else' expression | disjunction | lambdef
    Expr* expression() {
        Level level(*this);
        if (!level.ok) return nullptr;
        // A chain "a if b else c if d else e" is read in a loop and nested afterwards, so long
        // chains cost no stack; the (body, test) pairs wait on the expression scratch stack.
        size_t base = exprs_.size();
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
            if (!expect(Tok::KwElse)) return nullptr;
            exprs_.push_back(body);
            exprs_.push_back(test);
            offsets_.push_back(body_start);
            if (!level.add(1)) return nullptr;
        }
        if (!result) return nullptr;
        uint32_t end = last_end();
        for (size_t i = exprs_.size(); i > base; i -= 2) {
            Expr* body = exprs_[i - 2];
            auto* e = make<IfExp>(ExprKind::IfExp, offsets_.back(), end);
            offsets_.pop_back();
            e->body = body;
            e->test = exprs_[i - 1];
            e->orelse = result;
            result = e;
        }
        truncate(exprs_, base);
        truncate(offsets_, starts_base);
        return result;
    }

    Expr* lambda_expression() {
        Level level(*this);
        if (!level.ok) return nullptr;
        uint32_t start = here();
        p_++;  // lambda
        Arguments* args = parameters(Tok::Colon, false);
        if (!args) return nullptr;
        if (!expect(Tok::Colon)) return nullptr;
        Expr* body = expression();
        if (!body) return nullptr;
        auto* l = make<Lambda>(ExprKind::Lambda, start, last_end());
        l->args = args;
        l->body = body;
        return l;
    }

    Expr* yield_expression() {
        uint32_t start = here();
        p_++;  // yield
        if (accept(Tok::KwFrom)) {
            Expr* value = expression();
            if (!value) return nullptr;
            auto* y = make<UnaryValue>(ExprKind::YieldFrom, start, last_end());
            y->value = value;
            return y;
        }
        auto* y = make<UnaryValue>(ExprKind::Yield, start, last_end());
        if (starts_expression(kind())) {
            y->value = star_expressions();
            if (!y->value) return nullptr;
            y->end = last_end();
        }
        return y;
    }

    Expr* bool_operation(Tok op_tok, BoolOperator op, Expr* (Parser::*operand)()) {
        uint32_t start = here();
        Expr* first = (this->*operand)();
        if (!first || !at(op_tok)) return first;
        size_t base = exprs_.size();
        exprs_.push_back(first);
        while (accept(op_tok)) {
            Expr* e = (this->*operand)();
            if (!e) return nullptr;
            exprs_.push_back(e);
        }
        auto* b = make<BoolOp>(ExprKind::BoolOp, start, last_end());
        b->op = op;
        b->values = finish(exprs_, base);
        return b;
    }

    Expr* disjunction() { return bool_operation(Tok::KwOr, BoolOperator::Or, &Parser::conjunction); }
    Expr* conjunction() { return bool_operation(Tok::KwAnd, BoolOperator::And, &Parser::inversion); }

    // inversion: 'not' inversion | comparison. A run of 'not' is read in a loop (each still
    // counts as a nesting level) so that long runs cost no stack.
    Expr* inversion() {
        if (!at(Tok::KwNot)) return comparison();
        size_t first = p_;
        while (at(Tok::KwNot)) p_++;
        int count = static_cast<int>(p_ - first);
        Level level(*this, count);
        if (!level.ok) return nullptr;
        Expr* operand = comparison();
        if (!operand) return nullptr;
        for (size_t i = first + static_cast<size_t>(count); i-- > first;) {
            auto* u = make<UnaryOp>(ExprKind::UnaryOp, toks_[i].start, last_end());
            u->op = UnaryOperator::Not;
            u->operand = operand;
            operand = u;
        }
        return operand;
    }

    bool comparison_operator(CmpOperator* op) {
        switch (kind()) {
        case Tok::EqEqual: *op = CmpOperator::Eq; p_++; return true;
        case Tok::NotEqual: *op = CmpOperator::NotEq; p_++; return true;
        case Tok::Less: *op = CmpOperator::Lt; p_++; return true;
        case Tok::LessEqual: *op = CmpOperator::LtE; p_++; return true;
        case Tok::Greater: *op = CmpOperator::Gt; p_++; return true;
        case Tok::GreaterEqual: *op = CmpOperator::GtE; p_++; return true;
        case Tok::KwIn: *op = CmpOperator::In; p_++; return true;
        case Tok::KwNot:
            if (kind_at(1) != Tok::KwIn) return false;
            *op = CmpOperator::NotIn;
            p_ += 2;
            return true;
        case Tok::KwIs:
            p_++;
            *op = accept(Tok::KwNot) ? CmpOperator::IsNot : CmpOperator::Is;
            return true;
        default:
            return false;
        }
    }

    Expr* comparison() {
        uint32_t start = here();
        Expr* left = bitwise_or();
        if (!left) return nullptr;
        CmpOperator op;
        if (!comparison_operator(&op)) return left;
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

    Expr* bitwise_or() { return binary(1); }

    // Precedence climbing over the left-associative binary operators.
    // Node ranges start at the first token of the left operand, its parentheses included, as
    // CPython's do; hence the start offsets passed along.
    Expr* binary(int min_precedence) {
        uint32_t start = here();
        Expr* left = factor();
        if (!left) return nullptr;
        return binary_rest(left, start, min_precedence);
    }

    Expr* binary_rest(Expr* left, uint32_t left_start, int min_precedence) {
        for (;;) {
            int precedence = binary_precedence(kind());
            if (precedence == 0 || precedence < min_precedence) return left;
            Operator op = binary_operator(kind());
            p_++;
            uint32_t right_start = here();
            Expr* right = factor();
            if (!right) return nullptr;
            for (;;) {
                int next = binary_precedence(kind());
                if (next <= precedence) break;
                Level level(*this);
                if (!level.ok) return nullptr;
                right = binary_rest(right, right_start, next);
                if (!right) return nullptr;
            }
            auto* b = make<BinOp>(ExprKind::BinOp, left_start, last_end());
            b->left = left;
            b->op = op;
            b->right = right;
            left = b;
        }
    }

    static bool unary_operator(Tok k, UnaryOperator* op) {
        switch (k) {
        case Tok::Plus: *op = UnaryOperator::UAdd; return true;
        case Tok::Minus: *op = UnaryOperator::USub; return true;
        case Tok::Tilde: *op = UnaryOperator::Invert; return true;
        default: return false;
        }
    }

    // factor: ('+' | '-' | '~') factor | power. A run of prefix operators is read in a loop.
    Expr* factor() {
        size_t first = p_;
        UnaryOperator op = UnaryOperator::UAdd;
        while (unary_operator(kind(), &op)) p_++;
        int count = static_cast<int>(p_ - first);
        Level level(*this, count + 1);
        if (!level.ok) return nullptr;
        Expr* operand = power();
        if (!operand) return nullptr;
        for (size_t j = first + static_cast<size_t>(count); j-- > first;) {
            unary_operator(toks_[j].kind, &op);
            auto* u = make<UnaryOp>(ExprKind::UnaryOp, toks_[j].start, last_end());
            u->op = op;
            u->operand = operand;
            operand = u;
        }
        return operand;
    }

    // power: await_primary '**' factor | await_primary
    Expr* power() {
        uint32_t start = here();
        Expr* base = await_primary();
        if (!base || !at(Tok::DoubleStar)) return base;
        Level level(*this);
        if (!level.ok) return nullptr;
        p_++;
        Expr* exponent = factor();
        if (!exponent) return nullptr;
        auto* b = make<BinOp>(ExprKind::BinOp, start, last_end());
        b->left = base;
        b->op = Operator::Pow;
        b->right = exponent;
        return b;
    }

    Expr* await_primary() {
        if (at(Tok::KwAwait)) {
            uint32_t start = here();
            p_++;
            Expr* value = primary();
            if (!value) return nullptr;
            auto* a = make<UnaryValue>(ExprKind::Await, start, last_end());
            a->value = value;
            return a;
        }
        return primary();
    }

    // primary: atom followed by any number of '.' NAME, '(' arguments ')', '[' slices ']'.
    Expr* primary() {
        uint32_t start = here();
        Expr* e = atom();
        if (!e) return nullptr;
        for (;;) {
            switch (kind()) {
            case Tok::Dot: {
                p_++;
                if (!at(Tok::Name)) return syntax_error("invalid syntax");
                auto* a = make<Attribute>(ExprKind::Attribute, start, tok().end);
                a->value = e;
                a->attr = text(tok());
                p_++;
                e = a;
                break;
            }
            case Tok::LPar: {
                p_++;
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
            default:
                return e;
            }
        }
    }

    // After '(' of a call or class definition, through the closing ')'.
    bool call_arguments(Span<Expr*>* args, Span<Keyword*>* keywords, bool allow_genexp) {
        size_t base = exprs_.size();
        size_t kw_base = keywords_.size();
        bool seen_keyword = false;
        bool seen_double_star = false;
        bool first = true;
        uint32_t open = toks_[p_ - 1].start;
        while (!at(Tok::RPar)) {
            uint32_t start = here();
            if (at(Tok::Star)) {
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
                if (at(Tok::Equal)) return syntax_error("expression cannot contain assignment"), false;
                if ((at(Tok::KwFor) || at(Tok::KwAsync)) && first && allow_genexp) {
                    // f(x for x in y): the call's parentheses are the generator's own.
                    Expr* g = comprehension_tail(ExprKind::GeneratorExp, value, nullptr, open);
                    if (!g) return false;
                    if (!at(Tok::RPar)) return syntax_error("Generator expression must be parenthesized"), false;
                    p_++;
                    g->end = last_end();
                    exprs_.push_back(g);
                    *args = finish(exprs_, base);
                    *keywords = finish(keywords_, kw_base);
                    return true;
                }
                if (seen_double_star) {
                    return syntax_error_at(start, "positional argument follows keyword argument unpacking"), false;
                }
                if (seen_keyword) return syntax_error_at(start, "positional argument follows keyword argument"), false;
                exprs_.push_back(value);
            }
            first = false;
            if (!accept(Tok::Comma)) break;
        }
        if (!expect(Tok::RPar)) return false;
        *args = finish(exprs_, base);
        *keywords = finish(keywords_, kw_base);
        return true;
    }

    // slices: slice !',' | ','.(slice | starred_expression)+ [',']
    Expr* slices() {
        uint32_t start = here();
        Expr* first = slice_item();
        if (!first) return nullptr;
        if (!at(Tok::Comma)) {
            if (first->as<Starred>()) {
                // A lone starred item is a one-element tuple.
                size_t base = exprs_.size();
                exprs_.push_back(first);
                auto* t = make<Sequence>(ExprKind::Tuple, start, last_end());
                t->elts = finish(exprs_, base);
                return t;
            }
            return first;
        }
        size_t base = exprs_.size();
        exprs_.push_back(first);
        while (accept(Tok::Comma)) {
            if (at(Tok::RSqb)) break;
            Expr* e = slice_item();
            if (!e) return nullptr;
            exprs_.push_back(e);
        }
        auto* t = make<Sequence>(ExprKind::Tuple, start, last_end());
        t->elts = finish(exprs_, base);
        return t;
    }

    // slice: [expression] ':' [expression] [':' [expression]] | named_expression; or
    // starred_expression ('*' expression) inside a tuple of slices.
    Expr* slice_item() {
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
            if (at(Tok::Name) && kind_at(1) == Tok::ColonEqual) return named_expression();
            lower = expression();
            if (!lower) return nullptr;
            if (!at(Tok::Colon)) {
                if (at(Tok::ColonEqual)) return syntax_error("invalid syntax");
                return lower;
            }
        }
        p_++;  // :
        auto* s = make<Slice>(ExprKind::Slice, start, 0);
        s->lower = lower;
        if (!at(Tok::Colon) && !at(Tok::RSqb) && !at(Tok::Comma)) {
            s->upper = expression();
            if (!s->upper) return nullptr;
        }
        if (accept(Tok::Colon)) {
            if (!at(Tok::RSqb) && !at(Tok::Comma)) {
                s->step = expression();
                if (!s->step) return nullptr;
            }
        }
        s->end = last_end();
        return s;
    }

    Expr* number_constant() {
        auto* c = make<Constant>(ExprKind::Constant, tok().start, tok().end);
        std::string_view t = text(tok());
        char last = t.back();
        if (last == 'j' || last == 'J') {
            c->value_kind = ConstantKind::Complex;
        } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X' || t[1] == 'o' || t[1] == 'O' || t[1] == 'b' || t[1] == 'B')) {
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

    Expr* atom() {
        Level level(*this);
        if (!level.ok) return nullptr;
        uint32_t start = here();
        switch (kind()) {
        case Tok::Name: {
            auto* n = make<Name>(ExprKind::Name, start, tok().end);
            n->id = text(tok());
            p_++;
            return n;
        }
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

    Expr* keyword_constant(ConstantKind k) {
        auto* c = make<Constant>(ExprKind::Constant, tok().start, tok().end);
        c->value_kind = k;
        c->text = text(tok());
        p_++;
        return c;
    }

    // '(' ... ')': empty tuple, yield group, group, tuple or generator expression.
    Expr* paren_atom() {
        uint32_t start = here();
        p_++;  // (
        if (accept(Tok::RPar)) return make<Sequence>(ExprKind::Tuple, start, last_end());
        if (at(Tok::KwYield)) {
            Expr* y = yield_expression();
            if (!y) return nullptr;
            if (!expect(Tok::RPar)) return nullptr;
            if (y->parens < 255) y->parens++;
            return y;
        }
        Expr* first = star_named_expression();
        if (!first) return nullptr;
        if (at(Tok::KwFor) || at(Tok::KwAsync)) {
            if (first->as<Starred>()) return syntax_error("invalid syntax");
            Expr* g = comprehension_tail(ExprKind::GeneratorExp, first, nullptr, start);
            if (!g) return nullptr;
            if (!expect(Tok::RPar)) return nullptr;
            g->end = last_end();
            return g;
        }
        if (accept(Tok::RPar)) {
            if (first->as<Starred>()) return syntax_error_at(first->start, "cannot use starred expression here");
            if (first->parens < 255) first->parens++;
            return first;
        }
        if (!at(Tok::Comma)) return syntax_error("invalid syntax");
        size_t base = exprs_.size();
        exprs_.push_back(first);
        while (accept(Tok::Comma)) {
            if (at(Tok::RPar)) break;
            Expr* e = star_named_expression();
            if (!e) return nullptr;
            exprs_.push_back(e);
        }
        if (!expect(Tok::RPar)) return nullptr;
        auto* t = make<Sequence>(ExprKind::Tuple, start, last_end());
        t->elts = finish(exprs_, base);
        return t;
    }

    Expr* list_atom() {
        uint32_t start = here();
        p_++;  // [
        if (accept(Tok::RSqb)) return make<Sequence>(ExprKind::List, start, last_end());
        Expr* first = star_named_expression();
        if (!first) return nullptr;
        if (at(Tok::KwFor) || at(Tok::KwAsync)) {
            if (first->as<Starred>()) return syntax_error("iterable unpacking cannot be used in comprehension");
            Expr* c = comprehension_tail(ExprKind::ListComp, first, nullptr, start);
            if (!c) return nullptr;
            if (!expect(Tok::RSqb)) return nullptr;
            c->end = last_end();
            return c;
        }
        size_t base = exprs_.size();
        exprs_.push_back(first);
        while (accept(Tok::Comma)) {
            if (at(Tok::RSqb)) break;
            Expr* e = star_named_expression();
            if (!e) return nullptr;
            exprs_.push_back(e);
        }
        if (!expect(Tok::RSqb)) return nullptr;
        auto* l = make<Sequence>(ExprKind::List, start, last_end());
        l->elts = finish(exprs_, base);
        return l;
    }

    Expr* brace_atom() {
        uint32_t start = here();
        p_++;  // {
        if (accept(Tok::RBrace)) return make<Dict>(ExprKind::Dict, start, last_end());
        if (at(Tok::DoubleStar)) return dict_rest(start, nullptr, nullptr);
        Expr* first = star_named_expression();
        if (!first) return nullptr;
        if (at(Tok::Colon)) {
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
        size_t base = exprs_.size();
        exprs_.push_back(first);
        while (accept(Tok::Comma)) {
            if (at(Tok::RBrace)) break;
            Expr* e = star_named_expression();
            if (!e) return nullptr;
            exprs_.push_back(e);
        }
        if (!expect(Tok::RBrace)) return nullptr;
        auto* s = make<Set>(ExprKind::Set, start, last_end());
        s->elts = finish(exprs_, base);
        return s;
    }

    // The rest of a dict display; `key`/`value` is the first pair when already parsed.
    Expr* dict_rest(uint32_t start, Expr* key, Expr* value) {
        std::vector<Expr*> keys;
        size_t base = exprs_.size();
        if (key) {
            keys.push_back(key);
            exprs_.push_back(value);
            if (!accept(Tok::Comma)) goto close;
        }
        while (!at(Tok::RBrace)) {
            if (accept(Tok::DoubleStar)) {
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
        d->keys.data = arena_.allocate_array<Expr*>(keys.size());
        std::copy(keys.begin(), keys.end(), d->keys.data);
        d->values = finish(exprs_, base);
        return d;
    }

    // for_if_clauses after the element; builds the comprehension node.
    Expr* comprehension_tail(ExprKind k, Expr* elt, Expr* value, uint32_t start) {
        size_t base = comps_.size();
        while (at(Tok::KwFor) || at(Tok::KwAsync)) {
            Comprehension c;
            if (accept(Tok::KwAsync)) {
                c.is_async = true;
                if (!at(Tok::KwFor)) return syntax_error("invalid syntax");
            }
            p_++;  // for
            c.target = star_targets();
            if (!c.target) return nullptr;
            if (!expect(Tok::KwIn)) return nullptr;
            c.iter = disjunction();
            if (!c.iter) return nullptr;
            size_t ifs_base = exprs_.size();
            while (accept(Tok::KwIf)) {
                Expr* cond = disjunction();
                if (!cond) return nullptr;
                exprs_.push_back(cond);
            }
            c.ifs = finish(exprs_, ifs_base);
            comps_.push_back(c);
        }
        Span<Comprehension> generators = finish(comps_, base);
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

    // ------------------------------------------------------------------------------------------
    // Strings

    // Checks the escapes of a non-raw literal body: \x, \u, \U and \N{...} must be complete.
    // Unknown escapes are only warnings in CPython and pass here too.
    bool check_escapes(std::string_view body, bool bytes, uint32_t offset) {
        for (size_t i = 0; i < body.size(); i++) {
            if (body[i] != '\\') continue;
            if (i + 1 >= body.size()) return true;  // a trailing backslash before '{' in f-strings
            char c = body[++i];
            int digits = 0;
            if (c == 'x') {
                digits = 2;
            } else if (!bytes && c == 'u') {
                digits = 4;
            } else if (!bytes && c == 'U') {
                digits = 8;
            } else if (!bytes && c == 'N') {
                if (i + 1 >= body.size() || body[i + 1] != '{') {
                    return fatal_error(offset, "(unicode error) 'unicodeescape' codec can't decode bytes: malformed \\N character escape"), false;
                }
                size_t close = body.find('}', i + 2);
                if (close == std::string_view::npos || close == i + 2) {
                    return fatal_error(offset, "(unicode error) 'unicodeescape' codec can't decode bytes: malformed \\N character escape"), false;
                }
                // Character names use letters, digits, spaces and hyphens only. Whether the name
                // exists would need the Unicode name database, which is not consulted.
                for (size_t k = i + 2; k < close; k++) {
                    char n = body[k];
                    bool name_char = (n >= 'A' && n <= 'Z') || (n >= 'a' && n <= 'z') || (n >= '0' && n <= '9') || n == ' ' || n == '-';
                    if (!name_char) {
                        return fatal_error(offset, "(unicode error) 'unicodeescape' codec can't decode bytes: unknown Unicode character name"), false;
                    }
                }
                i = close;
                continue;
            } else {
                continue;
            }
            uint32_t value = 0;
            for (int d = 0; d < digits; d++) {
                if (i + 1 >= body.size() || !is_hex(body[i + 1])) {
                    return fatal_error(offset, bytes ? "(value error) invalid \\x escape" : "(unicode error) 'unicodeescape' codec can't decode bytes: truncated escape"), false;
                }
                char h = body[++i];
                value = value * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 32) - 'a' + 10);
            }
            if (c == 'U' && value > 0x10FFFF) {
                return fatal_error(offset, "(unicode error) 'unicodeescape' codec can't decode bytes: illegal Unicode character"), false;
            }
        }
        return true;
    }

    // Whether `text` is nothing but backslash-newline pairs, which read as nothing.
    static bool only_line_continuations(std::string_view text) {
        size_t i = 0;
        while (i < text.size()) {
            if (text[i] != '\\' || i + 1 >= text.size()) return false;
            if (text[i + 1] == '\n') {
                i += 2;
            } else if (text[i + 1] == '\r') {
                i += (i + 2 < text.size() && text[i + 2] == '\n') ? 3 : 2;
            } else {
                return false;
            }
        }
        return true;
    }

    // strings: (STRING | fstring)+, implicitly concatenated.
    Expr* strings() {
        uint32_t start = here();
        bool any_bytes = false;
        bool any_str = false;
        bool any_fstring = false;
        size_t base = exprs_.size();
        size_t empty_base = empty_parts_.size();
        while (at(Tok::String) || at(Tok::FStringStart)) {
            if (at(Tok::String)) {
                const Token& t = tok();
                std::string_view s = text(t);
                std::string_view prefix = string_prefix(s);
                bool bytes = prefix_has(prefix, 'b');
                bool raw = prefix_has(prefix, 'r');
                (bytes ? any_bytes : any_str) = true;
                size_t quote = (s.size() - prefix.size() >= 6 && s[prefix.size()] == s[prefix.size() + 1] &&
                                s[prefix.size()] == s[prefix.size() + 2])
                                   ? 3
                                   : 1;
                std::string_view body = s.substr(prefix.size() + quote, s.size() - prefix.size() - 2 * quote);
                if (bytes) {
                    for (unsigned char ch : body) {
                        if (ch >= 128) return fatal_error(t.start, "bytes can only contain ASCII literal characters");
                    }
                }
                if (!raw && !check_escapes(body, bytes, t.start)) return nullptr;
                auto* c = make<Constant>(ExprKind::Constant, t.start, t.end);
                c->value_kind = bytes ? ConstantKind::Bytes : ConstantKind::Str;
                c->text = s;
                exprs_.push_back(c);
                if (body.empty()) empty_parts_.push_back(c);
                p_++;
            } else {
                any_str = true;
                any_fstring = true;
                if (!fstring(&exprs_)) return nullptr;
            }
        }
        if (any_bytes && any_str) return fatal_error(start, "cannot mix bytes and nonbytes literals");
        uint32_t end = last_end();
        if (!any_fstring) {
            truncate(exprs_, base);
            truncate(empty_parts_, empty_base);
            auto* c = make<Constant>(ExprKind::Constant, start, end);
            c->value_kind = any_bytes ? ConstantKind::Bytes : ConstantKind::Str;
            c->text = src_.substr(start, end - start);
            return c;
        }
        merge_literal_parts(base);
        truncate(empty_parts_, empty_base);
        auto* j = make<JoinedStr>(ExprKind::JoinedStr, start, end);
        j->values = finish(exprs_, base);
        return j;
    }

    // FSTRING_START (FSTRING_MIDDLE | replacement field)* FSTRING_END; the parts go to `out`.
    bool fstring(std::vector<Expr*>* out) {
        Level level(*this);
        if (!level.ok) return false;
        std::string_view prefix = string_prefix(text(tok()));
        bool raw = prefix_has(prefix, 'r');
        p_++;  // FSTRING_START
        for (;;) {
            if (at(Tok::FStringEnd)) {
                p_++;
                return true;
            }
            if (at(Tok::FStringMiddle)) {
                if (!fstring_middle(out, raw)) return false;
                continue;
            }
            if (at(Tok::LBrace)) {
                if (!replacement_field(out, raw)) return false;
                continue;
            }
            syntax_error("invalid syntax");
            return false;
        }
    }

    bool fstring_middle(std::vector<Expr*>* out, bool raw) {
        const Token& t = tok();
        p_++;
        if (t.end == t.start) return true;
        if (!raw && !check_escapes(text(t), false, t.start)) return false;
        if (!raw && only_line_continuations(text(t))) return true;  // its value is empty
        auto* c = make<Constant>(ExprKind::Constant, t.start, t.end);
        c->value_kind = ConstantKind::Str;
        c->text = text(t);
        out->push_back(c);
        return true;
    }

    // '{' (yield_expr | star_expressions) ['='] ['!' NAME] [':' format_spec*] '}'. Appends the
    // FormattedValue to `out`, preceded by the expression's text for the "=" form.
    bool replacement_field(std::vector<Expr*>* out, bool raw) {
        uint32_t start = here();
        p_++;  // {
        Expr* value = at(Tok::KwYield) ? yield_expression() : star_expressions();
        if (!value) return false;
        bool debug = false;
        if (accept(Tok::Equal)) {
            debug = true;
            // f"{x = }" shows "x = " before the value: the text from after "{" to what follows "=".
            auto* text = make<Constant>(ExprKind::Constant, start + 1, here());
            text->value_kind = ConstantKind::Str;
            text->text = src_.substr(start + 1, here() - (start + 1));
            out->push_back(text);
        }
        int conversion = -1;
        if (at(Tok::Exclamation)) {
            uint32_t bang_end = tok().end;
            p_++;
            if (!at(Tok::Name)) return syntax_error("f-string: missing conversion character"), false;
            if (tok().start != bang_end) {
                return fatal_error(tok().start, "f-string: conversion type must come right after the exclamanation mark"), false;
            }
            std::string_view conv = text(tok());
            if (conv != "s" && conv != "r" && conv != "a") {
                return fatal_error(tok().start, fmt::format("f-string: invalid conversion character '{}': expected 's', 'r', or 'a'", conv)), false;
            }
            conversion = conv[0];
            p_++;
        }
        Expr* format_spec = nullptr;
        if (at(Tok::Colon)) {
            uint32_t spec_start = tok().start;
            p_++;
            size_t base = exprs_.size();
            while (at(Tok::FStringMiddle) || at(Tok::LBrace)) {
                if (at(Tok::FStringMiddle)) {
                    if (!fstring_middle(&exprs_, raw)) return false;
                } else if (!replacement_field(&exprs_, raw)) {
                    return false;
                }
            }
            merge_literal_parts(base);
            auto* j = make<JoinedStr>(ExprKind::JoinedStr, spec_start, here());
            j->values = finish(exprs_, base);
            format_spec = j;
        }
        if (!expect(Tok::RBrace)) return false;
        if (debug && conversion == -1 && format_spec == nullptr) conversion = 'r';
        auto* f = make<FormattedValue>(ExprKind::FormattedValue, start, last_end());
        f->value = value;
        f->conversion = conversion;
        f->format_spec = format_spec;
        out->push_back(f);
        return true;
    }

    // Joins adjacent literal parts of an f-string (and of strings concatenated with it) into one
    // Constant spanning them all, and drops a joined part whose value is empty, giving the parts
    // `ast` shows.
    void merge_literal_parts(size_t base) {
        auto is_empty = [&](const Expr* e) {
            return std::find(empty_parts_.begin(), empty_parts_.end(), e) != empty_parts_.end();
        };
        size_t write = base;
        size_t read = base;
        while (read < exprs_.size()) {
            Expr* part = exprs_[read];
            if (!part->as<Constant>()) {
                exprs_[write++] = part;
                read++;
                continue;
            }
            size_t run_end = read;
            bool all_empty = true;
            while (run_end < exprs_.size() && exprs_[run_end]->as<Constant>()) {
                all_empty = all_empty && is_empty(exprs_[run_end]);
                run_end++;
            }
            if (!all_empty) {
                if (run_end - read == 1) {
                    exprs_[write++] = part;
                } else {
                    Expr* last = exprs_[run_end - 1];
                    auto* merged = make<Constant>(ExprKind::Constant, part->start, last->end);
                    merged->value_kind = ConstantKind::Str;
                    merged->text = src_.substr(part->start, last->end - part->start);
                    exprs_[write++] = merged;
                }
            }
            read = run_end;
        }
        truncate(exprs_, write);
    }

    std::string_view src_;
    const Token* toks_;
    size_t token_count_;
    Arena& arena_;
    size_t p_ = 0;
    int level_ = 0;

    SyntaxError error_;
    bool has_error_ = false;
    bool fatal_ = false;

    // Scratch stacks for building lists without a heap allocation per list.
    std::vector<Expr*>& exprs_;
    std::vector<Stmt*>& stmts_;
    std::vector<Keyword*>& keywords_;
    std::vector<Arg*>& args_;
    std::vector<Alias>& aliases_;
    std::vector<Comprehension>& comps_;
    std::vector<WithItem>& items_;
    std::vector<CmpOperator>& cmpops_;
    std::vector<ExceptHandler*>& handlers_;
    std::vector<MatchCase*>& cases_;
    std::vector<Pattern*>& patterns_;
    std::vector<std::string_view>& names_;
    std::vector<TypeParam*>& tparams_;
    std::vector<uint32_t>& offsets_;
    std::vector<const Expr*> empty_parts_;  // empty string literals of the strings() being read
};

std::expected<Span<Stmt*>, SyntaxError> parse_module_into(std::string_view source, Arena& arena) {
    if (std::memchr(source.data(), '\0', source.size()) != nullptr) {
        auto at = static_cast<const char*>(std::memchr(source.data(), '\0', source.size()));
        return std::unexpected(SyntaxError{"source code cannot contain null bytes", static_cast<uint32_t>(at - source.data())});
    }
    if (!is_valid_utf8(source)) return std::unexpected(SyntaxError{"source is not valid UTF-8", 0});
    if (auto coding_error = check_coding_declaration(source)) return std::unexpected(*coding_error);
    // Token buffer and list scratch are reused by every parse on this thread.
    thread_local std::vector<Token> tokens;
    thread_local Parser::Scratch scratch;
    size_t count = 0;
    SyntaxError error;
    if (!tokenize_reusing(source, tokens, &count, &error)) return std::unexpected(error);
    Parser parser(source, tokens.data(), count, arena, scratch);
    auto body = parser.parse_file();
    // Do not keep the memory of an exceptionally large file alive on this thread.
    constexpr size_t kKeepTokens = size_t{1} << 18;  // 3 MB of tokens
    if (tokens.size() > kKeepTokens) std::vector<Token>().swap(tokens);
    if (scratch.exprs.capacity() > kKeepTokens) scratch = Parser::Scratch{};
    if (!body) return body;
    // Every tree level holds at least one token of its own or wraps one that does, so only a
    // file with many tokens can nest deeper than CPython can represent.
    if (count * 2 + 2 > kMaxTreeDepth && tree_depth_over(*body, kMaxTreeDepth) > kMaxTreeDepth) {
        return std::unexpected(SyntaxError{"too many nested expressions: source too complex to parse", 0});
    }
    return body;
}

uint32_t tree_depth(const Span<Stmt*>& body) {
    return tree_depth_over(body, 0);
}

uint32_t tree_depth_over(const Span<Stmt*>& body, uint32_t prune_limit) {
    struct Entry {
        AnyNode node;
        uint32_t depth;
    };
    // A node spanning n bytes nests at most 2n + 2 levels below it (every level holds a token of
    // its own or wraps a node that does), so subtrees that cannot reach `prune_limit` are
    // skipped.
    auto span_of = [](AnyNode n) -> uint32_t {
        switch (n.type) {
        case AnyNode::Type::Stmt: return static_cast<const Stmt*>(n.ptr)->end - static_cast<const Stmt*>(n.ptr)->start;
        case AnyNode::Type::Expr: return static_cast<const Expr*>(n.ptr)->end - static_cast<const Expr*>(n.ptr)->start;
        default: return UINT32_MAX / 4;
        }
    };
    std::vector<Entry> stack;
    for (const Stmt* s : body) stack.push_back(Entry{AnyNode{AnyNode::Type::Stmt, s}, 2});
    uint32_t deepest = 1;
    while (!stack.empty()) {
        Entry e = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, e.depth);
        if (prune_limit != 0 && e.depth + 2 * span_of(e.node) + 2 <= prune_limit) continue;
        for_each_child(e.node, [&](AnyNode child) { stack.push_back(Entry{child, e.depth + 1}); });
    }
    return deepest;
}

std::expected<ParsedFile, SyntaxError> parse_module(std::string source) {
    ParsedFile file;
    file.source_storage = std::make_unique<std::string>(std::move(source));
    file.arena = std::make_unique<Arena>();
    auto body = parse_module_into(*file.source_storage, *file.arena);
    if (!body) return std::unexpected(body.error());
    file.body = *body;
    return file;
}

LineCol line_col(std::string_view source, uint32_t offset) {
    uint32_t line = 1;
    uint32_t line_start = 0;
    if (source.size() >= 3 && std::memcmp(source.data(), "\xEF\xBB\xBF", 3) == 0) line_start = 3;
    for (uint32_t i = line_start; i < offset && i < source.size(); i++) {
        char c = source[i];
        if (c == '\n' || (c == '\r' && (i + 1 >= source.size() || source[i + 1] != '\n'))) {
            line++;
            line_start = i + 1;
        }
    }
    return LineCol{line, offset - line_start};
}

std::string_view kind_name(StmtKind kind) {
    static constexpr std::string_view kNames[] = {
        "FunctionDef", "AsyncFunctionDef", "ClassDef", "Return", "Delete", "Assign", "TypeAlias",
        "AugAssign", "AnnAssign", "For", "AsyncFor", "While", "If", "With", "AsyncWith", "Match",
        "Raise", "Try", "TryStar", "Assert", "Import", "ImportFrom", "Global", "Nonlocal", "Expr",
        "Pass", "Break", "Continue"};
    return kNames[static_cast<size_t>(kind)];
}

std::string_view kind_name(ExprKind kind) {
    static constexpr std::string_view kNames[] = {
        "BoolOp", "NamedExpr", "BinOp", "UnaryOp", "Lambda", "IfExp", "Dict", "Set", "ListComp",
        "SetComp", "DictComp", "GeneratorExp", "Await", "Yield", "YieldFrom", "Compare", "Call",
        "FormattedValue", "JoinedStr", "Constant", "Attribute", "Subscript", "Starred", "Name",
        "List", "Tuple", "Slice"};
    return kNames[static_cast<size_t>(kind)];
}

std::string_view kind_name(PatternKind kind) {
    static constexpr std::string_view kNames[] = {"MatchValue", "MatchSingleton", "MatchSequence", "MatchMapping",
                                                  "MatchClass", "MatchStar", "MatchAs", "MatchOr"};
    return kNames[static_cast<size_t>(kind)];
}

} // namespace velmora::python_ast
