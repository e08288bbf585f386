#include "discovery/fixture_scan.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "discovery/python_ast/string_values.h"
#include "discovery/source_model.h"
#include "discovery/velmora_names.h"
#include "types/utf8.h"

namespace velmora::discovery {

namespace ast = python_ast;

namespace {

// ---------------------------------------------------------------------------------------------
// Docstrings

// str.isspace(): the Unicode white space, and the four separators U+001C to U+001F.
bool is_python_space(std::uint32_t c) {
    return utf8::is_white_space(static_cast<char32_t>(c)) || (c >= 0x1C && c <= 0x1F);
}

// Where str.splitlines() breaks a line.
bool is_line_break(std::uint32_t c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
        c == 0x2029;
}

// The function's docstring: empty when it has none, nothing when it cannot be read here (a
// \N{...} escape, a lone surrogate).
std::optional<std::string> docstring_of(const ast::FunctionDef& function) {
    const auto* statement = function.body.empty() ? nullptr : function.body[0]->as<ast::ExprStmt>();
    const auto* constant = statement ? statement->value->as<ast::Constant>() : nullptr;
    if (!constant || constant->value_kind != ast::ConstantKind::Str) return std::string();
    auto value = ast::string_value(*constant);
    if (!value || !utf8::is_valid(*value)) return std::nullopt;
    return value;
}

// ---------------------------------------------------------------------------------------------
// The fixture decorator

// What a decorator makes of the function below it.
struct FixtureOptions {
    std::optional<bool> shared = false;
    std::optional<bool> autouse = false;
    std::optional<std::string> name;  // the function's own name when absent
    const ast::Expr* params = nullptr;  // `params=`, when given
    const ast::Expr* ids = nullptr;  // `ids=`, when given
};

enum class DecoratorKind { NotFixture, Fixture, Unreadable };

struct DecoratorReading {
    DecoratorKind kind = DecoratorKind::NotFixture;
    FixtureOptions options;
};

bool is_name_in(const ast::Expr* expr, const std::vector<std::string_view>& names) {
    const auto* name = expr ? expr->as<ast::Name>() : nullptr;
    return name && std::find(names.begin(), names.end(), name->id) != names.end();
}

bool is_fixture_callee(const ast::Expr* expr, const VelmoraNames& names) {
    if (is_name_in(expr, names.fixture)) return true;
    const auto* attribute = expr ? expr->as<ast::Attribute>() : nullptr;
    return attribute && attribute->attr == "fixture" && is_name_in(attribute->value, names.packages);
}

// bool() of a literal; nothing for anything else.
std::optional<bool> literal_truth(const ast::Expr* expr) {
    const auto* constant = expr ? expr->as<ast::Constant>() : nullptr;
    if (!constant) return std::nullopt;
    switch (constant->value_kind) {
        case ast::ConstantKind::None:
        case ast::ConstantKind::False: return false;
        case ast::ConstantKind::True: return true;
        case ast::ConstantKind::Int: {
            std::string_view digits = constant->text;
            if (digits.size() > 2 && digits[0] == '0' && digits[1] != '_' && (digits[1] < '0' || digits[1] > '9')) {
                digits.remove_prefix(2);  // 0x, 0o, 0b
            }
            return digits.find_first_not_of("0_") != std::string_view::npos;
        }
        case ast::ConstantKind::Float: {
            std::string text;
            for (char c : constant->text) {
                if (c != '_') text += c;
            }
            double value = 0.0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
            return value != 0.0;
        }
        case ast::ConstantKind::Str: {
            auto value = ast::string_value(*constant);
            if (!value) return std::nullopt;
            return !value->empty();
        }
        default: return std::nullopt;
    }
}

// A name `fixture(name=...)` accepts: a Python identifier. Names with non-ASCII letters are taken
// as given.
bool is_identifier(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            (static_cast<unsigned char>(c) & 0x80) != 0;
    });
}

DecoratorReading read_decorator(const ast::Expr& decorator, const VelmoraNames& names) {
    const auto* call = decorator.as<ast::Call>();
    if (!is_fixture_callee(call ? call->func : &decorator, names)) return {};
    DecoratorReading reading{DecoratorKind::Fixture, {}};
    if (!call) return reading;
    // `fixture(func)` and unknown keywords are mistakes the import reports.
    if (!call->args.empty()) return {DecoratorKind::Unreadable, {}};
    std::optional<bool> session_scope = false;
    for (const ast::Keyword* keyword : call->keywords) {
        if (keyword->arg == "shared") {
            reading.options.shared = literal_truth(keyword->value);
        } else if (keyword->arg == "scope") {
            // "session" is the shared scope; None and the other scopes are not shared.
            const auto* constant = keyword->value->as<ast::Constant>();
            if (constant && constant->value_kind == ast::ConstantKind::None) continue;
            auto scope = constant && constant->value_kind == ast::ConstantKind::Str ? ast::string_value(*constant)
                                                                                    : std::nullopt;
            session_scope = scope ? std::optional<bool>(*scope == "session") : std::nullopt;
        } else if (keyword->arg == "params") {
            reading.options.params = keyword->value;
        } else if (keyword->arg == "ids") {
            reading.options.ids = keyword->value;
        } else if (keyword->arg == "autouse") {
            reading.options.autouse = literal_truth(keyword->value);
        } else if (keyword->arg == "name") {
            const auto* constant = keyword->value->as<ast::Constant>();
            if (constant && constant->value_kind == ast::ConstantKind::None) continue;
            auto name = constant && constant->value_kind == ast::ConstantKind::Str ? ast::string_value(*constant)
                                                                                   : std::nullopt;
            if (!name || !utf8::is_valid(*name) || !is_identifier(*name)) return {DecoratorKind::Unreadable, {}};
            reading.options.name = std::move(*name);
        } else {
            return {DecoratorKind::Unreadable, {}};
        }
    }
    if (!session_scope) {
        reading.options.shared = std::nullopt;
    } else if (*session_scope) {
        reading.options.shared = true;
    }
    return reading;
}

// Decorators applied over a fixture that hide its mark from the registry.
bool hides_fixture(const ast::Expr& decorator) {
    const auto* name = decorator.as<ast::Name>();
    return name && (name->id == "staticmethod" || name->id == "classmethod" || name->id == "property");
}

// The options of a function definition that is a fixture; nothing for any other function.
std::optional<FixtureOptions> fixture_options(const ast::FunctionDef& function, const VelmoraNames& names) {
    std::optional<FixtureOptions> found;
    // Decorators apply from the bottom up; a fixture decorator must be followed by nothing that hides it.
    for (auto it = function.decorator_list.end(); it != function.decorator_list.begin();) {
        const ast::Expr& decorator = **--it;
        DecoratorReading reading = read_decorator(decorator, names);
        if (reading.kind == DecoratorKind::Unreadable) return std::nullopt;
        if (reading.kind == DecoratorKind::Fixture) {
            if (found) return std::nullopt;  // a function is a fixture only once
            found = std::move(reading.options);
        } else if (found && hides_fixture(decorator)) {
            return std::nullopt;
        }
    }
    return found;
}

// ---------------------------------------------------------------------------------------------
// Names bound by a module or class body

// A namespace as the body leaves it: each name in the order it was first bound, with the
// statement that bound it last (a function or class definition, or nothing for any other value).
class Namespace {
public:
    explicit Namespace(const std::vector<const ast::Stmt*>& statements) {
        for (const ast::Stmt* stmt : statements) bind_all(*stmt);
    }

    struct Entry {
        std::string_view name;
        const ast::Stmt* definition = nullptr;
    };

    const std::vector<Entry>& entries() const { return entries_; }

private:
    void bind(std::string_view name, const ast::Stmt* definition) {
        auto [it, added] = position_.try_emplace(name, entries_.size());
        if (added) {
            entries_.push_back({name, definition});
        } else {
            entries_[it->second].definition = definition;
        }
    }

    // `del` is rare: the positions are simply counted again.
    void unbind(std::string_view name) {
        if (!position_.contains(name)) return;
        std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
        position_.clear();
        for (std::size_t i = 0; i < entries_.size(); ++i) position_.emplace(entries_[i].name, i);
    }

    void bind_target(const ast::Expr* target) {
        if (const auto* name = target->as<ast::Name>()) {
            bind(name->id, nullptr);
        } else if (const auto* sequence = target->as<ast::Sequence>()) {
            for (const ast::Expr* element : sequence->elts) bind_target(element);
        } else if (const auto* starred = target->as<ast::Starred>()) {
            bind_target(starred->value);
        }
    }

    void bind_all(const ast::Stmt& stmt) {
        if (const auto* function = stmt.as<ast::FunctionDef>()) {
            bind(function->name, &stmt);
        } else if (const auto* cls = stmt.as<ast::ClassDef>()) {
            bind(cls->name, &stmt);
        } else if (const auto* assign = stmt.as<ast::Assign>()) {
            for (const ast::Expr* target : assign->targets) bind_target(target);
        } else if (const auto* annotated = stmt.as<ast::AnnAssign>()) {
            if (annotated->value) bind_target(annotated->target);
        } else if (const auto* import = stmt.as<ast::Import>()) {
            for (const ast::Alias& alias : import->names) {
                bind(alias.asname.empty() ? alias.name.substr(0, alias.name.find('.')) : alias.asname, nullptr);
            }
        } else if (const auto* from = stmt.as<ast::ImportFrom>()) {
            for (const ast::Alias& alias : from->names) {
                if (alias.name != "*") bind(alias.asname.empty() ? alias.name : alias.asname, nullptr);
            }
        } else if (const auto* deleted = stmt.as<ast::Delete>()) {
            for (const ast::Expr* target : deleted->targets) {
                if (const auto* name = target->as<ast::Name>()) unbind(name->id);
            }
        }
    }

    std::vector<Entry> entries_;  // in order of first binding
    std::unordered_map<std::string_view, std::size_t> position_;  // name -> index in entries_
};

// ---------------------------------------------------------------------------------------------
// Test classes and their bases

bool is_test_name(std::string_view name) { return name.starts_with("test_"); }

class ClassGraph {
public:
    explicit ClassGraph(const std::vector<const ast::Stmt*>& statements) : statements_(statements) {}

    // The class's bases that are classes of this module, in order; `foreign` is set when some
    // base is something else.
    std::vector<const ast::ClassDef*> local_bases(const ast::ClassDef& cls, bool& foreign) const {
        std::vector<const ast::ClassDef*> out;
        for (const ast::Expr* base : cls.bases) {
            const auto* name = base->as<ast::Name>();
            if (name && name->id == "object") continue;
            const ast::ClassDef* local = name ? class_before(name->id, cls) : nullptr;
            if (local) {
                out.push_back(local);
            } else {
                foreign = true;
            }
        }
        return out;
    }

    // The C3 linearisation over the classes of this module (bases from elsewhere left out); the
    // depth-first order when there is none.
    std::vector<const ast::ClassDef*> mro(const ast::ClassDef& cls, int depth = 0) const {
        bool foreign = false;
        std::vector<const ast::ClassDef*> bases =
            depth < 64 ? local_bases(cls, foreign) : std::vector<const ast::ClassDef*>{};
        std::vector<std::vector<const ast::ClassDef*>> sequences;
        for (const ast::ClassDef* base : bases) sequences.push_back(mro(*base, depth + 1));
        sequences.push_back(bases);
        std::vector<const ast::ClassDef*> out{&cls};
        if (merge(sequences, out)) return out;
        out = {&cls};
        for (auto& sequence : sequences) {
            for (const ast::ClassDef* c : sequence) {
                if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
            }
        }
        return out;
    }

    // Whether collecting the module finds tests in this class: a `test_*` method of its own or of
    // a base, or a base from elsewhere that may hold some.
    bool has_tests(const ast::ClassDef& cls) const {
        for (const ast::ClassDef* klass : mro(cls)) {
            bool foreign = false;
            local_bases(*klass, foreign);
            if (foreign) return true;
            for (const ast::Stmt* member : ast::executed_statements(klass->body)) {
                const auto* method = member->as<ast::FunctionDef>();
                if (method && is_test_name(method->name)) return true;
            }
        }
        return false;
    }

private:
    // The class a base name refers to: the last class of that name defined before `user`.
    const ast::ClassDef* class_before(std::string_view name, const ast::ClassDef& user) const {
        const ast::ClassDef* found = nullptr;
        for (const ast::Stmt* stmt : statements_) {
            if (stmt == &user) break;
            if (const auto* cls = stmt->as<ast::ClassDef>(); cls && cls->name == name) found = cls;
        }
        return found;
    }

    static bool merge(std::vector<std::vector<const ast::ClassDef*>> sequences,
                      std::vector<const ast::ClassDef*>& out) {
        while (true) {
            std::erase_if(sequences, [](const auto& s) { return s.empty(); });
            if (sequences.empty()) return true;
            const ast::ClassDef* head = nullptr;
            for (const auto& candidate : sequences) {
                bool in_a_tail = std::any_of(sequences.begin(), sequences.end(), [&](const auto& s) {
                    return std::find(s.begin() + 1, s.end(), candidate.front()) != s.end();
                });
                if (!in_a_tail) {
                    head = candidate.front();
                    break;
                }
            }
            if (!head) return false;
            out.push_back(head);
            for (auto& s : sequences) {
                if (s.front() == head) s.erase(s.begin());
            }
        }
    }

    const std::vector<const ast::Stmt*>& statements_;
};

// ---------------------------------------------------------------------------------------------
// Lines

std::string_view lstrip_python(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        std::uint32_t unit = utf8::next_unit(text, next);
        if (!is_python_space(unit)) break;
        i = next;
    }
    return text.substr(i);
}

// The line the companion package gives a fixture: from the function's first line (its first
// decorator), the first of the next fifty lines that starts with "def" or "async def".
std::uint32_t def_line(const ast::FunctionDef& function, std::string_view source, const ast::LineIndex& lines) {
    std::uint32_t start = function.start;
    if (!function.decorator_list.empty()) start = std::min(start, function.decorator_list[0]->start);
    std::uint32_t first = ast::offset_to_line(lines, start);
    const std::uint32_t last = std::min<std::uint32_t>(first + 50, static_cast<std::uint32_t>(lines.size()));
    for (std::uint32_t number = first; number <= last; ++number) {
        std::size_t begin = lines[number - 1];
        std::size_t end = number < lines.size() ? lines[number] : source.size();
        std::string_view text = lstrip_python(source.substr(begin, end - begin));
        for (std::string_view prefix : {"def ", "async def ", "async\tdef ", "def\t"}) {
            if (text.starts_with(prefix)) return number;
        }
    }
    return first;
}

StaticFixture make_fixture(const ast::FunctionDef& function, FixtureOptions options, bool in_class,
                           std::string_view source, const ast::LineIndex& lines) {
    StaticFixture fixture;
    fixture.name = options.name ? std::move(*options.name) : std::string(function.name);
    if (auto doc = docstring_of(function)) fixture.description = docstring_summary(*doc);
    fixture.shared = options.shared;
    fixture.autouse = options.autouse;
    fixture.line = def_line(function, source, lines);
    fixture.is_async = function.kind == ast::StmtKind::AsyncFunctionDef;
    fixture.in_class = in_class;
    return fixture;
}

// The fixtures a namespace holds, in its order.
void add_fixtures(const Namespace& namespace_, bool in_class, const VelmoraNames& names, std::string_view source,
                  const ast::LineIndex& lines, std::vector<StaticFixture>& out) {
    for (const Namespace::Entry& entry : namespace_.entries()) {
        const auto* function = entry.definition ? entry.definition->as<ast::FunctionDef>() : nullptr;
        if (!function) continue;
        if (auto options = fixture_options(*function, names)) {
            out.push_back(make_fixture(*function, std::move(*options), in_class, source, lines));
        }
    }
}

// The parameters a fixture requests: positional-or-keyword and keyword-only ones without a default.
std::vector<std::string> requested_names(const ast::Arguments* args) {
    std::vector<std::string> out;
    if (!args) return out;
    std::size_t positional = args->posonlyargs.size() + args->args.size();
    std::size_t without_default = positional - std::min(positional, args->defaults.size());
    for (std::size_t i = args->posonlyargs.size(); i < without_default; ++i) {
        out.emplace_back(args->args[i - args->posonlyargs.size()]->arg);
    }
    for (std::size_t i = 0; i < args->kwonlyargs.size(); ++i) {
        bool has_default = i < args->kw_defaults.size() && args->kw_defaults[i] != nullptr;
        if (!has_default) out.emplace_back(args->kwonlyargs[i]->arg);
    }
    return out;
}

}  // namespace

bool is_fixture_definition(const ast::FunctionDef& function, const VelmoraNames& names) {
    return std::any_of(function.decorator_list.begin(), function.decorator_list.end(),
                       [&](const ast::Expr* d) { return read_decorator(*d, names).kind != DecoratorKind::NotFixture; });
}

std::vector<FixtureParams> module_fixture_params(const ast::Span<ast::Stmt*>& body, const VelmoraNames& names) {
    std::vector<FixtureParams> out;
    const Namespace module(ast::executed_statements(body));
    for (const Namespace::Entry& entry : module.entries()) {
        const auto* function = entry.definition ? entry.definition->as<ast::FunctionDef>() : nullptr;
        if (!function || !is_fixture_definition(*function, names)) continue;
        FixtureParams fixture;
        fixture.name = std::string(function->name);
        fixture.argnames = requested_names(function->args);
        if (auto options = fixture_options(*function, names)) {
            if (options->name) fixture.name = *options->name;
            fixture.params = options->params;
            fixture.ids = options->ids;
            fixture.autouse = options->autouse.value_or(false);
            fixture.readable = options->autouse.has_value();
        } else {
            fixture.readable = false;
        }
        out.push_back(std::move(fixture));
    }
    return out;
}

std::string docstring_summary(std::string_view doc) {
    // Tabs to the next multiple of eight columns, counted from the last "\n" or "\r".
    std::vector<std::uint32_t> units;
    std::size_t column = 0;
    for (std::size_t i = 0; i < doc.size();) {
        std::uint32_t unit = utf8::next_unit(doc, i);
        if (unit == '\t') {
            std::size_t spaces = 8 - column % 8;
            units.insert(units.end(), spaces, ' ');
            column += spaces;
            continue;
        }
        units.push_back(unit);
        column = (unit == '\n' || unit == '\r') ? 0 : column + 1;
    }
    auto first = std::find_if(units.begin(), units.end(), [](std::uint32_t u) { return !is_python_space(u); });
    auto line_end = std::find_if(first, units.end(), is_line_break);
    // Within one line only trailing white space can remain; it is kept unless the docstring ends there.
    auto last = line_end;
    if (std::find_if(line_end, units.end(), [](std::uint32_t u) { return !is_python_space(u); }) == units.end()) {
        while (last != first && is_python_space(*(last - 1))) --last;
    }
    std::string out;
    for (auto it = first; it != last; ++it) utf8::append_unit(out, *it);
    return out;
}

std::vector<StaticFixture> module_fixtures(const ast::ParsedFile& file) {
    const VelmoraNames names = velmora_names(file.body);
    const std::string_view source = file.source();
    const ast::LineIndex lines = ast::build_line_index(source);
    const std::vector<const ast::Stmt*> statements = ast::executed_statements(file.body);
    const Namespace module(statements);

    std::vector<StaticFixture> out;
    add_fixtures(module, false, names, source, lines, out);

    // Fixture methods serve the tests of their class and its subclasses: collection registers
    // those of every test class and its bases, each class once, bases first.
    ClassGraph graph(statements);
    std::vector<const ast::ClassDef*> registered;
    for (const Namespace::Entry& entry : module.entries()) {
        const auto* cls = entry.definition ? entry.definition->as<ast::ClassDef>() : nullptr;
        if (!cls || !cls->name.starts_with("Test") || !graph.has_tests(*cls)) continue;
        std::vector<const ast::ClassDef*> order = graph.mro(*cls);
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            if (std::find(registered.begin(), registered.end(), *it) != registered.end()) continue;
            registered.push_back(*it);
            add_fixtures(Namespace(ast::executed_statements((*it)->body)), true, names, source, lines, out);
        }
    }
    return out;
}

}  // namespace velmora::discovery
