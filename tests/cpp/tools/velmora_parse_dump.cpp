// Prints the native parser's view of Python files, for the differential tests against CPython.
//
//   velmora_parse_dump FILE...          dump each file
//   velmora_parse_dump @LIST            dump each file named in LIST (one path per line)
//   velmora_parse_dump --expressions ...  also dump every expression (X lines)
//   velmora_parse_dump --time N @LIST   parse every file N times without printing; prints
//                                       "files=F bytes=B seconds=S" (single thread)
//   velmora_parse_dump --time-tokenizer N @LIST   the same for the tokenizer alone
//
// Dump format, per file:
//   FILE <path>
//   ERROR <line> <message>                       (the file does not parse), or
//   S <Kind> <line> <col> <end line> <end col>   one per statement, at every depth, in order
//   F <name>                                     after a FunctionDef/AsyncFunctionDef line
//   D <Kind> <line> <col>                        one per decorator of the function
//   A <Kind> <line> <col>                        one per parameter annotation, then the return
//                                                annotation as R <Kind> <line> <col>
//   X <node> <node> ...                          with --expressions: after each S line, the
//                                                expressions and patterns of the statement (not
//                                                of nested statements) in pre-order, each as
//                                                Kind[:detail]@line:col-endline:endcol
//   END
// Lines are 1-based; columns are byte offsets within the line, as CPython's col_offset.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "discovery/python_ast/parser.h"
#include "discovery/python_ast/visit.h"

namespace ast = velmora::discovery::python_ast;

namespace {

// Reads the whole file as bytes. Returns false only when the file cannot be opened.
bool read_file(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = std::move(ss).str();
    return true;
}

// Line starts with CPython's idea of line ends ("\r\n", "\r", "\n"); a BOM is not in line 1.
class Lines {
public:
    explicit Lines(std::string_view s) {
        uint32_t first = (s.size() >= 3 && std::memcmp(s.data(), "\xEF\xBB\xBF", 3) == 0) ? 3 : 0;
        starts_.push_back(first);
        for (uint32_t i = first; i < s.size(); i++) {
            // A \r directly followed by \n is not a line end on its own; the \n ends the line, so
            // \r\n counts once.
            if (s[i] == '\n' || (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n'))) starts_.push_back(i + 1);
        }
    }
    std::pair<uint32_t, uint32_t> at(uint32_t offset) const {
        auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
        if (it == starts_.begin()) return {1, 0};  // inside a leading byte order mark
        size_t index = static_cast<size_t>(it - starts_.begin()) - 1;
        return {static_cast<uint32_t>(index + 1), offset - starts_[index]};
    }

private:
    std::vector<uint32_t> starts_;
};

// Lists a statement's directly nested bodies in source order, for example body, each handler, else
// and finally for a try. Any other kind of statement adds nothing.
void statement_children(const ast::Stmt* s, std::vector<const ast::Stmt*>* out) {
    auto add = [&](const ast::Span<ast::Stmt*>& body) {
        for (const ast::Stmt* c : body) out->push_back(c);
    };
    if (auto* f = s->as<ast::FunctionDef>())
        add(f->body);
    else if (auto* c = s->as<ast::ClassDef>())
        add(c->body);
    else if (auto* fo = s->as<ast::For>()) {
        add(fo->body);
        add(fo->orelse);
    } else if (auto* w = s->as<ast::While>()) {
        add(w->body);
        add(w->orelse);
    } else if (auto* i = s->as<ast::If>()) {
        add(i->body);
        add(i->orelse);
    } else if (auto* wi = s->as<ast::With>())
        add(wi->body);
    else if (auto* m = s->as<ast::Match>()) {
        for (auto* c : m->cases) add(c->body);
    } else if (auto* t = s->as<ast::Try>()) {
        add(t->body);
        for (auto* h : t->handlers) add(h->body);
        add(t->orelse);
        add(t->finalbody);
    }
}

// Indexes by the enum's numeric value, so the order of this array must match the order of
// ast::Operator's values.
const char* operator_name(ast::Operator op) {
    static const char* names[] = {"Add",    "Sub",    "Mult",  "MatMult", "Div",    "Mod",     "Pow",
                                  "LShift", "RShift", "BitOr", "BitXor",  "BitAnd", "FloorDiv"};
    return names[static_cast<int>(op)];
}

std::string expression_detail(const ast::Expr* e) {
    switch (e->kind) {
        case ast::ExprKind::BinOp: return operator_name(e->as<ast::BinOp>()->op);
        case ast::ExprKind::UnaryOp: {
            // Indexed by the enum value, like the operator names.
            static const char* names[] = {"Invert", "Not", "UAdd", "USub"};
            return names[static_cast<int>(e->as<ast::UnaryOp>()->op)];
        }
        case ast::ExprKind::BoolOp: return e->as<ast::BoolOp>()->op == ast::BoolOperator::And ? "And" : "Or";
        case ast::ExprKind::Compare: {
            static const char* names[] = {"Eq", "NotEq", "Lt", "LtE", "Gt", "GtE", "Is", "IsNot", "In", "NotIn"};
            std::string out;
            // The operators of a chained comparison are joined with commas, so a < b <= c gives
            // Lt,LtE.
            for (ast::CmpOperator op : e->as<ast::Compare>()->ops)
                out += std::string(out.empty() ? "" : ",") + names[static_cast<int>(op)];
            return out;
        }
        case ast::ExprKind::Constant: {
            // Two neighbouring enum values both print as bool.
            static const char* names[] = {"None",  "bool",    "bool", "ellipsis", "int",
                                          "float", "complex", "str",  "bytes"};
            return names[static_cast<int>(e->as<ast::Constant>()->value_kind)];
        }
        case ast::ExprKind::Attribute: return std::string(e->as<ast::Attribute>()->attr);
        case ast::ExprKind::Name: return std::string(e->as<ast::Name>()->id);
        default: return "";
    }
}

// The expressions and patterns of one statement, without descending into nested statements.
void dump_expressions(const ast::Stmt* s, const Lines& lines, fmt::memory_buffer* out) {
    // Walks the statement's non-statement descendants depth-first with an explicit stack. Children
    // are pushed in reverse so that they pop in source order. Nested statements are skipped, so
    // their expressions appear on their own X line.
    fmt::format_to(std::back_inserter(*out), "X");
    std::vector<ast::AnyNode> stack;
    std::vector<ast::AnyNode> children;
    auto push_children = [&](ast::AnyNode n) {
        children.clear();
        ast::for_each_child(n, [&](ast::AnyNode c) {
            if (c.type != ast::AnyNode::Type::Stmt) children.push_back(c);
        });
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    };
    // The statement itself is only a starting point. Its own position is printed on the S line,
    // not here.
    push_children(ast::AnyNode{ast::AnyNode::Type::Stmt, s});
    while (!stack.empty()) {
        ast::AnyNode n = stack.back();
        stack.pop_back();
        if (n.type == ast::AnyNode::Type::Expr) {
            auto* e = static_cast<const ast::Expr*>(n.ptr);
            auto [l, c] = lines.at(e->start);
            auto [el, ec] = lines.at(e->end);
            std::string detail = expression_detail(e);
            // The detail follows a colon only when it is non-empty, as in BinOp:Add@3:4-3:9.
            fmt::format_to(std::back_inserter(*out), " {}{}{}@{}:{}-{}:{}", ast::kind_name(e->kind),
                           detail.empty() ? "" : ":", detail, l, c, el, ec);
        } else if (n.type == ast::AnyNode::Type::Pattern) {
            auto* p = static_cast<const ast::Pattern*>(n.ptr);
            auto [l, c] = lines.at(p->start);
            auto [el, ec] = lines.at(p->end);
            fmt::format_to(std::back_inserter(*out), " {}@{}:{}-{}:{}", ast::kind_name(p->kind), l, c, el, ec);
        }
        // Children of every popped node are pushed, including nodes that are neither expressions
        // nor patterns, so expressions below such intermediate nodes are still reached.
        push_children(n);
    }
    fmt::format_to(std::back_inserter(*out), "\n");
}

// Set only in main, from a leading --expressions argument, and read by dump_statements.
bool g_expressions = false;

void dump_statements(const ast::Span<ast::Stmt*>& body, const Lines& lines, fmt::memory_buffer* out) {
    // Pre-order walk with an explicit stack (children pushed in reverse).
    std::vector<const ast::Stmt*> stack(body.begin(), body.end());
    std::reverse(stack.begin(), stack.end());
    std::vector<const ast::Stmt*> children;
    auto pos = [&](uint32_t offset) { return lines.at(offset); };
    while (!stack.empty()) {
        const ast::Stmt* s = stack.back();
        stack.pop_back();
        auto [line, col] = pos(s->start);
        auto [end_line, end_col] = pos(s->end);
        fmt::format_to(std::back_inserter(*out), "S {} {} {} {} {}\n", ast::kind_name(s->kind), line, col, end_line,
                       end_col);
        // A statement's X line comes right after its S line and before its F, D, A and R lines.
        if (g_expressions) dump_expressions(s, lines, out);
        if (auto* f = s->as<ast::FunctionDef>()) {
            fmt::format_to(std::back_inserter(*out), "F {}\n", f->name);
            for (const ast::Expr* d : f->decorator_list) {
                auto [l, c] = pos(d->start);
                fmt::format_to(std::back_inserter(*out), "D {} {} {}\n", ast::kind_name(d->kind), l, c);
            }
            auto annotation = [&](const ast::Arg* a) {
                if (!a || !a->annotation) return;
                auto [l, c] = pos(a->annotation->start);
                fmt::format_to(std::back_inserter(*out), "A {} {} {}\n", ast::kind_name(a->annotation->kind), l, c);
            };
            // Annotations are listed in parameter order: positional-only, regular, *args,
            // keyword-only, then **kwargs.
            for (auto* a : f->args->posonlyargs) annotation(a);
            for (auto* a : f->args->args) annotation(a);
            // vararg and kwarg may be null. The lambda skips them, and it also skips any parameter
            // without an annotation.
            annotation(f->args->vararg);
            for (auto* a : f->args->kwonlyargs) annotation(a);
            annotation(f->args->kwarg);
            if (f->returns) {
                auto [l, c] = pos(f->returns->start);
                fmt::format_to(std::back_inserter(*out), "R {} {} {}\n", ast::kind_name(f->returns->kind), l, c);
            }
        }
        // children is reused across iterations, so it is cleared before each use.
        children.clear();
        statement_children(s, &children);
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
}

// An argument starting with @ is replaced by the non-empty lines of the named file. A list that
// cannot be opened adds nothing.
std::vector<std::string> expand_paths(int argc, char** argv, int first) {
    std::vector<std::string> paths;
    for (int i = first; i < argc; i++) {
        std::string arg = argv[i];
        if (!arg.empty() && arg[0] == '@') {
            std::ifstream list(arg.substr(1));
            std::string line;
            while (std::getline(list, line)) {
                if (!line.empty()) paths.push_back(line);
            }
        } else {
            paths.push_back(arg);
        }
    }
    return paths;
}

// Reads every source before starting the clock, so only tokenizing or parsing is timed. An
// unreadable file is timed as an empty source. Both file and byte counts are multiplied by the
// repeat count.
int time_parse(int repeat, const std::vector<std::string>& paths, bool tokenize_only) {
    std::vector<std::string> sources(paths.size());
    size_t bytes = 0;
    for (size_t i = 0; i < paths.size(); i++) {
        read_file(paths[i], &sources[i]);
        bytes += sources[i].size();
    }
    size_t ok = 0;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < repeat; r++) {
        for (const std::string& src : sources) {
            if (tokenize_only) {
                // ok counts successful runs over all repeats and is printed as parsed=.
                ok += ast::tokenize(src).ok;
                continue;
            }
            // A fresh arena for each parse puts node allocation and its release inside the timed
            // loop.
            ast::Arena arena;
            auto body = ast::parse_module_into(src, arena);
            ok += body.has_value();
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("files=%zu bytes=%zu seconds=%.6f parsed=%zu\n", paths.size() * repeat, bytes * repeat, seconds, ok);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // --time and --time-tokenizer must be the first argument, with the repeat count next. atoi
    // gives 0 for a non-number, and then nothing is parsed.
    if (argc >= 3 && std::strcmp(argv[1], "--time") == 0) {
        return time_parse(std::atoi(argv[2]), expand_paths(argc, argv, 3), false);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--time-tokenizer") == 0) {
        return time_parse(std::atoi(argv[2]), expand_paths(argc, argv, 3), true);
    }
    int first = 1;
    // --expressions is only recognized as the first argument.
    if (argc >= 2 && std::strcmp(argv[1], "--expressions") == 0) {
        g_expressions = true;
        first = 2;
    }
    std::vector<std::string> paths = expand_paths(argc, argv, first);
    fmt::memory_buffer out;
    for (const std::string& path : paths) {
        fmt::format_to(std::back_inserter(out), "FILE {}\n", path);
        std::string source;
        if (!read_file(path, &source)) {
            fmt::format_to(std::back_inserter(out), "ERROR 0 cannot read file\nEND\n");
            continue;
        }
        ast::Arena arena;
        auto body = ast::parse_module_into(source, arena);
        // The line table is built whether or not parsing succeeds, because the error offset is
        // also turned into a line.
        Lines lines(source);
        if (!body) {
            auto [line, col] = lines.at(body.error().offset);
            fmt::format_to(std::back_inserter(out), "ERROR {} {}\n", line, body.error().message);
        } else {
            dump_statements(*body, lines, &out);
        }
        fmt::format_to(std::back_inserter(out), "END\n");
        // Output is buffered and written out once it passes 1 MiB, and again at the end, so writes
        // stay large.
        if (out.size() > (1 << 20)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
