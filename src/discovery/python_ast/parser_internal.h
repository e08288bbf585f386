#pragma once
// The parser's state and its rules: one member function per rule of CPython's grammar
// (python.gram). The rules are defined in files by what they parse: parse_statements.cpp,
// parse_expressions.cpp (assignment targets too), parse_patterns.cpp (the match statement) and
// parse_strings.cpp (string literals and f-strings). parser.cpp holds the entry points.
//
// How the parser works.
//
// The whole file is tokenized first (tokenizer.cpp); the parser then walks the token array with
// one function per grammar rule, in the same order of alternatives. Three places need
// backtracking, done by saving and restoring the position and the scratch stacks (mark/reset):
// "with (" (parenthesized items or an expression), and the soft keywords "match" and "type",
// which are names unless a whole statement parses. Everywhere else one token of lookahead
// decides; what a token kind means (operator, keyword, what it may begin) is read from the
// table of token_kinds.h.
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

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/python_ast/ast.h"
#include "discovery/python_ast/parser.h"
#include "discovery/python_ast/token_kinds.h"
#include "discovery/python_ast/tokenizer.h"

namespace velmora::discovery::python_ast {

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
        : src_(source),
          toks_(tokens),
          token_count_(count),
          arena_(arena),
          exprs_(scratch.exprs),
          stmts_(scratch.stmts),
          keywords_(scratch.keywords),
          args_(scratch.args),
          aliases_(scratch.aliases),
          comps_(scratch.comps),
          items_(scratch.items),
          cmpops_(scratch.cmpops),
          handlers_(scratch.handlers),
          cases_(scratch.cases),
          patterns_(scratch.patterns),
          names_(scratch.names),
          tparams_(scratch.tparams),
          offsets_(scratch.offsets) {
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
        return Mark{p_,
                    exprs_.size(),
                    stmts_.size(),
                    keywords_.size(),
                    args_.size(),
                    aliases_.size(),
                    comps_.size(),
                    items_.size(),
                    cmpops_.size(),
                    handlers_.size(),
                    cases_.size(),
                    patterns_.size(),
                    names_.size(),
                    tparams_.size()};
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

    // A list of items with a separator between them ("'sep'.item+") whose first item is read:
    // `first` and the items after it, until no separator follows or one is followed by what
    // `ends` accepts (a trailing separator). Nothing when an item fails.
    template <class T, class Ends>
    [[gnu::always_inline]] std::optional<Span<T>> separated_list(Tok separator, std::vector<T>& scratch, T first,
                                                                 T (Parser::*item)(), Ends ends) {
        size_t base = scratch.size();
        scratch.push_back(first);
        while (accept(separator)) {
            if (ends()) break;
            T next = (this->*item)();
            if (!next) return std::nullopt;
            scratch.push_back(next);
        }
        return finish(scratch, base);
    }

    // "','.item+ [',']": a trailing comma is allowed before what `ends` accepts.
    template <class T, class Ends>
    [[gnu::always_inline]] std::optional<Span<T>> comma_list(std::vector<T>& scratch, T first, T (Parser::*item)(),
                                                             Ends ends) {
        return separated_list(Tok::Comma, scratch, first, item, ends);
    }
    static constexpr auto kNoTrailingSeparator = [] { return false; };

    // A List or Tuple display from `start` to the last token read.
    Sequence* sequence(ExprKind k, uint32_t start, Span<Expr*> elts) {
        auto* s = make<Sequence>(k, start, last_end());
        s->elts = elts;
        return s;
    }

    // ------------------------------------------------------------------------------------------
    // Statements (parse_statements.cpp)

    bool statement();
    bool simple_statements();
    bool block(Span<Stmt*>* out);
    bool colon_block(Span<Stmt*>* out);
    uint32_t block_end() const;
    Stmt* compound_statement();
    Stmt* async_statement();
    Stmt* decorated();
    Stmt* function_def(uint32_t start, Span<Expr*> decorators, bool is_async);
    Stmt* class_def(uint32_t start, Span<Expr*> decorators);
    bool type_parameters(Span<TypeParam*>* out);
    Arguments* parameters(Tok closing, bool annotations);
    Stmt* if_statement();
    bool else_block(Span<Stmt*>* out);
    Stmt* while_statement();
    Stmt* for_statement(uint32_t start, bool is_async);
    Stmt* with_statement(uint32_t start, bool is_async);
    bool with_items(Span<WithItem>* out, bool parenthesized);
    Stmt* try_statement();
    Stmt* simple_statement();
    Stmt* type_alias();
    bool dotted_name(std::string_view* out);
    Stmt* import_name();
    Stmt* import_from();
    Stmt* del_statement();
    Stmt* expression_statement();

    // ------------------------------------------------------------------------------------------
    // Expressions and assignment targets (parse_expressions.cpp)

    bool set_context(Expr* e, ExprContext ctx);
    Expr* del_target();
    Expr* star_targets();
    Expr* star_target();
    Expr* star_expressions();
    Expr* star_expression();
    Expr* star_named_expression();
    Expr* named_expression();
    Expr* expression();
    Expr* lambda_expression();
    Expr* yield_expression();
    Expr* bool_operation(Tok op_tok, BoolOperator op, Expr* (Parser::*operand)());
    Expr* disjunction();
    Expr* conjunction();
    Expr* inversion();
    bool comparison_operator(CmpOperator* op);
    Expr* comparison();
    Expr* bitwise_or();
    Expr* binary(int min_precedence);
    Expr* binary_rest(Expr* left, uint32_t left_start, int min_precedence);
    Expr* factor();
    Expr* power();
    Expr* await_primary();
    Expr* primary();
    bool call_arguments(Span<Expr*>* args, Span<Keyword*>* keywords, bool allow_genexp);
    Expr* slices();
    Expr* slice_item();
    Expr* number_constant();
    Expr* atom();
    Name* name();  // the current NAME token
    Expr* attribute(Expr* value, uint32_t start);
    Expr* keyword_constant(ConstantKind k);
    Expr* paren_atom();
    Expr* list_atom();
    Expr* brace_atom();
    Expr* dict_rest(uint32_t start, Expr* key, Expr* value);
    Expr* comprehension_tail(ExprKind k, Expr* elt, Expr* value, uint32_t start);

    // ------------------------------------------------------------------------------------------
    // The match statement and its patterns (parse_patterns.cpp)

    Stmt* match_statement();
    Stmt* try_match_statement();
    Pattern* patterns_top();
    Pattern* maybe_star_pattern();
    Pattern* pattern();
    Pattern* or_pattern();
    Expr* literal_number();
    Pattern* closed_pattern();
    Pattern* paren_pattern();
    Expr* name_or_attr();
    Pattern* name_pattern();
    Pattern* class_pattern(uint32_t start, Expr* cls);
    Pattern* mapping_pattern();

    // ------------------------------------------------------------------------------------------
    // String literals and f-strings (parse_strings.cpp)

    bool check_escapes(std::string_view body, bool bytes, uint32_t offset);
    Expr* strings();
    bool fstring(std::vector<Expr*>* out);
    bool fstring_middle(std::vector<Expr*>* out, bool raw);
    bool replacement_field(std::vector<Expr*>* out, bool raw);
    void merge_literal_parts(size_t base);

    // ------------------------------------------------------------------------------------------
    // State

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

}  // namespace velmora::discovery::python_ast
