// Entry points of the parser: checks on the whole source, tokenizing, running the rules
// (parser_internal.h), and the depth check on the finished tree.
#include "discovery/python_ast/parser.h"

#include <algorithm>
#include <cstring>

#include "discovery/python_ast/encodings.h"
#include "discovery/python_ast/parser_internal.h"
#include "discovery/python_ast/visit.h"
#include "types/utf8.h"

namespace velmora::discovery::python_ast {

// tree_depth with pruning: subtrees too small to reach `prune_limit` are not walked (0: walk all).
uint32_t tree_depth_over(const Span<Stmt*>& body, uint32_t prune_limit);

std::expected<Span<Stmt*>, SyntaxError> parse_module_into(std::string_view source, Arena& arena) {
    if (std::memchr(source.data(), '\0', source.size()) != nullptr) {
        auto at = static_cast<const char*>(std::memchr(source.data(), '\0', source.size()));
        return std::unexpected(
            SyntaxError{"source code cannot contain null bytes", static_cast<uint32_t>(at - source.data())});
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

uint32_t tree_depth(const Span<Stmt*>& body) { return tree_depth_over(body, 0); }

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
            case AnyNode::Type::Stmt:
                return static_cast<const Stmt*>(n.ptr)->end - static_cast<const Stmt*>(n.ptr)->start;
            case AnyNode::Type::Expr:
                return static_cast<const Expr*>(n.ptr)->end - static_cast<const Expr*>(n.ptr)->start;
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
    static constexpr std::string_view kNames[] = {"FunctionDef", "AsyncFunctionDef",
                                                  "ClassDef",    "Return",
                                                  "Delete",      "Assign",
                                                  "TypeAlias",   "AugAssign",
                                                  "AnnAssign",   "For",
                                                  "AsyncFor",    "While",
                                                  "If",          "With",
                                                  "AsyncWith",   "Match",
                                                  "Raise",       "Try",
                                                  "TryStar",     "Assert",
                                                  "Import",      "ImportFrom",
                                                  "Global",      "Nonlocal",
                                                  "Expr",        "Pass",
                                                  "Break",       "Continue"};
    return kNames[static_cast<size_t>(kind)];
}

std::string_view kind_name(ExprKind kind) {
    static constexpr std::string_view kNames[] = {
        "BoolOp",    "NamedExpr", "BinOp",   "UnaryOp",        "Lambda",       "IfExp",    "Dict",
        "Set",       "ListComp",  "SetComp", "DictComp",       "GeneratorExp", "Await",    "Yield",
        "YieldFrom", "Compare",   "Call",    "FormattedValue", "JoinedStr",    "Constant", "Attribute",
        "Subscript", "Starred",   "Name",    "List",           "Tuple",        "Slice"};
    return kNames[static_cast<size_t>(kind)];
}

std::string_view kind_name(PatternKind kind) {
    static constexpr std::string_view kNames[] = {"MatchValue", "MatchSingleton", "MatchSequence", "MatchMapping",
                                                  "MatchClass", "MatchStar",      "MatchAs",       "MatchOr"};
    return kNames[static_cast<size_t>(kind)];
}

}  // namespace velmora::discovery::python_ast
