/*
 * Counts the interactive examples in the docstrings of a parsed Python file, its top-level
 * functions, its top-level classes and their methods. parse_docstring_examples walks the text line
 * by line, opening an example at each ">>>" line, adding "..." lines to its source and other
 * non-blank lines to its expected output, and closing it at a blank line. scan_doctests reports
 * only docstrings holding at least one example.
 */
#include "discovery/doctest_scan.h"

#include "discovery/python_ast/ast.h"
#include "discovery/python_ast/string_values.h"
#include "discovery/source_model.h"

namespace velmora::discovery {

namespace ast = python_ast;

namespace {

// The docstring of a body: a first statement that is a str literal (not bytes, not an f-string).
std::optional<std::string> docstring(const ast::Span<ast::Stmt*>& body) {
    if (body.empty()) return std::nullopt;
    const auto* stmt = body[0]->as<ast::ExprStmt>();
    const auto* constant = stmt ? stmt->value->as<ast::Constant>() : nullptr;
    // A bytes, number or other non-str constant in first place is no docstring.
    if (!constant || constant->value_kind != ast::ConstantKind::Str) return std::nullopt;
    return ast::string_value(*constant);
}

std::uint64_t example_count(const std::optional<std::string>& text) {
    // A missing docstring counts as zero examples, which makes add skip it.
    return text ? parse_docstring_examples(*text).size() : 0;
}

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::vector<DoctestExample> parse_docstring_examples(std::string_view text) {
    std::vector<DoctestExample> examples;
    bool building = false;  // an example is open; it is `examples.back()`
    auto rest_after_prefix = [](std::string_view line) {
        // A bare ">>>" or "..." is shorter than four characters; the min keeps substr in range and
        // gives an empty source line.
        return std::string(line.substr(std::min<std::size_t>(4, line.size())));
    };
    std::uint64_t number = 0;
    for (std::size_t start = 0; start <= text.size(); ++number) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string_view trimmed = trim(line);
        // Prompts are matched after trimming, so indented examples count.
        if (trimmed.starts_with(">>> ") || trimmed == ">>>") {
            examples.push_back(DoctestExample{rest_after_prefix(trimmed) + "\n", "", number});
            building = true;
        } else if (trimmed.starts_with("... ") || trimmed == "...") {
            if (building) examples.back().source += rest_after_prefix(trimmed) + "\n";
        } else if (!trimmed.empty()) {
            // A non-blank line with no open example is prose and is ignored.
            if (building) examples.back().want += std::string(trimmed) + "\n";
        } else {
            // A blank line ends the expected output, so prose after it is not taken as output.
            building = false;
        }
    }
    return examples;
}

std::vector<DoctestLocation> scan_doctests(const std::filesystem::path& path) {
    auto parsed = ast::parse_file(path);
    // A file that does not parse yields no locations.
    if (!parsed) return {};
    ast::LineIndex lines = ast::build_line_index(parsed->source());
    // Names start from the file stem, so "pkg/util.py" gives "util".
    std::string module = path.stem().empty() ? path.string() : path.stem().string();
    std::vector<DoctestLocation> out;
    auto add = [&](std::string name, std::uint32_t line, const std::optional<std::string>& text) {
        if (std::uint64_t n = example_count(text)) out.push_back(DoctestLocation{std::move(name), line, n});
    };
    add(module, 1, docstring(parsed->body));
    // Only direct body statements are visited, so definitions nested inside other statements are
    // not scanned.
    for (const ast::Stmt* stmt : parsed->body) {
        if (const auto* fn = stmt->as<ast::FunctionDef>()) {
            add(module + "." + std::string(fn->name), ast::offset_to_line(lines, fn->start), docstring(fn->body));
        } else if (const auto* cls = stmt->as<ast::ClassDef>()) {
            std::string class_name = module + "." + std::string(cls->name);
            add(class_name, ast::offset_to_line(lines, cls->start), docstring(cls->body));
            for (const ast::Stmt* member : cls->body) {
                if (const auto* method = member->as<ast::FunctionDef>()) {
                    add(class_name + "." + std::string(method->name), ast::offset_to_line(lines, method->start),
                        docstring(method->body));
                }
            }
        }
    }
    return out;
}

}  // namespace velmora::discovery
