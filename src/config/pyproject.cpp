/*
 * Finds the project root by walking up from a start directory to the first directory holding one
 * of the marker files, and decodes the [tool.velmora] table of that root's pyproject.toml. Text is
 * bounded for nesting depth, parsed with toml++, then the "tool" and "tool.velmora" subtables are
 * looked up in turn. Each known key goes through a KeyReader with its own decoder, and only the
 * first failure is kept, prefixed with the key path and its source position. Keys the reader does
 * not ask for are never examined. The public readers wrap this: one warns on a malformed file,
 * another reads only addopts silently, and the rest split marker entries and command-line text
 * into words.
 */
#include "config/pyproject.h"

#include <array>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/toml_nesting.h"
#include "support/file_text.h"
#include "support/log.h"
#include "types/utf8.h"

namespace velmora::config {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Root directory

namespace {

// Any one marker is enough; the order only decides which existence check runs first.
constexpr std::array<std::string_view, 3> kRootMarkers = {"pyproject.toml", "setup.cfg", "tox.ini"};

bool has_root_marker(const fs::path& dir) {
    for (std::string_view marker : kRootMarkers) {
        // A failing existence check (for example, permission denied) sets ec and counts as no
        // marker, so the walk carries on upwards.
        std::error_code ec;
        if (fs::exists(dir / marker, ec)) return true;
    }
    return false;
}

// The canonical form of `dir` when it has one in UTF-8. Otherwise (a path that does not exist, for
// instance) `dir` made absolute without touching the disk, so the upward walk still passes through
// the working directory and the root is never a relative path.
fs::path canonical_or_absolute(const fs::path& dir) {
    std::error_code ec;
    fs::path canonical = fs::canonical(dir, ec);
    // canonical resolves symlinks and needs the path to exist. A result whose native form is not
    // valid UTF-8 is rejected, so the fallback below is used instead.
    if (!ec && is_valid_utf8(canonical.native())) return canonical;
    fs::path absolute = fs::absolute(dir, ec);
    if (ec) return dir;
    absolute = absolute.lexically_normal();
    // "/w/a/b/" normalises with an empty filename, and its parent_path is "/w/a/b", so without
    // this step the walk would revisit the same directory. Root paths such as "/" have no relative
    // part and are left as they are.
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();  // "a/b/"
    return absolute;
}

}  // namespace

fs::path find_rootdir(const std::optional<fs::path>& start) {
    // An absent or empty start means the working directory.
    fs::path dir = start && !start->empty() ? *start : fs::path(".");
    std::error_code ec;
    // An error here reads as false, so the path is then treated as a directory.
    if (fs::is_regular_file(dir, ec)) {
        // A bare file name ("test_a.py") has an empty parent: that is the working directory.
        fs::path parent = dir.parent_path();
        dir = parent.empty() ? fs::path(".") : parent;
    }
    const fs::path base = canonical_or_absolute(dir);

    // The walk stops at the nearest ancestor with a marker. It ends at the filesystem root, whose
    // parent_path is itself, or at an empty parent.
    for (fs::path current = base;;) {
        if (has_root_marker(current)) return current;
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) break;
        current = std::move(parent);
    }
    // With no marker anywhere up to the root, the start directory itself is the root.
    return base;
}

// ---------------------------------------------------------------------------------------------
// Decoding [tool.velmora]

namespace {

template <class T>
using Decoded = std::expected<T, std::string>;  // the error is the problem, without the key

// These phrases fill the "found ..." part of type errors. A none node yields "nothing".
std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        case toml::node_type::array: return "an array";
        case toml::node_type::table: return "a table";
        case toml::node_type::none: break;
    }
    return "nothing";
}

std::unexpected<std::string> wrong_type(std::string_view expected, const toml::node& node) {
    return std::unexpected(fmt::format("expected {}, found {}", expected, type_name(node)));
}

Decoded<std::string> as_string(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return wrong_type("a string", node);
}

Decoded<bool> as_bool(const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    return wrong_type("a boolean", node);
}

// The first non-string element fails the whole array. For example, ["a", 1] gives "expected an
// array of strings, found an integer at index 1".
Decoded<std::vector<std::string>> as_string_array(const toml::node& node) {
    const auto* array = node.as_array();
    if (!array) return wrong_type("an array of strings", node);
    std::vector<std::string> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        const auto* s = (*array)[i].as_string();
        if (!s) {
            return std::unexpected(
                fmt::format("expected an array of strings, found {} at index {}", type_name((*array)[i]), i));
        }
        out.push_back(s->get());
    }
    return out;
}

// An array of strings, or one string split into words by `split`.
template <class Split>
auto as_words(Split split) {
    // The splitter is captured by value. A string goes to the splitter, an array must hold only
    // strings, and any other type is an error.
    return [split](const toml::node& node) -> Decoded<std::vector<std::string>> {
        if (const auto* text = node.as_string()) return split(text->get());
        if (node.as_array()) return as_string_array(node);
        return wrong_type("an array of strings or a string", node);
    };
}

// No quoting is understood: only space, tab, newline and CR separate words, and runs of them
// collapse. For example, " -x  foo\n" gives ["-x", "foo"].
Decoded<std::vector<std::string>> split_on_spaces(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

// One filter per line, blank lines left out.
Decoded<std::vector<std::string>> split_lines(std::string_view text) {
    // Each line is trimmed of spaces, tabs and CR, which also handles CRLF endings. For example,
    // "a\n  \n b\r\n" gives ["a", "b"].
    std::vector<std::string> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string_view::npos) {
            std::size_t last = line.find_last_not_of(" \t\r");
            out.emplace_back(line.substr(first, last - first + 1));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// A TOML integer from 0 to the largest value of T.
template <class T>
Decoded<T> as_unsigned(const toml::node& node) {
    constexpr auto max = std::numeric_limits<T>::max();
    // For uint64_t, every non-negative TOML integer fits, so the message names no upper bound. For
    // uint32_t, it names 4294967295.
    const bool full_range = max >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::string expected =
        full_range ? std::string("a non-negative integer") : fmt::format("an integer from 0 to {}", max);
    const auto* integer = node.as_integer();
    if (!integer) return wrong_type(expected, node);
    std::int64_t value = integer->get();
    // The negative check comes first, so the cast to uint64_t cannot wrap. For example, -1 read as
    // uint32_t gives "expected an integer from 0 to 4294967295, found -1".
    if (value < 0 || static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(max)) {
        return std::unexpected(fmt::format("expected {}, found {}", expected, value));
    }
    return static_cast<T>(value);
}

// A float, or an integer read as a float.
Decoded<double> as_number(const toml::node& node) {
    if (const auto* f = node.as_floating_point()) return f->get();
    if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
    return wrong_type("a number", node);
}

template <class E>
Decoded<E> as_enum(const toml::node& node) {
    auto word = as_string(node);
    if (!word) return std::unexpected(word.error());
    if (auto value = parse_enum<E>(*word)) return *value;
    // A non-string fails with the type error above. An unknown word lists every choice in table
    // order, for example: unknown value "Abort", expected one of "abort", "enforce".
    std::string choices;
    for (const auto& entry : enum_words<E>()) {
        fmt::format_to(std::back_inserter(choices), "{}\"{}\"", choices.empty() ? "" : ", ", entry.word);
    }
    return std::unexpected(fmt::format("unknown value \"{}\", expected one of {}", *word, choices));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Only ASCII A-Z are folded; every other byte must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// "workers": a positive integer, or "auto" in any letter case. Unlike the command line, a numeric
// string is not a count here.
Decoded<WorkerCount> as_workers(const toml::node& node) {
    if (const auto* integer = node.as_integer()) {
        // Zero and negative counts are rejected before the cast, so the conversion to size_t never
        // sees a negative value.
        if (integer->get() < 1) return std::unexpected(std::string("worker count must be at least 1"));
        return WorkerCount::of(static_cast<std::size_t>(integer->get()));
    }
    if (const auto* s = node.as_string()) {
        if (equals_ignoring_ascii_case(s->get(), "auto")) return WorkerCount::automatic();
        // A numeric string such as "4" lands here and is rejected.
        return std::unexpected(fmt::format("expected \"auto\", got \"{}\"", s->get()));
    }
    return wrong_type("a positive integer or \"auto\"", node);
}

// "auto_arrange": tried as a threshold 0..255 first, then as a boolean.
Decoded<AutoArrangeToml> as_auto_arrange(const toml::node& node) {
    // The threshold is tried before the boolean. An integer outside 0..255 then also fails as a
    // boolean, so its range error is dropped in favour of the generic message below.
    if (auto threshold = as_unsigned<std::uint8_t>(node)) return AutoArrangeThreshold{*threshold};
    if (auto enabled = as_bool(node)) return *enabled;
    return std::unexpected(std::string("data did not match any variant of untagged enum AutoArrangeToml"));
}

// The date or time is kept as the text that toml++'s stream operators produce.
std::string datetime_text(const toml::node& node) {
    std::ostringstream out;
    if (const auto* d = node.as_date())
        out << d->get();
    else if (const auto* t = node.as_time())
        out << t->get();
    else if (const auto* dt = node.as_date_time())
        out << dt->get();
    return out.str();
}

// Declared ahead because tables and values convert each other recursively. The recursion depth is
// bounded by the nesting check in parse_toml.
TomlTable to_toml_table(const toml::table& table);

TomlValue to_toml_value(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return {node.as_string()->get()};
        case toml::node_type::integer: return {node.as_integer()->get()};
        case toml::node_type::floating_point: return {node.as_floating_point()->get()};
        case toml::node_type::boolean: return {node.as_boolean()->get()};
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: return {TomlDatetime{datetime_text(node)}};
        case toml::node_type::array: {
            TomlArray array;
            for (const auto& item : *node.as_array()) array.push_back(to_toml_value(item));
            return {std::move(array)};
        }
        case toml::node_type::table: return {to_toml_table(*node.as_table())};
        case toml::node_type::none: break;
    }
    // A none node, which has no value to carry, becomes an empty string.
    return {std::string()};
}

TomlTable to_toml_table(const toml::table& table) {
    TomlTable out;
    for (const auto& [key, node] : table) out.emplace(std::string(key.str()), to_toml_value(node));
    return out;
}

Decoded<TomlTable> as_table(const toml::node& node) {
    if (const auto* table = node.as_table()) return to_toml_table(*table);
    return wrong_type("a table", node);
}

std::string located(std::string_view key, const toml::node& node, std::string_view problem) {
    const auto& begin = node.source().begin;
    return fmt::format("`{}` at line {}, column {}: {}", key, begin.line, begin.column, problem);
}

// Reads the keys of one table into optional fields, stopping at the first bad key.
class KeyReader {
public:
    // Both the table and the text behind the prefix are held by reference, so they must outlive
    // the reader.
    KeyReader(const toml::table& table, std::string_view prefix) : table_(table), prefix_(prefix) {}

    template <class T, class Decode>
    void read(std::string_view key, std::optional<T>& field, Decode decode) {
        // After the first error, every later read is a no-op. The error reported is therefore the
        // first bad key in read order, not in file order.
        if (error_) return;
        const toml::node* node = table_.get(key);
        // An absent key leaves the field as nullopt.
        if (!node) return;
        auto value = decode(*node);
        if (!value) {
            error_ = located(fmt::format("{}.{}", prefix_, key), *node, value.error());
            return;
        }
        // The field is set only when decoding succeeds.
        field = std::move(*value);
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    const toml::table& table_;
    std::string_view prefix_;
    std::optional<std::string> error_;
};

Decoded<VelmoraConfig> decode_velmora(const toml::table& table) {
    VelmoraConfig c;
    KeyReader r(table, "tool.velmora");
    r.read("testpaths", c.testpaths, as_string_array);
    r.read("python_files", c.python_files, as_string_array);
    r.read("norecursedirs", c.norecursedirs, as_string_array);
    r.read("markers", c.markers, as_string_array);
    r.read("timeout", c.timeout, as_unsigned<std::uint64_t>);
    r.read("cache_max_age", c.cache_max_age, as_unsigned<std::uint32_t>);
    r.read("min_parallel_tests", c.min_parallel_tests, as_unsigned<std::size_t>);
    r.read("timeout_multiplier", c.timeout_multiplier, as_number);
    r.read("spawn_overhead_ms", c.spawn_overhead_ms, as_number);
    r.read("strict", c.strict, as_enum<StrictMode>);
    r.read("workers", c.workers, as_workers);
    r.read("schedule", c.schedule, as_enum<ScheduleStrategy>);
    r.read("failed", c.failed, as_enum<FailedMode>);
    r.read("tb", c.tb, as_enum<TbStyle>);
    r.read("verbosity", c.verbosity, as_enum<Verbosity>);
    r.read("maxfail", c.maxfail, as_unsigned<std::size_t>);
    r.read("durations", c.durations, as_unsigned<std::size_t>);
    r.read("serial", c.serial, as_bool);
    r.read("color", c.color, as_enum<ColorMode>);
    r.read("plugins", c.plugins, as_string_array);
    // Any table is accepted and copied whole, with its contents unchecked.
    r.read("plugin_settings", c.plugin_settings, as_table);
    r.read("async_backend", c.async_backend, as_string);
    r.read("affected_base", c.affected_base, as_string);
    r.read("retries", c.retries, as_unsigned<std::size_t>);
    r.read("retries_delay", c.retries_delay, as_unsigned<std::uint64_t>);
    r.read("keep_tmp", c.keep_tmp, as_enum<KeepTmpMode>);
    r.read("auto_arrange", c.auto_arrange, as_auto_arrange);
    r.read("show_locals", c.show_locals, as_bool);
    r.read("show_internals", c.show_internals, as_bool);
    r.read("use_gitignore", c.use_gitignore, as_bool);
    r.read("doctest_modules", c.doctest_modules, as_bool);
    r.read("filterwarnings", c.filterwarnings, as_words(split_lines));
    r.read("xfail_strict", c.xfail_strict, as_bool);
    r.read("doctest_optionflags", c.doctest_optionflags, as_words(split_on_spaces));
    r.read("pythonpath", c.pythonpath, as_words(split_on_spaces));
    // A string is split as a shell would split it, so an unterminated quote becomes this key's
    // error.
    r.read("addopts", c.addopts, as_words(split_command_line));
    if (r.error()) return std::unexpected(*r.error());
    return c;
}

// The table at `key` of `parent`, nothing when absent, an error when the key holds something else.
Decoded<const toml::table*> subtable(const toml::table& parent, std::string_view key, std::string_view path) {
    const toml::node* node = parent.get(key);
    // A null pointer means the key is absent, which the callers tell apart from an error.
    if (!node) return nullptr;
    if (const auto* table = node->as_table()) return table;
    return std::unexpected(located(path, *node, fmt::format("expected a table, found {}", type_name(*node))));
}

Decoded<toml::table> parse_toml(std::string_view text) {
    // The library recurses once per level while parsing and destroying: bound it first.
    if (auto too_deep = toml_nesting_error(text)) return std::unexpected(*too_deep);
    try {
        // Parse failures arrive as toml::parse_error, converted here into a positioned message.
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        return std::unexpected(
            fmt::format("TOML syntax error at line {}, column {}: {}", begin.line, begin.column, e.description()));
    }
}

}  // namespace

std::expected<PyprojectToml, std::string> decode_pyproject(std::string_view text) {
    auto document = parse_toml(text);
    if (!document) return std::unexpected(document.error());

    PyprojectToml result;
    auto tool = subtable(*document, "tool", "tool");
    if (!tool) return std::unexpected(tool.error());
    // With no [tool], the result has an empty tool. With [tool] but no velmora table, tool is set
    // and velmora stays empty.
    if (!*tool) return result;
    result.tool.emplace();

    auto velmora = subtable(**tool, "velmora", "tool.velmora");
    if (!velmora) return std::unexpected(velmora.error());
    if (!*velmora) return result;

    auto config = decode_velmora(**velmora);
    if (!config) return std::unexpected(config.error());
    result.tool->velmora = std::move(*config);
    return result;
}

std::optional<VelmoraConfig> velmora_table_from_text(std::string_view text, const fs::path& file) {
    auto decoded = decode_pyproject(text);
    if (!decoded) {
        // Only a decode failure warns and gives nullopt. A document without the table gives a
        // default VelmoraConfig, with every key empty.
        support::log::warn("_velmora::config", "pyproject.toml parse failed \u2014 running with default config",
                           {{"path", file.string()}, {"error", decoded.error()}});
        return std::nullopt;
    }
    if (decoded->tool && decoded->tool->velmora) return std::move(*decoded->tool->velmora);
    return VelmoraConfig{};
}

namespace {

std::optional<std::string> pyproject_text(const fs::path& rootdir) {
    auto text = support::read_regular_file(rootdir / "pyproject.toml");
    // A missing or unreadable file, or text that is not valid UTF-8, gives nothing with no
    // warning.
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return text;
}

}  // namespace

std::optional<VelmoraConfig> read_velmora_table(const fs::path& rootdir) {
    auto text = pyproject_text(rootdir);
    if (!text) return std::nullopt;
    return velmora_table_from_text(*text, rootdir / "pyproject.toml");
}

std::vector<std::string> read_addopts(const fs::path& rootdir) {
    auto text = pyproject_text(rootdir);
    if (!text) return {};
    // The file is decoded again on its own and any error is dropped, so this can run before the
    // full configuration is loaded.
    auto decoded = decode_pyproject(*text);
    if (!decoded || !decoded->tool || !decoded->tool->velmora || !decoded->tool->velmora->addopts) return {};
    return *decoded->tool->velmora->addopts;
}

// ---------------------------------------------------------------------------------------------
// Markers

MarkerDescriptions parse_marker_descriptions(const std::vector<std::string>& entries) {
    MarkerDescriptions result;
    for (const std::string& entry : entries) {
        // The name is the text before the first colon, or the whole entry if there is none, then
        // trimmed. For example, "slow: marks slow tests" adds "slow" to names, while "smoke" adds
        // "smoke" to both lists. Duplicates are kept.
        auto colon = entry.find(':');
        std::string_view name = std::string_view(entry).substr(0, colon);
        std::string trimmed(trim_unicode_whitespace(name));
        // The trimmed name is copied here before it is moved into names, so this order must stay.
        if (colon == std::string::npos) result.without_description.push_back(trimmed);
        result.names.push_back(std::move(trimmed));
    }
    return result;
}

}  // namespace velmora::config

namespace velmora::config {

std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
        } else if (c == '\'' || c == '"') {
            std::size_t close = i + 1;
            while (close < text.size() && text[close] != c) {
                // While looking for the closing double quote, a backslash skips the next
                // character, so \" does not close the quote. Inside single quotes, nothing is
                // escaped.
                if (c == '"' && text[close] == '\\' && close + 1 < text.size()) ++close;
                ++close;
            }
            if (close >= text.size())
                return std::unexpected(fmt::format("unterminated {} quote at column {}", c, i + 1));
            for (std::size_t k = i + 1; k < close; ++k) {
                // Inside double quotes, a backslash is dropped and the next character kept. A
                // backslash just before the closing quote stays literal.
                if (c == '"' && text[k] == '\\' && k + 1 < close) ++k;
                word += text[k];
            }
            // The loop's increment then steps past the closing quote.
            i = close;
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace velmora::config
