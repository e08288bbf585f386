/*
 * Reads Python source files into parsed trees and answers static questions about them without
 * running any code. These include line numbers for byte offsets, the statements reached at module
 * level without entering definitions, which decorators are marks or parametrize calls, how many
 * cases parametrize produces, and which helper and mark names a module defines. Statement walks
 * rely on compound_children, which flattens the nested statement bodies of a compound statement;
 * executed_statements drives it with an explicit stack. Marks are recognised by the shape of the
 * decorator and compared by name only, with no resolution of imports or aliases.
 */
#include "discovery/source_model.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "discovery/python_ast/parser.h"

namespace velmora::discovery::python_ast {

namespace {

bool read_whole_file(const std::filesystem::path& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    // Any failure to open, size or read the file returns false, which parse_file turns into an
    // empty optional.
    if (!in) return false;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) return false;
    // Offsets are 32-bit throughout the tree.
    if (static_cast<uint64_t>(size) >= std::numeric_limits<uint32_t>::max() / 2) return false;
    out->resize(static_cast<size_t>(size));
    in.seekg(0, std::ios::beg);
    // An empty file skips the read and yields an empty source string.
    if (size > 0 && !in.read(out->data(), size)) return false;
    return true;
}

bool is_function(const Stmt& s) { return s.kind == StmtKind::FunctionDef || s.kind == StmtKind::AsyncFunctionDef; }

void append(std::vector<const Stmt*>* out, const Span<Stmt*>& body) {
    for (const Stmt* s : body) out->push_back(s);
}

// `velmora` or `vel` as a bare name.
bool is_namespace_name(const Expr* e) {
    // as<Name>() yields null for a node of another kind, which this null check relies on.
    auto* name = e ? e->as<Name>() : nullptr;
    return name && is_mark_namespace(name->id);
}

// `velmora.mark` or `vel.mark`.
bool is_mark_attribute(const Expr* e) {
    auto* attr = e ? e->as<Attribute>() : nullptr;
    return attr && attr->attr == "mark" && is_namespace_name(attr->value);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

uint64_t saturating_multiply(uint64_t a, uint64_t b) {
    uint64_t result;
    // A product that overflows becomes UINT64_MAX instead of wrapping to a small count.
    if (__builtin_mul_overflow(a, b, &result)) return std::numeric_limits<uint64_t>::max();
    return result;
}

}  // namespace

bool is_mark_namespace(std::string_view name) { return name == kMarkNamespace || name == kMarkNamespaceAlias; }

std::optional<ParsedFile> parse_file(const std::filesystem::path& path) {
    std::string source;
    if (!read_whole_file(path, &source)) return std::nullopt;
    auto parsed = parse_module(std::move(source));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Entry i is the byte offset where line i+1 starts; for "a\nbc\n" the index is {0, 2, 5}. A
// trailing newline therefore adds an entry for an empty last line. The reserve assumes about 32
// bytes per line.
LineIndex build_line_index(std::string_view source) {
    LineIndex index;
    index.reserve(source.size() / 32 + 1);
    index.push_back(0);
    const char* data = source.data();
    const char* end = data + source.size();
    for (const char* p = data; p < end;) {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (!nl) break;
        p = static_cast<const char*>(nl) + 1;
        index.push_back(static_cast<uint32_t>(p - data));
    }
    return index;
}

uint32_t offset_to_line(const LineIndex& index, uint32_t offset) {
    // Entries are strictly increasing, so the count of entries <= offset is the line number.
    return static_cast<uint32_t>(std::upper_bound(index.begin(), index.end(), offset) - index.begin());
}

std::vector<const Stmt*> try_children(const Span<Stmt*>& body, const Span<ExceptHandler*>& handlers,
                                      const Span<Stmt*>& orelse, const Span<Stmt*>& finalbody) {
    std::vector<const Stmt*> out;
    append(&out, body);
    // Only handler bodies are collected; the exception type expressions are not statements.
    for (const ExceptHandler* h : handlers) append(&out, h->body);
    append(&out, orelse);
    append(&out, finalbody);
    return out;
}

std::vector<const Stmt*> executed_statements(const Span<Stmt*>& body) {
    std::vector<const Stmt*> out;
    std::vector<const Stmt*> stack(body.begin(), body.end());
    // Reversed so that popping from the back yields statements in source order; children are
    // pushed in reverse for the same reason, which gives a pre-order walk.
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty()) {
        const Stmt* stmt = stack.back();
        stack.pop_back();
        out.push_back(stmt);
        // Definitions themselves are listed, but their bodies are not entered.
        if (stmt->as<FunctionDef>() || stmt->as<ClassDef>()) continue;
        auto children = compound_children(*stmt);
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return out;
}

// Returns only nested statement bodies, including else and finally blocks; simple statements
// return an empty vector.
std::vector<const Stmt*> compound_children(const Stmt& statement) {
    std::vector<const Stmt*> out;
    switch (statement.kind) {
        case StmtKind::FunctionDef:
        case StmtKind::AsyncFunctionDef: append(&out, statement.as<FunctionDef>()->body); break;
        case StmtKind::ClassDef: append(&out, statement.as<ClassDef>()->body); break;
        case StmtKind::For:
        case StmtKind::AsyncFor:
            append(&out, statement.as<For>()->body);
            append(&out, statement.as<For>()->orelse);
            break;
        case StmtKind::While:
            append(&out, statement.as<While>()->body);
            append(&out, statement.as<While>()->orelse);
            break;
        case StmtKind::If:
            append(&out, statement.as<If>()->body);
            append(&out, statement.as<If>()->orelse);
            break;
        case StmtKind::With:
        case StmtKind::AsyncWith: append(&out, statement.as<With>()->body); break;
        case StmtKind::Match:
            for (const MatchCase* c : statement.as<Match>()->cases) append(&out, c->body);
            break;
        case StmtKind::Try:
        case StmtKind::TryStar: {
            auto* t = statement.as<Try>();
            return try_children(t->body, t->handlers, t->orelse, t->finalbody);
        }
        default: break;
    }
    return out;
}

// Accepts both "@velmora.mark.slow" and "@velmora.mark.slow(...)" and returns "slow". The view
// points into the tree, so it must not outlive the parsed file.
std::optional<std::string_view> extract_mark_name(const Expr& decorator) {
    const Expr* e = &decorator;
    if (auto* call = e->as<Call>()) e = call->func;
    auto* attr = e->as<Attribute>();
    if (!attr || attr->attr == "parametrize") return std::nullopt;
    if (!is_mark_attribute(attr->value)) return std::nullopt;
    return attr->attr;
}

bool is_parametrize_decorator(const Expr& decorator) {
    auto* call = decorator.as<Call>();
    if (!call) return false;
    auto* attr = call->func->as<Attribute>();
    if (!attr || attr->attr != "parametrize") return false;
    // Both "velmora.parametrize(...)" and "velmora.mark.parametrize(...)" count, but only in call
    // form; a bare attribute is rejected because it is not a Call.
    return is_namespace_name(attr->value) || is_mark_attribute(attr->value);
}

// Multiplies the lengths of the second positional argument of each parametrize decorator when that
// argument is a literal list or tuple; decorators of 3 and 4 values give 12. A decorator with
// fewer than two positional arguments or non-literal values leaves the count unchanged. A
// non-function statement counts as 1.
uint64_t count_parametrize_cases(const Stmt& statement) {
    auto* f = statement.as<FunctionDef>();
    if (!f) return 1;
    uint64_t cases = 1;
    for (const Expr* d : f->decorator_list) {
        if (!is_parametrize_decorator(*d)) continue;
        auto* call = d->as<Call>();
        if (call->args.size() < 2) continue;
        auto* values = call->args[1]->as<Sequence>();
        if (!values) continue;
        // An empty value list still counts as one case, so it never zeroes the product.
        uint64_t n = values->elts.empty() ? 1 : values->elts.size();
        cases = saturating_multiply(cases, n);
    }
    return cases;
}

// Only top-level functions count; class methods are never considered. A redefined name appears
// once because the list is sorted and deduplicated.
std::vector<std::string> extract_helpers(const Span<Stmt*>& module_body) {
    std::vector<std::string> names;
    for (const Stmt* s : module_body) {
        if (!is_function(*s)) continue;
        std::string_view name = s->as<FunctionDef>()->name;
        if (starts_with(name, "_") || starts_with(name, "test_")) continue;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::string> extract_decorator_marks(const Span<Stmt*>& module_body) {
    std::vector<std::string> marks;
    auto collect = [&](const FunctionDef& f) {
        // Only functions whose names start with "test_" contribute marks; decorators on the class
        // itself are not read.
        if (!starts_with(f.name, "test_")) return;
        for (const Expr* d : f.decorator_list) {
            if (auto name = extract_mark_name(*d)) marks.emplace_back(*name);
        }
    };
    for (const Stmt* s : module_body) {
        if (is_function(*s)) {
            collect(*s->as<FunctionDef>());
        } else if (auto* c = s->as<ClassDef>(); c && starts_with(c->name, "Test")) {
            for (const Stmt* member : c->body) {
                if (is_function(*member)) collect(*member->as<FunctionDef>());
            }
        }
    }
    std::sort(marks.begin(), marks.end());
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
    return marks;
}

}  // namespace velmora::discovery::python_ast
