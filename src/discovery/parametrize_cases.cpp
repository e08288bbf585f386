#include "discovery/parametrize_cases.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "discovery/fixture_scan.h"
#include "discovery/python_ast/string_values.h"
#include "discovery/python_ast/unicode_xid.h"
#include "types/utf8.h"

namespace velmora::discovery {

namespace ast = python_ast;

namespace {

// Beyond this many cases a function is left unexpanded rather than listed case by case.
constexpr std::size_t kMaxCases = 100'000;

// A string value longer than this many characters is named like a value without an id.
constexpr std::size_t kMaxTextId = 100;

// CPython refuses to turn an int of more digits into text (sys.int_info.default_max_str_digits).
constexpr std::size_t kMaxIntDigits = 4300;

template <class T>
bool contains(const std::vector<T>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

const ast::Name* as_name(const ast::Expr* expr) { return expr ? expr->as<ast::Name>() : nullptr; }

bool is_name_in(const ast::Expr* expr, const std::vector<std::string_view>& names) {
    const ast::Name* name = as_name(expr);
    return name && contains(names, name->id);
}

// `velmora.mark` or `mark` imported from the package.
bool is_mark_object(const ast::Expr* expr, const VelmoraNames& names) {
    if (is_name_in(expr, names.marks)) return true;
    const auto* attribute = expr ? expr->as<ast::Attribute>() : nullptr;
    return attribute && attribute->attr == "mark" && is_name_in(attribute->value, names.packages);
}

// What a decorator or case calls: the package's parametrize or param, something else named like
// them that only the import can resolve, or anything else.
enum class Callee { Parametrize, Param, UnknownParametrize, Other };

Callee callee_kind(const ast::Expr* func, const VelmoraNames& names) {
    if (is_name_in(func, names.parametrize)) return Callee::Parametrize;
    if (is_name_in(func, names.param)) return Callee::Param;
    if (const auto* attribute = func ? func->as<ast::Attribute>() : nullptr) {
        if (attribute->attr == "parametrize") {
            bool known = is_name_in(attribute->value, names.packages) || is_mark_object(attribute->value, names);
            return known ? Callee::Parametrize : Callee::UnknownParametrize;
        }
        if (attribute->attr == "param" && is_name_in(attribute->value, names.packages)) return Callee::Param;
        return Callee::Other;
    }
    const ast::Name* name = as_name(func);
    return name && name->id == "parametrize" ? Callee::UnknownParametrize : Callee::Other;
}

// ---------------------------------------------------------------------------------------------
// The id of one value

// Code points Python's str.isprintable() rejects that ids meet in practice: controls, line and
// paragraph separators, format characters, spaces other than " ", private use.
bool known_unprintable(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
        (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF ||
        (c >= 0xE000 && c <= 0xF8FF);
}

}  // namespace

std::optional<std::string> escape_id(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = utf8::next_unit(text, i);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c == '\n' || c == '\t' || c == '\r') {
            out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
        } else if (known_unprintable(c)) {
            out += c < 0x100 ? fmt::format("\\x{:02x}", static_cast<unsigned>(c))
                             : fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else if (python_ast::is_xid_continue(c)) {  // letters, digits, marks: printable
            out.append(text.substr(start, i - start));
        } else {
            return std::nullopt;  // printable or not: only Python's tables tell
        }
    }
    return out;
}

namespace {

// A value whose id is the argument name and the case index: its type is known, and is none of
// None, bool, int, float and str.
struct NamedByIndex {};
using IdPart = std::variant<std::string, NamedByIndex>;

std::optional<std::string> float_literal_str(std::string_view literal, bool negative) {
    std::string digits;
    for (char c : literal) {
        if (c != '_') digits += c;
    }
    double value = 0.0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
    return python_float_str(negative ? -value : value);
}

std::optional<std::string> int_literal_str(std::string_view literal, bool negative) {
    std::optional<std::string> text = python_int_str(literal);
    if (!text || !negative || *text == "0") return text;
    return "-" + *text;
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) utf8::next_unit(text, i);
    return count;
}

std::optional<IdPart> constant_id(const ast::Constant& constant, bool negative) {
    switch (constant.value_kind) {
        case ast::ConstantKind::Int: return int_literal_str(constant.text, negative);
        case ast::ConstantKind::Float: return float_literal_str(constant.text, negative);
        case ast::ConstantKind::None:
        case ast::ConstantKind::True:
        case ast::ConstantKind::False:
        case ast::ConstantKind::Str:
        case ast::ConstantKind::Bytes:
        case ast::ConstantKind::Complex:
        case ast::ConstantKind::Ellipsis:
            if (negative) return std::nullopt;  // -True is an int, -None an error: not worth reading
            break;
    }
    switch (constant.value_kind) {
        case ast::ConstantKind::None: return IdPart{"None"};
        case ast::ConstantKind::True: return IdPart{"True"};
        case ast::ConstantKind::False: return IdPart{"False"};
        case ast::ConstantKind::Str: {
            auto value = ast::string_value(constant);
            if (!value || !utf8::is_valid(*value)) return std::nullopt;  // \N{...} or a lone surrogate
            if (code_points(*value) > kMaxTextId) return IdPart{NamedByIndex{}};
            auto escaped = escape_id(*value);
            if (!escaped) return std::nullopt;
            return IdPart{std::move(*escaped)};
        }
        default: return IdPart{NamedByIndex{}};
    }
}

// The id part of a case value, or nothing when only evaluating it would tell.
std::optional<IdPart> value_id(const ast::Expr& value) {
    if (const auto* constant = value.as<ast::Constant>()) return constant_id(*constant, false);
    if (const auto* unary = value.as<ast::UnaryOp>()) {
        const auto* operand = unary->operand->as<ast::Constant>();
        bool number = operand &&
            (operand->value_kind == ast::ConstantKind::Int || operand->value_kind == ast::ConstantKind::Float);
        if (!number || (unary->op != ast::UnaryOperator::USub && unary->op != ast::UnaryOperator::UAdd)) {
            return std::nullopt;
        }
        return constant_id(*operand, unary->op == ast::UnaryOperator::USub);
    }
    switch (value.kind) {
        case ast::ExprKind::List:
        case ast::ExprKind::Tuple:
        case ast::ExprKind::Set:
        case ast::ExprKind::Dict:
        case ast::ExprKind::ListComp:
        case ast::ExprKind::SetComp:
        case ast::ExprKind::DictComp:
        case ast::ExprKind::GeneratorExp: return IdPart{NamedByIndex{}};
        case ast::ExprKind::Lambda: return IdPart{std::string("<lambda>")};  // a function's __name__
        default: return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// One parametrize call

struct AxisCase {
    std::string id;
    std::vector<std::string> marks;
};

struct Axis {
    std::vector<std::string> names;
    std::vector<AxisCase> cases;
};

using Axes = std::vector<Axis>;

// The argument names of an axis, and whether they were given as a sequence.
struct ArgumentNames {
    std::vector<std::string> names;
    bool as_sequence = false;
};

// The elements of a list or tuple display without `*unpacking`; nothing for anything else.
std::optional<std::vector<const ast::Expr*>> literal_elements(const ast::Expr* expr) {
    const auto* sequence = expr ? expr->as<ast::Sequence>() : nullptr;
    if (!sequence) return std::nullopt;
    std::vector<const ast::Expr*> out;
    for (const ast::Expr* element : sequence->elts) {
        if (element->kind == ast::ExprKind::Starred) return std::nullopt;
        out.push_back(element);
    }
    return out;
}

std::optional<std::string> literal_str(const ast::Expr* expr) {
    const auto* constant = expr ? expr->as<ast::Constant>() : nullptr;
    if (!constant || constant->value_kind != ast::ConstantKind::Str) return std::nullopt;
    auto value = ast::string_value(*constant);
    if (!value || !utf8::is_valid(*value)) return std::nullopt;
    return value;
}

bool is_none(const ast::Expr* expr) {
    const auto* constant = expr ? expr->as<ast::Constant>() : nullptr;
    return constant && constant->value_kind == ast::ConstantKind::None;
}

bool is_identifier(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// "x, y" or ["x", "y"]: plain identifiers, at least one, none twice (anything else fails the import,
// or needs Unicode rules not worth reproducing).
std::optional<ArgumentNames> argument_names(const ast::Expr* expr) {
    std::vector<std::string> names;
    bool as_sequence = false;
    if (auto text = literal_str(expr)) {
        std::string_view rest = *text;
        while (true) {
            std::size_t comma = rest.find(',');
            std::string_view part = trim_ascii(rest.substr(0, comma));
            if (!part.empty()) names.emplace_back(part);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    } else if (auto elements = literal_elements(expr)) {
        as_sequence = true;
        for (const ast::Expr* element : *elements) {
            auto name = literal_str(element);
            if (!name) return std::nullopt;
            names.emplace_back(trim_ascii(*name));
        }
    } else {
        return std::nullopt;
    }
    if (names.empty()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!is_identifier(names[i]) || std::find(names.begin(), names.begin() + i, names[i]) != names.begin() + i) {
            return std::nullopt;
        }
    }
    return ArgumentNames{std::move(names), as_sequence};
}

// Mark names in `marks=`: one mark or a list or tuple of them; what is not recognisable is left out.
std::vector<std::string> mark_names(const ast::Expr* expr, const VelmoraNames& names) {
    std::vector<const ast::Expr*> items;
    if (auto elements = literal_elements(expr)) {
        items = std::move(*elements);
    } else {
        items.push_back(expr);
    }
    std::vector<std::string> out;
    for (const ast::Expr* item : items) {
        if (const auto* call = item->as<ast::Call>()) item = call->func;
        const auto* attribute = item->as<ast::Attribute>();
        if (attribute && attribute->attr != "parametrize" && is_mark_object(attribute->value, names)) {
            out.emplace_back(attribute->attr);
        }
    }
    return out;
}

// One raw case: its values, and the id and marks `param(...)` gives it.
struct RawCase {
    std::vector<const ast::Expr*> values;
    std::optional<std::string> given_id;
    std::vector<std::string> marks;
};

// `tuple_cases`: the argument names were given as a sequence, so every case is a sequence of values,
// even for one name.
std::optional<RawCase> raw_case(const ast::Expr* raw, std::size_t name_count, bool tuple_cases,
                                const VelmoraNames& names) {
    RawCase out;
    const auto* call = raw->as<ast::Call>();
    if (call && callee_kind(call->func, names) == Callee::Param) {
        for (const ast::Expr* value : call->args) {
            if (value->kind == ast::ExprKind::Starred) return std::nullopt;
            out.values.push_back(value);
        }
        for (const ast::Keyword* keyword : call->keywords) {
            if (keyword->arg == "id") {
                if (is_none(keyword->value)) continue;
                out.given_id = literal_str(keyword->value);
                if (!out.given_id) return std::nullopt;
            } else if (keyword->arg == "marks") {
                out.marks = mark_names(keyword->value, names);
            } else {
                return std::nullopt;
            }
        }
    } else if (name_count == 1 && !tuple_cases) {
        out.values.push_back(raw);
    } else {
        auto elements = literal_elements(raw);
        if (!elements) return std::nullopt;
        out.values = std::move(*elements);
    }
    if (out.values.size() != name_count) return std::nullopt;
    return out;
}

// Equal ids get a number: "a", "a" become "a0", "a1" (after a digit "1_0", "1_1"), the lowest
// number that does not make another case's id.
template <class Case>
void number_duplicates(std::vector<Case>& cases) {
    std::map<std::string, std::size_t> total;
    for (const Case& c : cases) ++total[c.id];
    std::set<std::string> taken;
    for (const Case& c : cases) taken.insert(c.id);
    std::map<std::string, std::size_t> next_number;
    for (Case& c : cases) {
        if (total[c.id] < 2) continue;
        const std::string separator = !c.id.empty() && c.id.back() >= '0' && c.id.back() <= '9' ? "_" : "";
        std::size_t number = next_number[c.id];
        while (taken.contains(c.id + separator + std::to_string(number))) ++number;
        next_number[c.id] = number + 1;
        c.id += separator + std::to_string(number);
        taken.insert(c.id);
    }
}

// The cases of one axis: argument names, raw cases, and the optional literal ids.
std::optional<Axis> axis_of(ArgumentNames argnames, const std::vector<const ast::Expr*>& raws,
                            const std::optional<std::vector<const ast::Expr*>>& ids, const VelmoraNames& names) {
    if (ids && ids->size() != raws.size()) return std::nullopt;
    Axis axis{std::move(argnames.names), {}};
    for (std::size_t index = 0; index < raws.size(); ++index) {
        auto raw = raw_case(raws[index], axis.names.size(), argnames.as_sequence, names);
        if (!raw) return std::nullopt;
        std::optional<std::string> id = raw->given_id;
        if (!id && ids && !is_none((*ids)[index])) {
            id = literal_str((*ids)[index]);
            if (!id) return std::nullopt;
        }
        if (id) {
            id = escape_id(*id);
            if (!id) return std::nullopt;
        }
        if (!id) {
            std::string joined;
            for (std::size_t v = 0; v < raw->values.size(); ++v) {
                auto part = value_id(*raw->values[v]);
                if (!part) return std::nullopt;
                if (v > 0) joined += '-';
                if (const auto* text = std::get_if<std::string>(&*part)) {
                    joined += *text;
                } else {
                    joined += fmt::format("{}{}", axis.names[v], index);
                }
            }
            id = std::move(joined);
        }
        axis.cases.push_back({std::move(*id), std::move(raw->marks)});
    }
    number_duplicates(axis.cases);
    return axis;
}

// The axes one parametrize call adds, in order: `parametrize(argnames, argvalues, ids=...)` gives
// one, `parametrize(x=[...], y=[...])` one per keyword. Nothing when the call would fail or is not
// literal enough.
std::optional<Axes> axes_of_call(const ast::Call& call, const VelmoraNames& names) {
    if (call.args.size() > 2) return std::nullopt;
    const ast::Expr* argnames = call.args.size() > 0 ? call.args[0] : nullptr;
    const ast::Expr* argvalues = call.args.size() > 1 ? call.args[1] : nullptr;
    const ast::Expr* ids = nullptr;
    std::vector<const ast::Keyword*> keyword_axes;
    for (const ast::Keyword* keyword : call.keywords) {
        if (keyword->arg.empty()) return std::nullopt;  // **mapping
        if (keyword->arg == "argnames") {
            if (argnames) return std::nullopt;
            argnames = keyword->value;
        } else if (keyword->arg == "argvalues") {
            if (argvalues) return std::nullopt;
            argvalues = keyword->value;
        } else if (keyword->arg == "ids") {
            ids = keyword->value;
        } else {
            keyword_axes.push_back(keyword);
        }
    }
    if (argnames && is_none(argnames)) argnames = nullptr;
    if (argvalues && is_none(argvalues)) argvalues = nullptr;
    if (ids && is_none(ids)) ids = nullptr;

    Axes axes;
    if (!keyword_axes.empty()) {
        if (argnames || argvalues || ids) return std::nullopt;
        for (const ast::Keyword* keyword : keyword_axes) {
            auto values = literal_elements(keyword->value);
            if (!values) return std::nullopt;
            auto axis = axis_of({{std::string(keyword->arg)}, false}, *values, std::nullopt, names);
            if (!axis) return std::nullopt;
            axes.push_back(std::move(*axis));
        }
        return axes;
    }
    if (!argnames || !argvalues) return std::nullopt;
    auto parsed_names = argument_names(argnames);
    auto raws = literal_elements(argvalues);
    if (!parsed_names || !raws) return std::nullopt;
    std::optional<std::vector<const ast::Expr*>> id_list;
    if (ids) {
        id_list = literal_elements(ids);
        if (!id_list) return std::nullopt;  // a function, or anything only the import can read
    }
    auto axis = axis_of(std::move(*parsed_names), *raws, id_list, names);
    if (!axis) return std::nullopt;
    axes.push_back(std::move(*axis));
    return axes;
}

// ---------------------------------------------------------------------------------------------
// The whole function

// The parameters a test asks for: positional and keyword parameters without a default, the
// first one of a method left out.
std::vector<std::string_view> requested_parameters(const ast::Arguments* args, bool is_method) {
    std::vector<std::string_view> out;
    if (!args) return out;
    std::vector<const ast::Arg*> positional(args->posonlyargs.begin(), args->posonlyargs.end());
    positional.insert(positional.end(), args->args.begin(), args->args.end());
    std::size_t without_default = positional.size() - std::min(positional.size(), args->defaults.size());
    for (std::size_t i = 0; i < without_default; ++i) out.push_back(positional[i]->arg);
    for (std::size_t i = 0; i < args->kwonlyargs.size(); ++i) {
        bool has_default = i < args->kw_defaults.size() && args->kw_defaults[i] != nullptr;
        if (!has_default) out.push_back(args->kwonlyargs[i]->arg);
    }
    if (is_method && !positional.empty() && !out.empty() && out.front() == positional.front()->arg) {
        out.erase(out.begin());
    }
    return out;
}

// Every argument an axis names is a parameter of the test, and no two axes name the same one;
// otherwise collecting the module fails.
bool names_fit_signature(const Axes& axes, const ast::FunctionDef& function, bool is_method) {
    std::vector<std::string_view> requested = requested_parameters(function.args, is_method);
    std::vector<std::string_view> bound;
    for (const Axis& axis : axes) {
        for (const std::string& name : axis.names) {
            if (!contains(requested, name) || contains(bound, name)) return false;
            bound.push_back(name);
        }
    }
    return true;
}

// Every combination, the first axis changing slowest; ids joined by "-".
std::vector<ParamCase> combine(const Axes& axes) {
    std::vector<ParamCase> out;
    std::vector<std::size_t> at(axes.size(), 0);
    while (true) {
        ParamCase combined;
        for (std::size_t a = 0; a < axes.size(); ++a) {
            const AxisCase& c = axes[a].cases[at[a]];
            if (a > 0) combined.id += '-';
            combined.id += c.id;
            combined.marks.insert(combined.marks.end(), c.marks.begin(), c.marks.end());
        }
        out.push_back(std::move(combined));
        std::size_t a = axes.size();
        while (a > 0) {
            --a;
            if (++at[a] < axes[a].cases.size()) break;
            at[a] = 0;
            if (a == 0) return out;
        }
    }
}

// The axes of the fixtures with params a test uses, directly or through other fixtures of its
// module, depth first in the order they are requested (module autouse fixtures after the test's
// own parameters). Nothing when one of them cannot be read here. Fixtures from elsewhere (a
// conftest, a plugin) are taken to have no params.
class FixtureAxes {
public:
    FixtureAxes(const std::vector<FixtureParams>& fixtures, const VelmoraNames& names, std::vector<std::string> bound)
        : fixtures_(fixtures), names_(names), bound_(std::move(bound)) {}

    std::optional<Axes> of(const ast::FunctionDef& function, bool is_method) {
        for (std::string_view name : requested_parameters(function.args, is_method)) visit(name, {});
        for (const FixtureParams& fixture : fixtures_) {
            if (fixture.autouse) visit(fixture.name, {});
        }
        if (!readable_) return std::nullopt;
        return std::move(axes_);
    }

private:
    const FixtureParams* find(std::string_view name) const {
        const FixtureParams* found = nullptr;
        for (const FixtureParams& fixture : fixtures_) {
            if (fixture.name == name) found = &fixture;
        }
        return found;
    }

    void visit(std::string_view name, std::string_view requester) {
        if (!readable_ || name == "request" || name == requester || contains(bound_, name)) return;
        const FixtureParams* fixture = find(name);
        if (!fixture || std::find(seen_.begin(), seen_.end(), fixture) != seen_.end()) return;
        seen_.push_back(fixture);
        if (!fixture->readable) {
            readable_ = false;
            return;
        }
        if (fixture->params && !is_none(fixture->params)) add_axis(*fixture);
        for (const std::string& argument : fixture->argnames) visit(argument, fixture->name);
    }

    void add_axis(const FixtureParams& fixture) {
        auto raws = literal_elements(fixture.params);
        std::optional<std::vector<const ast::Expr*>> ids;
        if (fixture.ids && !is_none(fixture.ids)) {
            ids = literal_elements(fixture.ids);
            if (!ids) raws.reset();  // ids from a function: only the import can tell
        }
        std::optional<Axis> axis = raws ? axis_of({{fixture.name}, false}, *raws, ids, names_) : std::nullopt;
        if (!axis) {
            readable_ = false;
            return;
        }
        axes_.push_back(std::move(*axis));
    }

    const std::vector<FixtureParams>& fixtures_;
    const VelmoraNames& names_;
    std::vector<std::string> bound_;
    std::vector<const FixtureParams*> seen_;
    Axes axes_;
    bool readable_ = true;
};

}  // namespace

ParametrizeCases parametrize_cases(const ast::FunctionDef& function, bool is_method, const VelmoraNames& names,
                                   const std::vector<FixtureParams>& fixtures) {
    Axes axes;
    // Decorators apply from the bottom up: the bottom parametrize gives the first axis.
    for (auto it = function.decorator_list.end(); it != function.decorator_list.begin();) {
        const ast::Expr* decorator = *--it;
        const auto* call = decorator->as<ast::Call>();
        Callee kind = callee_kind(call ? call->func : decorator, names);
        if (kind == Callee::UnknownParametrize) return NotExpanded{};
        if (kind != Callee::Parametrize) continue;
        if (!call) return NotExpanded{};  // an uncalled parametrize fails the import
        auto more = axes_of_call(*call, names);
        if (!more) return NotExpanded{};
        for (Axis& axis : *more) axes.push_back(std::move(axis));
    }
    if (!axes.empty() && !names_fit_signature(axes, function, is_method)) return NotExpanded{};
    // Fixtures with params come first, as collection orders their ids.
    std::vector<std::string> bound;
    for (const Axis& axis : axes) bound.insert(bound.end(), axis.names.begin(), axis.names.end());
    auto fixture_axes = FixtureAxes(fixtures, names, std::move(bound)).of(function, is_method);
    if (!fixture_axes) return NotExpanded{};
    axes.insert(axes.begin(), std::make_move_iterator(fixture_axes->begin()),
                std::make_move_iterator(fixture_axes->end()));
    if (axes.empty()) return SingleItem{};
    std::size_t total = 1;
    for (const Axis& axis : axes) {
        if (axis.cases.empty()) return SingleItem{};  // an empty parameter set: one item, skipped
        if (axis.cases.size() > kMaxCases / total) return NotExpanded{};
        total *= axis.cases.size();
    }
    ExpandedCases expanded{combine(axes)};
    number_duplicates(expanded.cases);
    return expanded;
}

std::string python_float_str(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest digits that read back as `value`, as "d.ddde±XX".
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exponent_text = text.substr(e + 1);
    if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    const std::string sign = std::signbit(value) ? "-" : "";
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    if (point > 16 || point < -3) {
        std::string mantissa = digits.substr(0, 1);
        if (count > 1) mantissa += "." + digits.substr(1);
        return fmt::format("{}{}e{}{:02d}", sign, mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
    }
    if (point <= 0) return fmt::format("{}0.{}{}", sign, std::string(static_cast<std::size_t>(-point), '0'), digits);
    if (point < count) return fmt::format("{}{}.{}", sign, digits.substr(0, point), digits.substr(point));
    return fmt::format("{}{}{}.0", sign, digits, std::string(static_cast<std::size_t>(point - count), '0'));
}

std::optional<std::string> python_int_str(std::string_view literal) {
    std::string digits;
    for (char c : literal) {
        if (c != '_') digits += c;
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0') {
        char prefix = static_cast<char>(digits[1] | 0x20);
        base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 10;
        if (base != 10) digits.erase(0, 2);
    }
    if (digits.empty()) return std::nullopt;
    if (base == 10) {
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        std::size_t first = digits.find_first_not_of('0');
        if (first == std::string::npos) return "0";
        if (first != 0) return std::nullopt;  // "007" is not a Python literal
        if (digits.size() > kMaxIntDigits) return std::nullopt;
        return digits;
    }
    unsigned __int128 value = 0;
    constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
    for (char c : digits) {
        int digit = c >= '0' && c <= '9'             ? c - '0'
            : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                     : 99;
        if (digit >= base) return std::nullopt;
        if (value > (kMax - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) return std::nullopt;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    std::string out;
    do {
        out += static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace velmora::discovery
