/*
 * Declares the node types a parser fills and the prescan walks: statement, expression and pattern
 * structs built on three tagged bases, plus helper records for parameters, keywords, imports and
 * handlers. A walk starts at ParsedFile::body, follows Span fields and raw child pointers, and
 * narrows each node with as<T>() against its kind tag. Several structs stand for more than one
 * kind, so after a successful cast the kind field still tells which form was written. No node owns
 * anything: ParsedFile keeps the arena and the source text alive together, and every pointer and
 * view into them dies with it.
 */
#pragma once
// Syntax tree of a Python module, shaped like Python's `ast` module.
//
// Every node lives in one arena per parsed file and is trivially destructible; lists are spans
// into the same arena and names are string_views into the source. A node starts with its kind
// and its byte range (start, end) in the source. `as<T>()` gives the concrete node after a kind
// check: `if (auto* call = expr->as<Call>()) ...`.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::discovery::python_ast {

// ----------------------------------------------------------------------------------------------
// Arena and spans

// A bump allocator: memory is handed out from large blocks and released all at once.
class Arena {
public:
    // Copying is deleted because one set of blocks can have only one owner; a move hands the
    // blocks over while the raw cursor still points into the same heap block, so earlier
    // allocations stay valid.
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    Arena(Arena&&) = default;
    Arena& operator=(Arena&&) = default;

    // Rounds used_ up to align and then bumps it by size; align must be a power of two for the
    // mask to work. Example: used_ = 10, align = 8 gives offset (10 + 7) & ~7 = 16, and used_
    // becomes 16 + size. The first call always grows, since capacity_ starts at 0. When the block
    // is too small, its remaining tail is abandoned and the offset is recomputed against the new
    // block, where used_ is 0.
    [[gnu::always_inline]] void* allocate(size_t size, size_t align) {
        size_t offset = (used_ + align - 1) & ~(align - 1);
        if (offset + size > capacity_) {
            // Asking for size + align leaves room for alignment padding at the start of the new
            // block.
            grow(size + align);
            offset = (used_ + align - 1) & ~(align - 1);
        }
        used_ = offset + size;
        return current_ + offset;
    }

    // Uses brace initialisation so aggregate node structs can be filled field by field; the
    // static_assert is required because the arena never runs destructors, it only frees whole
    // blocks.
    template <class T, class... Args>
    T* make(Args&&... args) {
        static_assert(std::is_trivially_destructible_v<T>);
        return new (allocate(sizeof(T), alignof(T))) T{std::forward<Args>(args)...};
    }

    template <class T>
    T* allocate_array(size_t n) {
        static_assert(std::is_trivially_destructible_v<T>);
        // Zero elements give nullptr, which a Span with count 0 never dereferences. The memory is
        // not initialised, so the caller must write every element before reading it.
        if (n == 0) return nullptr;
        return static_cast<T*>(allocate(sizeof(T) * n, alignof(T)));
    }

    // Sum of all block sizes ever allocated, including tails abandoned when a new block was
    // started, not the bytes actually handed out.
    size_t bytes_reserved() const { return reserved_; }

private:
    [[gnu::noinline]] void grow(size_t at_least) {
        // Block sizes start at 16 KiB and double from the current capacity, capped at 4 MiB, but a
        // request larger than the cap gets a block of its own size. Example: after a 4 MiB block,
        // a 5 MiB request gets 5 MiB, and the next growth is capped back to 4 MiB.
        size_t size = blocks_.empty() ? 16 * 1024 : capacity_ * 2;
        if (size > 4 * 1024 * 1024) size = 4 * 1024 * 1024;
        if (size < at_least) size = at_least;
        // make_unique_for_overwrite skips zero-filling; old blocks are never reused and stay alive
        // in blocks_ until the arena is destroyed.
        blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
        current_ = blocks_.back().get();
        capacity_ = size;
        used_ = 0;
        reserved_ += size;
    }

    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* current_ = nullptr;
    size_t capacity_ = 0;
    size_t used_ = 0;
    size_t reserved_ = 0;
};

// A read-only list stored in the arena.
template <class T>
struct Span {
    // Owns nothing: data points into the arena and is valid only while that arena lives.
    T* data = nullptr;
    uint32_t count = 0;

    T* begin() const { return data; }
    T* end() const { return data + count; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    // No bounds checks: the index must be below count, and front() and back() need a non-empty
    // span.
    T& operator[](size_t i) const { return data[i]; }
    T& front() const { return data[0]; }
    T& back() const { return data[count - 1]; }
};

// ----------------------------------------------------------------------------------------------
// Kinds

enum class StmtKind : uint8_t {
    // Async forms have their own kinds but share the struct of the sync form, so
    // as<FunctionDef>(), as<For>() and as<With>() succeed on both and kind tells them apart.
    FunctionDef,
    AsyncFunctionDef,
    ClassDef,
    Return,
    Delete,
    Assign,
    TypeAlias,
    AugAssign,
    AnnAssign,
    For,
    AsyncFor,
    While,
    If,
    With,
    AsyncWith,
    Match,
    Raise,
    Try,
    TryStar,
    Assert,
    Import,
    ImportFrom,
    Global,
    Nonlocal,
    Expr,
    Pass,
    Break,
    Continue,
};

// Several kinds share one struct: ListComp, SetComp and GeneratorExp use Comp, Await, Yield and
// YieldFrom use UnaryValue, and List and Tuple use Sequence.
enum class ExprKind : uint8_t {
    BoolOp,
    NamedExpr,
    BinOp,
    UnaryOp,
    Lambda,
    IfExp,
    Dict,
    Set,
    ListComp,
    SetComp,
    DictComp,
    GeneratorExp,
    Await,
    Yield,
    YieldFrom,
    Compare,
    Call,
    FormattedValue,
    JoinedStr,
    Constant,
    Attribute,
    Subscript,
    Starred,
    Name,
    List,
    Tuple,
    Slice,
};

enum class PatternKind : uint8_t {
    MatchValue,
    MatchSingleton,
    MatchSequence,
    MatchMapping,
    MatchClass,
    MatchStar,
    MatchAs,
    MatchOr,
};

enum class TypeParamKind : uint8_t { TypeVar, ParamSpec, TypeVarTuple };

enum class ExprContext : uint8_t { Load, Store, Del };
enum class BoolOperator : uint8_t { And, Or };
enum class Operator : uint8_t {
    Add,
    Sub,
    Mult,
    MatMult,
    Div,
    Mod,
    Pow,
    LShift,
    RShift,
    BitOr,
    BitXor,
    BitAnd,
    FloorDiv
};
enum class UnaryOperator : uint8_t { Invert, Not, UAdd, USub };
enum class CmpOperator : uint8_t { Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn };

std::string_view kind_name(StmtKind kind);
std::string_view kind_name(ExprKind kind);
std::string_view kind_name(PatternKind kind);

// ----------------------------------------------------------------------------------------------
// Base nodes

struct Stmt;
struct Expr;
struct Pattern;

template <class Base, class KindT>
struct NodeBase {
    KindT kind;
    uint32_t start = 0;  // byte offset of the node's first byte
    uint32_t end = 0;  // byte offset one past its last byte

    // Checks the tag through T::matches and downcasts in two steps, first to the Base the node
    // derives from and then to T, which is valid only because the tag says the object was created
    // as T. A mismatch gives nullptr, so a chain of if (auto* x = node->as<X>()) tests can try
    // shapes in turn.
    template <class T>
    const T* as() const {
        return T::matches(kind) ? static_cast<const T*>(static_cast<const Base*>(this)) : nullptr;
    }
    template <class T>
    T* as() {
        return T::matches(kind) ? static_cast<T*>(static_cast<Base*>(this)) : nullptr;
    }
};

struct Stmt : NodeBase<Stmt, StmtKind> {};
struct Expr : NodeBase<Expr, ExprKind> {
    // A count on the node rather than a wrapper node, so (x) and x produce the same shape with
    // parens 1 and 0.
    uint8_t parens = 0;  // how many parenthesis pairs enclosed the expression in the source
};
struct Pattern : NodeBase<Pattern, PatternKind> {};

// NodeBase declares no matches(), so as<T>() compiles only for node structs that declare one
// through these macros or by hand.
#define VELMORA_AST_KIND(KindEnum, Name) \
    static constexpr bool matches(KindEnum k) { return k == KindEnum::Name; }
#define VELMORA_AST_KIND2(KindEnum, A, B) \
    static constexpr bool matches(KindEnum k) { return k == KindEnum::A || k == KindEnum::B; }

// ----------------------------------------------------------------------------------------------
// Helper records

struct Arg {
    uint32_t start = 0, end = 0;
    std::string_view arg;
    Expr* annotation = nullptr;
};

struct Arguments {
    Span<Arg*> posonlyargs;
    Span<Arg*> args;
    Arg* vararg = nullptr;
    Span<Arg*> kwonlyargs;
    Span<Expr*> kw_defaults;  // one per kwonlyarg; nullptr where there is no default
    Arg* kwarg = nullptr;
    // Example: def f(a, b=1, c=2) gives args [a, b, c] and defaults [1, 2], which belong to b and
    // c; kw_defaults instead stays index-aligned with kwonlyargs.
    Span<Expr*> defaults;  // for the last len(defaults) of posonlyargs + args
};

struct Keyword {
    uint32_t start = 0, end = 0;
    std::string_view arg;  // empty for **mapping
    Expr* value = nullptr;
};

struct Alias {
    uint32_t start = 0, end = 0;
    std::string_view name;  // dotted name, or "*"
    std::string_view asname;  // empty when absent
};

struct WithItem {
    Expr* context_expr = nullptr;
    Expr* optional_vars = nullptr;
};

struct Comprehension {
    Expr* target = nullptr;
    Expr* iter = nullptr;
    Span<Expr*> ifs;
    bool is_async = false;
};

struct ExceptHandler {
    uint32_t start = 0, end = 0;
    Expr* type = nullptr;
    std::string_view name;  // empty when absent
    Span<Stmt*> body;
};

struct MatchCase {
    Pattern* pattern = nullptr;
    Expr* guard = nullptr;
    Span<Stmt*> body;
};

struct TypeParam {
    TypeParamKind kind;
    uint32_t start = 0, end = 0;
    std::string_view name;
    Expr* bound = nullptr;  // TypeVar only
    Expr* default_value = nullptr;  // absent when nullptr
};

// ----------------------------------------------------------------------------------------------
// Statements

struct FunctionDef : Stmt {
    VELMORA_AST_KIND2(StmtKind, FunctionDef, AsyncFunctionDef)
    std::string_view name;
    Arguments* args = nullptr;
    Span<Stmt*> body;
    Span<Expr*> decorator_list;
    Expr* returns = nullptr;
    Span<TypeParam*> type_params;
};

struct ClassDef : Stmt {
    VELMORA_AST_KIND(StmtKind, ClassDef)
    std::string_view name;
    Span<Expr*> bases;
    Span<Keyword*> keywords;
    Span<Stmt*> body;
    Span<Expr*> decorator_list;
    Span<TypeParam*> type_params;
};

struct Return : Stmt {
    VELMORA_AST_KIND(StmtKind, Return)
    Expr* value = nullptr;
};

struct Delete : Stmt {
    VELMORA_AST_KIND(StmtKind, Delete)
    Span<Expr*> targets;
};

struct Assign : Stmt {
    VELMORA_AST_KIND(StmtKind, Assign)
    Span<Expr*> targets;
    Expr* value = nullptr;
};

struct TypeAlias : Stmt {
    VELMORA_AST_KIND(StmtKind, TypeAlias)
    Expr* name = nullptr;
    Span<TypeParam*> type_params;
    Expr* value = nullptr;
};

struct AugAssign : Stmt {
    VELMORA_AST_KIND(StmtKind, AugAssign)
    Expr* target = nullptr;
    Operator op{};
    Expr* value = nullptr;
};

struct AnnAssign : Stmt {
    VELMORA_AST_KIND(StmtKind, AnnAssign)
    Expr* target = nullptr;
    Expr* annotation = nullptr;
    Expr* value = nullptr;
    // As in Python's ast, true for a bare name target such as x: int and false for self.x: int or
    // (x): int.
    bool simple = false;
};

struct For : Stmt {
    VELMORA_AST_KIND2(StmtKind, For, AsyncFor)
    Expr* target = nullptr;
    Expr* iter = nullptr;
    Span<Stmt*> body;
    Span<Stmt*> orelse;
};

struct While : Stmt {
    VELMORA_AST_KIND(StmtKind, While)
    Expr* test = nullptr;
    Span<Stmt*> body;
    Span<Stmt*> orelse;
};

struct If : Stmt {
    VELMORA_AST_KIND(StmtKind, If)
    Expr* test = nullptr;
    Span<Stmt*> body;
    Span<Stmt*> orelse;
};

struct With : Stmt {
    VELMORA_AST_KIND2(StmtKind, With, AsyncWith)
    Span<WithItem> items;
    Span<Stmt*> body;
};

struct Match : Stmt {
    VELMORA_AST_KIND(StmtKind, Match)
    Expr* subject = nullptr;
    Span<MatchCase*> cases;
};

struct Raise : Stmt {
    VELMORA_AST_KIND(StmtKind, Raise)
    Expr* exc = nullptr;
    Expr* cause = nullptr;
};

struct Try : Stmt {
    VELMORA_AST_KIND2(StmtKind, Try, TryStar)
    Span<Stmt*> body;
    Span<ExceptHandler*> handlers;
    Span<Stmt*> orelse;
    Span<Stmt*> finalbody;
};

struct Assert : Stmt {
    VELMORA_AST_KIND(StmtKind, Assert)
    Expr* test = nullptr;
    Expr* msg = nullptr;
};

struct Import : Stmt {
    VELMORA_AST_KIND(StmtKind, Import)
    Span<Alias> names;
};

struct ImportFrom : Stmt {
    VELMORA_AST_KIND(StmtKind, ImportFrom)
    std::string_view module;  // empty for "from . import x"
    Span<Alias> names;
    // Number of leading dots: from ..pkg import x has level 2 and module "pkg".
    uint32_t level = 0;
};

// Global and Nonlocal.
struct NameList : Stmt {
    VELMORA_AST_KIND2(StmtKind, Global, Nonlocal)
    Span<std::string_view> names;
};

// The expression statement (`ast.Expr`).
struct ExprStmt : Stmt {
    VELMORA_AST_KIND(StmtKind, Expr)
    Expr* value = nullptr;
};

// ----------------------------------------------------------------------------------------------
// Expressions

struct BoolOp : Expr {
    VELMORA_AST_KIND(ExprKind, BoolOp)
    BoolOperator op{};
    Span<Expr*> values;
};

struct NamedExpr : Expr {
    VELMORA_AST_KIND(ExprKind, NamedExpr)
    Expr* target = nullptr;
    Expr* value = nullptr;
};

struct BinOp : Expr {
    VELMORA_AST_KIND(ExprKind, BinOp)
    Expr* left = nullptr;
    Operator op{};
    Expr* right = nullptr;
};

struct UnaryOp : Expr {
    VELMORA_AST_KIND(ExprKind, UnaryOp)
    UnaryOperator op{};
    Expr* operand = nullptr;
};

struct Lambda : Expr {
    VELMORA_AST_KIND(ExprKind, Lambda)
    Arguments* args = nullptr;
    Expr* body = nullptr;
};

struct IfExp : Expr {
    VELMORA_AST_KIND(ExprKind, IfExp)
    Expr* test = nullptr;
    Expr* body = nullptr;
    Expr* orelse = nullptr;
};

struct Dict : Expr {
    VELMORA_AST_KIND(ExprKind, Dict)
    Span<Expr*> keys;  // nullptr for a **mapping entry
    Span<Expr*> values;
};

struct Set : Expr {
    VELMORA_AST_KIND(ExprKind, Set)
    Span<Expr*> elts;
};

// ListComp, SetComp and GeneratorExp.
struct Comp : Expr {
    // Accepts three kinds, so read kind to tell [x ...] from {x ...} from (x ...); generators
    // holds the for clauses left to right.
    static constexpr bool matches(ExprKind k) {
        return k == ExprKind::ListComp || k == ExprKind::SetComp || k == ExprKind::GeneratorExp;
    }
    Expr* elt = nullptr;
    Span<Comprehension> generators;
};

struct DictComp : Expr {
    VELMORA_AST_KIND(ExprKind, DictComp)
    Expr* key = nullptr;
    Expr* value = nullptr;
    Span<Comprehension> generators;
};

// Await, Yield (value may be nullptr) and YieldFrom.
struct UnaryValue : Expr {
    // Because Await is only an alias, as<Await>() also succeeds on yield and yield from; compare
    // kind with ExprKind::Await before treating a node as an await.
    static constexpr bool matches(ExprKind k) {
        return k == ExprKind::Await || k == ExprKind::Yield || k == ExprKind::YieldFrom;
    }
    Expr* value = nullptr;
};
using Await = UnaryValue;

struct Compare : Expr {
    // A chain stays in one node: a < b <= c has left a, ops [Lt, LtE] and comparators [b, c], so
    // the two spans have equal length.
    VELMORA_AST_KIND(ExprKind, Compare)
    Expr* left = nullptr;
    Span<CmpOperator> ops;
    Span<Expr*> comparators;
};

struct Call : Expr {
    VELMORA_AST_KIND(ExprKind, Call)
    Expr* func = nullptr;
    Span<Expr*> args;
    Span<Keyword*> keywords;
};

struct FormattedValue : Expr {
    VELMORA_AST_KIND(ExprKind, FormattedValue)
    Expr* value = nullptr;
    int conversion = -1;  // -1, 's', 'r' or 'a'
    Expr* format_spec = nullptr;
};

struct JoinedStr : Expr {
    VELMORA_AST_KIND(ExprKind, JoinedStr)
    Span<Expr*> values;
};

enum class ConstantKind : uint8_t { None, True, False, Ellipsis, Int, Float, Complex, Str, Bytes };

// Only the kind and the raw text are kept, never a decoded value; a reader needing the number or
// the string must interpret text itself, prefixes and escapes included.
struct Constant : Expr {
    VELMORA_AST_KIND(ExprKind, Constant)
    ConstantKind value_kind{};
    // Source text of the literal: the number as written (any size), or the string literal tokens
    // (from the first prefix to the last quote, implicit concatenation included), or the literal
    // text of an f-string part.
    std::string_view text;
};

struct Attribute : Expr {
    VELMORA_AST_KIND(ExprKind, Attribute)
    Expr* value = nullptr;
    std::string_view attr;
    ExprContext ctx{};
};

struct Subscript : Expr {
    VELMORA_AST_KIND(ExprKind, Subscript)
    Expr* value = nullptr;
    Expr* slice = nullptr;
    ExprContext ctx{};
};

struct Starred : Expr {
    VELMORA_AST_KIND(ExprKind, Starred)
    Expr* value = nullptr;
    ExprContext ctx{};
};

struct Name : Expr {
    VELMORA_AST_KIND(ExprKind, Name)
    std::string_view id;
    ExprContext ctx{};
};

// List and Tuple.
struct Sequence : Expr {
    // As with Await, as<List>() and as<Tuple>() are the same test and both match either kind;
    // compare kind to tell them apart.
    VELMORA_AST_KIND2(ExprKind, List, Tuple)
    Span<Expr*> elts;
    ExprContext ctx{};
};
using List = Sequence;
using Tuple = Sequence;

struct Slice : Expr {
    VELMORA_AST_KIND(ExprKind, Slice)
    Expr* lower = nullptr;
    Expr* upper = nullptr;
    Expr* step = nullptr;
};

// ----------------------------------------------------------------------------------------------
// Patterns

struct MatchValue : Pattern {
    VELMORA_AST_KIND(PatternKind, MatchValue)
    Expr* value = nullptr;
};

struct MatchSingleton : Pattern {
    VELMORA_AST_KIND(PatternKind, MatchSingleton)
    ConstantKind value{};
};

struct MatchSequence : Pattern {
    VELMORA_AST_KIND(PatternKind, MatchSequence)
    Span<Pattern*> patterns;
};

struct MatchMapping : Pattern {
    VELMORA_AST_KIND(PatternKind, MatchMapping)
    Span<Expr*> keys;
    Span<Pattern*> patterns;
    std::string_view rest;
};

struct MatchClass : Pattern {
    VELMORA_AST_KIND(PatternKind, MatchClass)
    Expr* cls = nullptr;
    Span<Pattern*> patterns;
    Span<std::string_view> kwd_attrs;
    Span<Pattern*> kwd_patterns;
};

struct MatchStar : Pattern {
    VELMORA_AST_KIND(PatternKind, MatchStar)
    std::string_view name;  // empty for *_
};

struct MatchAs : Pattern {
    // As in Python's ast, a nullptr pattern means a bare capture such as case x:, or the wildcard
    // case _: when name is also empty.
    VELMORA_AST_KIND(PatternKind, MatchAs)
    Pattern* pattern = nullptr;
    std::string_view name;  // empty for _
};

struct MatchOr : Pattern {
    VELMORA_AST_KIND(PatternKind, MatchOr)
    Span<Pattern*> patterns;
};

#undef VELMORA_AST_KIND
#undef VELMORA_AST_KIND2

// ----------------------------------------------------------------------------------------------
// Parsed file

// A module's source together with its tree. Node ranges and names point into `source`, nodes
// into `arena`; the two move together and are freed together.
struct ParsedFile {
    // Held behind a unique_ptr so that moving the ParsedFile does not move the characters: a short
    // std::string keeps its text inline, and moving it would leave every string_view in the tree
    // dangling.
    std::unique_ptr<std::string> source_storage;  // stable address for the views into it
    // Freeing the arena drops every node at once without destructor calls, so body and all node
    // pointers must not outlive this member.
    std::unique_ptr<Arena> arena;
    Span<Stmt*> body;

    // A ParsedFile without storage, such as a default-constructed one, reads as empty.
    std::string_view source() const { return source_storage ? std::string_view(*source_storage) : std::string_view(); }
};

}  // namespace velmora::discovery::python_ast
