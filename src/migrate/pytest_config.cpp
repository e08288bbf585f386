/*
 * Reads pytest's settings from the first config file in a project root that holds them, turns each
 * setting into a key of velmora's config table or into a note saying why it was not moved, and
 * writes the result into pyproject.toml as text. Reading yields PytestSettings: each setting has a
 * name, a value (text or a list) and a line. Translator dispatches each setting by name and sends
 * addopts through AddoptsReader, whose warning filters are kept aside and appended after the
 * filterwarnings setting. Marks the tests use but no marker registers are then added.
 * update_pyproject either appends a whole [tool.velmora] table or inserts only the missing keys
 * below an existing header, keeping the file's line endings. It reports conflicting values as
 * notes and never overwrites them.
 */
#include "migrate/pytest_config.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/toml_nesting.h"
#include "discovery/file_discovery.h"
#include "discovery/python_ast/tokenizer.h"
#include "migrate/ini_file.h"
#include "support/file_text.h"
#include "types/utf8.h"

namespace velmora::migrate {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Reading pytest's settings

std::string scalar_text(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    // Booleans get Python's spelling; as_bool lowercases them, so "True" reads as true just like
    // INI text.
    if (const auto* b = node.as_boolean()) return b->get() ? "True" : "False";
    // Numbers are printed as text so that as_seconds and as_text treat a TOML number and INI text
    // alike; for example, timeout = 30 becomes "30".
    if (const auto* i = node.as_integer()) return fmt::format("{}", i->get());
    if (const auto* f = node.as_floating_point()) return fmt::format("{}", f->get());
    return {};  // dates and tables: no setting pytest reads takes them
}

// An array becomes the scalar text of each item; a nested array or table inside it becomes an
// empty string, because scalar_text matches none of its kinds.
PytestValue toml_value(const toml::node& node) {
    if (const auto* array = node.as_array()) {
        std::vector<std::string> items;
        for (const toml::node& item : *array) items.push_back(scalar_text(item));
        return items;
    }
    return scalar_text(node);
}

using Read = std::expected<std::optional<PytestSettings>, ConfigNote>;

std::expected<toml::table, ConfigNote> parse_toml_file(const std::string& file, std::string_view text) {
    if (!utf8::is_valid(text)) return std::unexpected(ConfigNote{file, 1, "not UTF-8 text"});
    if (auto too_deep = config::toml_nesting_error(text)) return std::unexpected(ConfigNote{file, 1, *too_deep});
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(ConfigNote{file, static_cast<uint32_t>(e.source().begin.line),
                                          fmt::format("does not parse: {}", e.description())});
    }
}

PytestSettings from_table(const std::string& file, std::string label, const toml::table& table) {
    // The label names the file and table so that messages can say where the settings came from.
    PytestSettings out{file, std::move(label), {}};
    for (const auto& [key, node] : table) {
        // A key named ini_options is never taken as a setting from either table read out of
        // pyproject.toml.
        if (file == "pyproject.toml" && key.str() == "ini_options") continue;
        out.settings.push_back(
            {std::string(key.str()), toml_value(node), static_cast<uint32_t>(node.source().begin.line)});
    }
    return out;
}

// [tool.pytest.ini_options] (values as INI text), or the [tool.pytest] table of native values.
Read from_pyproject(std::string_view text) {
    const std::string file = "pyproject.toml";
    auto document = parse_toml_file(file, text);
    if (!document) return std::unexpected(document.error());
    // Chained lookups on a missing `tool` or `pytest` give an empty view, so as_table yields null
    // instead of throwing.
    const toml::table* pytest = (*document)["tool"]["pytest"].as_table();
    if (!pytest) return std::nullopt;
    const toml::table* ini_options = (*pytest)["ini_options"].as_table();
    // native is true when [tool.pytest] holds any key besides ini_options; for example, `timeout =
    // 5` there plus an [tool.pytest.ini_options] table is refused.
    bool native = std::any_of(pytest->begin(), pytest->end(),
                              [](const auto& entry) { return entry.first.str() != "ini_options"; });
    if (ini_options && native) {
        return std::unexpected(ConfigNote{file, static_cast<uint32_t>(pytest->source().begin.line),
                                          "both [tool.pytest] and [tool.pytest.ini_options]: pytest refuses the file"});
    }
    if (ini_options) return from_table(file, "pyproject.toml [tool.pytest.ini_options]", *ini_options);
    if (native) return from_table(file, "pyproject.toml [tool.pytest]", *pytest);
    // An empty [tool.pytest], or one whose only key is a non-table ini_options, gives nothing, so
    // read_pytest_settings goes on to tox.ini.
    return std::nullopt;
}

// pytest.toml and .pytest.toml: their [pytest] table, used even when it is missing.
Read from_pytest_toml(std::string_view file, std::string_view text) {
    auto document = parse_toml_file(std::string(file), text);
    if (!document) return std::unexpected(document.error());
    const toml::table* pytest = (*document)["pytest"].as_table();
    // A missing [pytest] table still yields empty settings rather than nothing, so the search
    // stops at this file.
    return from_table(std::string(file), fmt::format("{} [pytest]", file), pytest ? *pytest : toml::table{});
}

// `always` makes the file count even without the section; pytest.ini and .pytest.ini pass true,
// while tox.ini and setup.cfg count only when their section is there.
Read from_ini(std::string_view file, std::string_view text, std::string_view section, bool always) {
    auto sections = read_ini(text);
    if (!sections) {
        return std::unexpected(ConfigNote{std::string(file), sections.error().line,
                                          fmt::format("does not parse: {}", sections.error().message)});
    }
    const IniSection* found = find_section(*sections, section);
    if (!found && !always) return std::nullopt;
    PytestSettings out{std::string(file), fmt::format("{} [{}]", file, section), {}};
    if (found) {
        // INI values stay as plain text; their type is applied later by as_args, as_lines, as_text
        // or as_bool.
        for (const IniValue& v : found->values) out.settings.push_back({v.name, v.value, v.line});
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Values by the type pytest gives each setting

// "args": words split as a shell does, or the list as it is.
std::expected<std::vector<std::string>, std::string> as_args(const PytestValue& value) {
    if (const auto* list = std::get_if<std::vector<std::string>>(&value)) return *list;
    // Text is split into words as a shell would split it; a split error comes back as text, and
    // Translator::args turns it into a note.
    return config::split_command_line(std::get<std::string>(value));
}

// "linelist": one entry per non-blank line, or the list as it is.
std::vector<std::string> as_lines(const PytestValue& value) {
    if (const auto* list = std::get_if<std::vector<std::string>>(&value)) return *list;
    std::vector<std::string> out;
    std::istringstream lines(std::get<std::string>(value));
    // For example, "  slow: marks\n\n  fast\r\n" gives ["slow: marks", "fast"]: blank lines are
    // dropped and spaces, tabs and CR are trimmed at both ends.
    for (std::string line; std::getline(lines, line);) {
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        out.push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
    }
    return out;
}

std::string as_text(const PytestValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    std::string out;
    // List items are joined with single spaces: ["a", "b"] gives "a b".
    for (const std::string& item : std::get<std::vector<std::string>>(value)) out += (out.empty() ? "" : " ") + item;
    return out;
}

std::optional<bool> as_bool(const PytestValue& value) {
    // The comparison ignores case and surrounding spaces: " True " becomes "true" and so true,
    // while "2" matches neither list and gives nothing.
    std::string text = as_text(value);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    for (std::string_view yes : {"y", "yes", "t", "true", "on", "1"}) {
        if (text == yes) return true;
    }
    for (std::string_view no : {"n", "no", "f", "false", "off", "0"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

// Whole seconds, rounded up; nothing for a negative or unreadable number.
std::optional<std::uint64_t> as_seconds(std::string_view text) {
    std::string s(text);
    char* end = nullptr;
    double seconds = std::strtod(s.c_str(), &end);
    // "10s" fails because strtod stops before the end, NaN fails the >= 0 test, and the cap keeps
    // ceil's result well inside uint64 before the cast.
    if (end == s.c_str() || *end != '\0' || !(seconds >= 0) || seconds > 1e12) return std::nullopt;
    // Fractions round up, so "2.5" becomes 3 and "0.1" becomes 1.
    return static_cast<std::uint64_t>(std::ceil(seconds));
}

// ---------------------------------------------------------------------------------------------
// addopts

// Reads addopts word by word; an option's value is attached ("--x=v", "-kv") or the next word.
class AddoptsReader {
public:
    // words_ is a reference, so the vector must outlive the reader; translate_addopts keeps both
    // within one expression.
    explicit AddoptsReader(const std::vector<std::string>& words) : words_(words) {}

    // Each step consumes one word and, through value(), perhaps the next one; at_ only grows, so
    // the loop ends.
    AddoptsTranslation run() {
        while (at_ < words_.size()) step();
        return std::move(out_);
    }

private:
    // An attached value wins; otherwise the next word is taken and at_ moves past it. At the end
    // of the words it gives nothing, and callers then drop the option without a note: a lone
    // "--maxfail" emits nothing.
    std::optional<std::string> value(std::optional<std::string> attached) {
        if (attached) return attached;
        if (at_ < words_.size()) return words_[at_++];
        return std::nullopt;
    }

    void emit(std::initializer_list<std::string_view> words) {
        for (std::string_view w : words) out_.words.emplace_back(w);
    }
    void left(std::string why) { out_.not_moved.push_back(std::move(why)); }

    void step() {
        // The word is read before at_ advances, so value() sees the word after it.
        const std::string word = words_[at_++];
        if (word.starts_with("--")) {
            // The split happens at the first '=': "--tb=short" gives name "--tb" and attached
            // value "short", while "--x" has no attached value.
            std::size_t eq = word.find('=');
            std::string name = word.substr(0, eq);
            std::optional<std::string> attached;
            if (eq != std::string::npos) attached = word.substr(eq + 1);
            long_option(name, attached, word);
        } else if (word.size() > 1 && word[0] == '-') {
            short_options(word);
        } else {
            left(fmt::format("`{}`: a path in addopts; list it in testpaths", word));
        }
    }

    // The last worker count given wins, as in pytest; velmora refuses --serial next to -n.
    void workers(const std::string& count) {
        std::vector<std::string>& w = out_.words;
        // Earlier "--serial" words and "-n N" pairs are removed from the output, so only the last
        // count survives: "-n 4 -n 0" ends as "--serial".
        for (std::size_t i = 0; i < w.size();) {
            if (w[i] == "--serial") {
                w.erase(w.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (w[i] == "-n" && i + 1 < w.size()) {
                w.erase(w.begin() + static_cast<std::ptrdiff_t>(i), w.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            } else {
                ++i;
            }
        }
        // A count of 0 means no workers, auto and logical both map to velmora's auto, and any
        // other count is passed on unchecked.
        if (count == "0") {
            emit({"--serial"});
        } else if (count == "auto" || count == "logical") {
            emit({"-n", "auto"});
        } else {
            emit({"-n", count});
        }
    }

    void timeout(const std::string& text) {
        auto seconds = as_seconds(text);
        // For example, "--timeout 2.5" becomes "--timeout 3", while "--timeout soon" becomes a
        // note.
        if (!seconds) return left(fmt::format("`--timeout {}`: not a number of seconds", text));
        emit({"--timeout", fmt::format("{}", *seconds)});
    }

    void long_option(const std::string& name, std::optional<std::string> attached, const std::string& word) {
        // A missing value drops the option silently, because value() returned nothing.
        auto with_value = [&](auto&& use) {
            if (auto v = value(attached)) use(*v);
        };
        if (name == "--exitfirst") return emit({"-x"});
        if (name == "--maxfail") return with_value([&](const std::string& n) { emit({"--maxfail", n}); });
        if (name == "--capture") {
            return with_value([&](const std::string& how) {
                // Only --capture=no has a velmora form (-s); other capture modes are dropped
                // without a note.
                if (how == "no") emit({"-s"});
            });
        }
        if (name == "--numprocesses") return with_value([&](const std::string& n) { workers(n); });
        if (name == "--timeout") return with_value([&](const std::string& t) { timeout(t); });
        if (name == "--verbose") return emit({"-v"});
        if (name == "--quiet") return emit({"-q"});
        if (name == "--tb") {
            return with_value([&](const std::string& style) {
                // The styles line and no are kept as they are; any other style, such as short or
                // long, becomes --tb=detail.
                if (style == "line" || style == "no") {
                    out_.words.push_back("--tb=" + style);
                } else {
                    emit({"--tb=detail"});
                }
            });
        }
        if (name == "--showlocals") return emit({"--show-locals"});
        if (name == "--color") {
            return with_value([&](const std::string& when) {
                // yes maps to always and no to never; any other word, auto included, maps to auto.
                out_.words.push_back(when == "yes"      ? "--color=always"
                                         : when == "no" ? "--color=never"
                                                        : "--color=auto");
            });
        }
        if (name == "--durations") return with_value([&](const std::string& n) { emit({"--durations", n}); });
        if (name == "--doctest-modules") return emit({"--doctest-modules"});
        if (name == "--lf" || name == "--last-failed") return emit({"--lf"});
        if (name == "--ff" || name == "--failed-first") return emit({"--ff"});
        // pytest-rerunfailures' count becomes velmora's --retries with the same number.
        if (name == "--reruns") return with_value([&](const std::string& n) { emit({"--retries", n}); });
        if (name == "--junitxml" || name == "--junit-xml") {
            return with_value([&](const std::string& path) { emit({"--junit-xml", path}); });
        }
        if (name == "--pythonwarnings")
            return with_value([&](const std::string& f) { out_.filterwarnings.push_back(f); });
        // What only shapes pytest's own output or checks, and velmora already does or never needs.
        if (name == "--strict-markers" || name == "--strict" || name == "--strict-config" || name == "--no-header" ||
            name == "--no-summary" || name == "--durations-min" || name == "--disable-pytest-warnings") {
            // Only --durations-min in this group takes a value; it is consumed so that the next
            // word is not reported as a path.
            if (name == "--durations-min") value(attached);
            return;
        }
        if (name.starts_with("--cov") || name == "--no-cov") {
            // --cov never takes the next word, so in "--cov src" the word "src" is then reported
            // as a path.
            if (eq_or_takes_value(name)) value(attached);
            return left(fmt::format("`{}`: coverage through plugins; run `velmora --cov`", word));
        }
        // The following word is consumed only for listed options, so "--ignore build" gives one
        // note rather than also calling "build" a path.
        if (takes_value(name)) value(attached);
        left(fmt::format("`{}`: velmora has no such option", word));
    }

    // Options of pytest and its common plugins that read the next word when it is not attached.
    static bool takes_value(std::string_view name) {
        // These are the only options, besides the coverage ones, that consume a detached value
        // when velmora has no equivalent.
        static constexpr std::array<std::string_view, 20> kValued = {
            "--ignore",    "--ignore-glob",       "--deselect",           "--doctest-glob",
            "--rootdir",   "--basetemp",          "--confcutdir",         "--import-mode",
            "--dist",      "--maxprocesses",      "--max-worker-restart", "--reruns-delay",
            "--log-level", "--log-cli-level",     "--log-format",         "--log-file",
            "--cache-dir", "--benchmark-columns", "--timeout-method",     "--asyncio-mode",
        };
        return std::find(kValued.begin(), kValued.end(), name) != kValued.end();
    }
    static bool eq_or_takes_value(std::string_view name) {
        // Only --cov-report, --cov-config and --cov-fail-under read a following word.
        return name == "--cov" ? false : name == "--cov-report" || name == "--cov-config" || name == "--cov-fail-under";
    }

    // "-x", "-vv", "-k expr", "-kexpr", "-n4", "-p no:cacheprovider", "-W error", "-rA", "-xvs".
    void short_options(const std::string& word) {
        // Letters after '-' are read in turn: flag letters continue to the next letter, while a
        // letter that takes a value uses the rest of the word, or else the next word, and ends the
        // word. "-xvs" gives -x -v -s, and "-xk foo" gives -x then -k foo.
        for (std::size_t i = 1; i < word.size(); ++i) {
            char c = word[i];
            std::optional<std::string> attached;
            // The rest of the word after the letter is its attached value: in "-n4" that is "4".
            if (i + 1 < word.size()) attached = word.substr(i + 1);
            switch (c) {
                case 'x': emit({"-x"}); continue;
                case 's': emit({"-s"}); continue;
                case 'v': emit({"-v"}); continue;
                case 'q': emit({"-q"}); continue;
                case 'l': emit({"--show-locals"}); continue;
                case 'k':
                case 'm':
                    if (auto v = value(attached)) {
                        // -k and -m are passed on with their expression as two words, so "-kslow"
                        // becomes "-k", "slow".
                        out_.words.push_back(std::string("-") + c);
                        out_.words.push_back(*v);
                    }
                    return;
                case 'n':
                    if (auto v = value(attached)) workers(*v);
                    return;
                case 'W':
                    if (auto v = value(attached)) out_.filterwarnings.push_back(*v);
                    return;
                case 'r':
                    value(attached);  // the short summary's characters: velmora's summary lists every kind
                    return;
                case 'p':
                    // Disabling the cache plugin is dropped quietly; any other plugin gets a note.
                    if (auto v = value(attached); v && *v != "no:cacheprovider") {
                        left(fmt::format("`-p {}`: velmora loads no pytest plugins", *v));
                    }
                    return;
                case 'c':
                case 'o':
                    // The value is consumed even though it is not used; a missing value shows as
                    // an empty word in the note.
                    left(fmt::format("`-{} {}`: velmora has no such option", c, value(attached).value_or("")));
                    return;
                // An unknown letter ends the word, so the letters after it are not read: "-xZv"
                // emits -x, notes Z and drops v.
                default: left(fmt::format("`{}`: velmora has no option -{}", word, c)); return;
            }
        }
    }

    const std::vector<std::string>& words_;
    // at_ indexes the next unread word in words_.
    std::size_t at_ = 0;
    // This is what run() hands back: the velmora words, the warning filters, and the reasons for
    // what was left behind.
    AddoptsTranslation out_;
};

// ---------------------------------------------------------------------------------------------
// Settings

// Settings that only shape pytest's own display, files or plugins that velmora does without.
constexpr std::array<std::string_view, 24> kDroppedQuietly = {
    "minversion",
    "junit_family",
    "junit_suite_name",
    "junit_logging",
    "junit_log_passing_tests",
    "junit_duration_report",
    "console_output_style",
    "log_cli",
    "log_cli_level",
    "log_cli_format",
    "log_cli_date_format",
    "cache_dir",
    "asyncio_mode",
    "asyncio_default_fixture_loop_scope",
    "asyncio_default_test_loop_scope",
    "verbosity_assertions",
    "verbosity_test_cases",
    "truncation_limit_lines",
    "truncation_limit_chars",
    "tmp_path_retention_count",
    "tmp_path_retention_policy",
    "consider_namespace_packages",
    "enable_assertion_pass_hook",
    "strict_markers",
};

// Any of fnmatch's wildcard characters marks a pattern.
bool has_glob(std::string_view name) { return name.find_first_of("*?[") != std::string_view::npos; }

// The mark name is what comes before ':' or '(', with trailing spaces and tabs trimmed: "slow:
// marks slow" gives "slow" and "foo(x): y" gives "foo".
std::string marker_name(std::string_view line) {
    std::size_t end = line.find_first_of(":(");
    std::string_view name = line.substr(0, end);
    name = name.substr(0, name.find_last_not_of(" \t") + 1);
    return std::string(name);
}

class Translator {
public:
    // settings_ is a reference, so the PytestSettings must outlive the translator;
    // translate_settings uses it within one expression.
    Translator(const PytestSettings& settings) : settings_(settings) {}

    ConfigTranslation run(const std::set<std::string>& marks_used) {
        // Settings are handled in file order, but the addopts filters are held until all are read,
        // so they always land after the filterwarnings setting's entries.
        for (const PytestSetting& s : settings_.settings) one(s);
        if (!addopts_filters_.empty()) {
            if (!out_.table.filterwarnings) out_.table.filterwarnings.emplace();
            out_.table.filterwarnings->insert(out_.table.filterwarnings->end(), addopts_filters_.begin(),
                                              addopts_filters_.end());
        }
        // Marks are registered last, so that entries from the markers setting already count as
        // registered.
        register_marks(out_.table, marks_used);
        return std::move(out_);
    }

    // Each used mark that no marker line names gets "name: added by velmora migrate". marks_used
    // is a set, so these come sorted and without duplicates, and markers is created only when
    // something is added.
    static void register_marks(config::VelmoraConfig& table, const std::set<std::string>& marks_used) {
        std::set<std::string> registered;
        if (table.markers) {
            for (const std::string& line : *table.markers) registered.insert(marker_name(line));
        }
        for (const std::string& mark : marks_used) {
            if (registered.contains(mark)) continue;
            if (!table.markers) table.markers.emplace();
            table.markers->push_back(fmt::format("{}: added by velmora migrate", mark));
        }
    }

private:
    void note(const PytestSetting& s, std::string message) {
        // Every note carries the settings' file and the setting's own line.
        out_.notes.push_back({settings_.file, s.line, std::move(message)});
    }

    std::optional<std::vector<std::string>> args(const PytestSetting& s) {
        auto words = as_args(s.value);
        // A value that cannot be split is noted, and the caller skips the setting.
        if (!words) {
            note(s, fmt::format("`{}`: {}", s.name, words.error()));
            return std::nullopt;
        }
        return std::move(*words);
    }

    void one(const PytestSetting& s) {
        config::VelmoraConfig& t = out_.table;
        const std::string& key = s.name;
        // These four settings are split into words: "testpaths = tests src" gives ["tests",
        // "src"].
        if (key == "testpaths" || key == "python_files" || key == "doctest_optionflags" || key == "pythonpath") {
            auto words = args(s);
            if (!words) return;
            if (key == "testpaths") {
                for (const std::string& path : *words) {
                    // A glob entry is noted but still kept in testpaths as written.
                    if (has_glob(path))
                        note(s, fmt::format("`testpaths` entry {}: velmora takes paths, not patterns", path));
                }
                t.testpaths = std::move(*words);
            }
            if (key == "python_files") t.python_files = std::move(*words);
            if (key == "doctest_optionflags") t.doctest_optionflags = std::move(*words);
            if (key == "pythonpath") t.pythonpath = std::move(*words);
        } else if (key == "markers") {
            // markers and filterwarnings replace whatever the table held; they are not merged.
            t.markers = as_lines(s.value);
        } else if (key == "filterwarnings") {
            t.filterwarnings = as_lines(s.value);
        } else if (key == "xfail_strict") {
            if (auto strict = as_bool(s.value)) {
                t.xfail_strict = *strict;
            } else {
                note(s, fmt::format("`xfail_strict = {}`: not a truth value", as_text(s.value)));
            }
        } else if (key == "timeout") {
            timeout(s);
        } else if (key == "addopts") {
            addopts(s);
        } else if (key == "norecursedirs") {
            norecursedirs(s);
        } else if (key == "python_classes" || key == "python_functions") {
            std::string text = as_text(s.value);
            // Only pytest's defaults pass quietly; "python_classes = Test Check", for example, is
            // noted and not moved.
            if (text != (key == "python_classes" ? "Test" : "test")) {
                note(s,
                     fmt::format("`{} = {}`: velmora collects classes named Test* and functions named test_*", key,
                                 text));
            }
        } else if (std::find(kDroppedQuietly.begin(), kDroppedQuietly.end(), key) == kDroppedQuietly.end()) {
            note(s, fmt::format("`{}`: velmora has no such setting", key));
        }
    }

    void timeout(const PytestSetting& s) {
        // "30" gives 30 with no note, while "2.5" gives 3 and "30.0" gives 30, each with a note,
        // because the printed number differs from the text.
        std::string text = as_text(s.value);
        auto seconds = as_seconds(text);
        if (!seconds) return note(s, fmt::format("`timeout = {}`: not a number of seconds", text));
        out_.table.timeout = *seconds;
        if (fmt::format("{}", *seconds) != text) {
            note(s, fmt::format("`timeout = {}`: velmora counts whole seconds; set to {}", text, *seconds));
        }
    }

    void addopts(const PytestSetting& s) {
        auto words = args(s);
        if (!words) return;
        // Each reason from the reader becomes a note at the addopts line, prefixed with "addopts".
        AddoptsTranslation translated = translate_addopts(*words);
        for (std::string& why : translated.not_moved) note(s, fmt::format("addopts {}", why));
        // This is an assignment, so only the last addopts setting's filters are kept; addopts is
        // set only when some words survive.
        addopts_filters_ = std::move(translated.filterwarnings);
        if (!translated.words.empty()) out_.table.addopts = std::move(translated.words);
    }

    // velmora skips directories by exact name; its own defaults stay, so virtual environments and
    // build output are still passed over.
    void norecursedirs(const PytestSetting& s) {
        auto names = args(s);
        if (!names) return;
        // The list starts from velmora's discovery defaults, and add() skips names already
        // present, so there are no duplicates.
        std::vector<std::string> dirs = discovery::DiscoveryInput{}.norecursedirs;
        std::vector<std::string> patterns;
        auto add = [&](std::string name) {
            if (std::find(dirs.begin(), dirs.end(), name) == dirs.end()) dirs.push_back(std::move(name));
        };
        for (const std::string& name : *names) {
            // Trailing slashes are trimmed only for the path test: "docs/_build/" gives
            // "docs/_build", whose last name "_build" is added with a note.
            std::string trimmed = name.substr(0, name.find_last_not_of('/') + 1);
            std::size_t slash = trimmed.rfind('/');
            // The glob test uses the entry as written, so ".*" is reported as a pattern and not
            // added.
            if (has_glob(name)) {
                patterns.push_back(name);
            } else if (slash != std::string::npos) {
                // A path: velmora skips every directory of its last name.
                add(trimmed.substr(slash + 1));
                note(s,
                     fmt::format("`norecursedirs` entry {}: velmora skips every directory named {}", name,
                                 trimmed.substr(slash + 1)));
            } else {
                add(name);
            }
        }
        if (!patterns.empty()) {
            note(s,
                 fmt::format("`norecursedirs`: velmora skips directories by exact name, not by pattern: {}",
                             fmt::join(patterns, " ")));
        }
        // The key is written even when no entry was added, so the defaults are stated explicitly.
        out_.table.norecursedirs = std::move(dirs);
    }

    const PytestSettings& settings_;
    std::vector<std::string> addopts_filters_;
    ConfigTranslation out_;
};

// ---------------------------------------------------------------------------------------------
// Writing TOML

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Each quoted item counts its length plus 2 for ", ": three 10-character quoted items make 36,
// which fits on one line. Past 80 there is one item per line, each with a trailing comma, which
// TOML allows. An empty list gives "[]".
std::string toml_array(const std::vector<std::string>& items) {
    std::vector<std::string> quoted;
    std::size_t width = 0;
    for (const std::string& item : items) {
        quoted.push_back(toml_string(item));
        width += quoted.back().size() + 2;
    }
    if (width <= 80) return fmt::format("[{}]", fmt::join(quoted, ", "));
    std::string out = "[\n";
    for (const std::string& q : quoted) out += fmt::format("    {},\n", q);
    return out + "]";
}

// The keys velmora migrate writes, in the order it writes them.
struct KeyLine {
    std::string_view key;
    // The value is already TOML text, such as ["a"] or true.
    std::optional<std::string> value;  // TOML text; nothing when the table leaves the key out
};

template <class T>
std::optional<std::string> list_text(const std::optional<T>& list) {
    // An absent list gives nothing, so the key is left out; an empty list still gives "[]".
    return list ? std::optional(toml_array(*list)) : std::nullopt;
}

// This order is the order in which keys are both written and checked against an existing table.
std::vector<KeyLine> key_lines(const config::VelmoraConfig& t) {
    return {
        {"testpaths", list_text(t.testpaths)},
        {"python_files", list_text(t.python_files)},
        {"norecursedirs", list_text(t.norecursedirs)},
        {"markers", list_text(t.markers)},
        {"filterwarnings", list_text(t.filterwarnings)},
        {"xfail_strict",
         t.xfail_strict ? std::optional(std::string(*t.xfail_strict ? "true" : "false")) : std::nullopt},
        {"timeout", t.timeout ? std::optional(fmt::format("{}", *t.timeout)) : std::nullopt},
        {"doctest_optionflags", list_text(t.doctest_optionflags)},
        {"pythonpath", list_text(t.pythonpath)},
        {"addopts", list_text(t.addopts)},
    };
}

// Whether the existing table sets `key`, and to what the new table would set it.
struct Existing {
    // present is true when the existing table sets the key.
    bool present = false;
    // same is only meaningful when present is true.
    bool same = false;
};

Existing compare(std::string_view key, const config::VelmoraConfig& have, const config::VelmoraConfig& want) {
    // Compares the optionals as a whole, so a key that is absent on one side and set on the other
    // never counts as the same.
    auto check = [](const auto& h, const auto& w) { return Existing{h.has_value(), h == w}; };
    if (key == "testpaths") return check(have.testpaths, want.testpaths);
    if (key == "python_files") return check(have.python_files, want.python_files);
    if (key == "norecursedirs") return check(have.norecursedirs, want.norecursedirs);
    if (key == "filterwarnings") return check(have.filterwarnings, want.filterwarnings);
    if (key == "xfail_strict") return check(have.xfail_strict, want.xfail_strict);
    if (key == "timeout") return check(have.timeout, want.timeout);
    if (key == "doctest_optionflags") return check(have.doctest_optionflags, want.doctest_optionflags);
    if (key == "pythonpath") return check(have.pythonpath, want.pythonpath);
    if (key == "addopts") return check(have.addopts, want.addopts);
    // This branch is reached only for keys the new table sets, so want.markers is set here.
    // Markers match by name alone: an existing "slow: slow tests" covers "slow: added by velmora
    // migrate".
    if (key == "markers" && have.markers) {
        // Registered is enough: the descriptions are the project's.
        std::set<std::string> registered;
        for (const std::string& line : *have.markers) registered.insert(marker_name(line));
        bool all = std::all_of(want.markers->begin(), want.markers->end(),
                               [&](const std::string& line) { return registered.contains(marker_name(line)); });
        return {true, all};
    }
    // Existing markers are absent here, so the key counts as missing and will be added.
    return {false, false};
}

std::string line_end_of(std::string_view text) {
    std::size_t nl = text.find('\n');
    // The first line's ending decides for the whole file: "a\r\nb\n" gives CRLF, and text with no
    // newline gives "\n".
    return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// The generated text uses "\n" only; each newline is replaced with the file's own line ending.
std::string with_line_ends(std::string_view text, std::string_view eol) {
    if (eol == "\n") return std::string(text);
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += eol;
        } else {
            out += c;
        }
    }
    return out;
}

// The byte just after the line of `[tool.velmora]`, when the table is opened by that header.
std::optional<std::size_t> after_header(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        std::string compact;
        // Spaces, tabs and CR are dropped before any '#', so "[ tool.velmora ]  # x" matches. A
        // table given only by dotted keys has no such line and gives nothing.
        for (char c : line.substr(0, line.find('#'))) {
            if (c != ' ' && c != '\t' && c != '\r') compact += c;
        }
        // The result is capped at the text's size, so a header on a last line with no newline
        // gives the end of the text.
        if (compact == "[tool.velmora]") return std::min(end + 1, text.size());
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::expected<std::optional<PytestSettings>, ConfigNote> pytest_settings_from_text(std::string_view file,
                                                                                   std::string_view text) {
    // Chooses by bare file name; any other name gives nothing.
    if (file == "pyproject.toml") return from_pyproject(text);
    if (file == "pytest.toml" || file == ".pytest.toml") return from_pytest_toml(file, text);
    if (file == "pytest.ini" || file == ".pytest.ini") return from_ini(file, text, "pytest", true);
    if (file == "tox.ini") return from_ini(file, text, "pytest", false);
    if (file == "setup.cfg") return from_ini(file, text, "tool:pytest", false);
    return std::nullopt;
}

std::expected<std::optional<PytestSettings>, ConfigNote> read_pytest_settings(const fs::path& root) {
    for (std::string_view file :
         {"pytest.toml", ".pytest.toml", "pytest.ini", ".pytest.ini", "pyproject.toml", "tox.ini", "setup.cfg"}) {
        auto text = support::read_regular_file(root / file);
        // A file that cannot be read as a regular file is treated as absent.
        if (!text) continue;
        auto settings = pytest_settings_from_text(file, *text);
        if (!settings || *settings) return settings;
    }
    return std::nullopt;
}

AddoptsTranslation translate_addopts(const std::vector<std::string>& words) { return AddoptsReader(words).run(); }

ConfigTranslation translate_settings(const std::optional<PytestSettings>& settings,
                                     const std::set<std::string>& marks_used) {
    // Without pytest settings, the only thing produced is the registration of used marks.
    if (settings) return Translator(*settings).run(marks_used);
    ConfigTranslation out;
    Translator::register_marks(out.table, marks_used);
    return out;
}

// Writes one "key = value" line for each key the table sets, in key_lines order; an empty table
// gives an empty string.
std::string render_keys(const config::VelmoraConfig& table) {
    std::string out;
    for (const KeyLine& line : key_lines(table)) {
        if (line.value) out += fmt::format("{} = {}\n", line.key, *line.value);
    }
    return out;
}

// Returns no text when nothing should change or when the file cannot be edited; notes then say why
// or what to add by hand.
PyprojectUpdate update_pyproject(const std::optional<std::string>& pyproject, const config::VelmoraConfig& table,
                                 std::string_view moved_from) {
    PyprojectUpdate out;
    const std::string file = "pyproject.toml";
    std::string keys = render_keys(table);
    // Nothing to write means no text and no notes.
    if (keys.empty()) return out;
    std::string header =
        moved_from.empty() ? "[tool.velmora]\n" : fmt::format("[tool.velmora]  # moved from {}\n", moved_from);
    // With no pyproject.toml, the new file holds just the table.
    if (!pyproject) {
        out.text = header + keys;
        return out;
    }
    const std::string& text = *pyproject;
    if (!utf8::is_valid(text)) {
        out.notes.push_back({file, 1, "not UTF-8 text: add the [tool.velmora] table by hand"});
        return out;
    }
    auto decoded = config::decode_pyproject(text);
    if (!decoded) {
        out.notes.push_back({file, 1, fmt::format("{}: add the [tool.velmora] table by hand", decoded.error())});
        return out;
    }
    std::string eol = line_end_of(text);
    if (!decoded->tool || !decoded->tool->velmora) {
        // An empty file gets no leading blank line, a file ending in a newline gets one blank
        // line, and "x = 1" without a newline becomes "x = 1\n\n[tool.velmora]...".
        std::string separator = text.empty() ? "" : text.ends_with('\n') ? "\n" : "\n\n";
        out.text = text + with_line_ends(separator + header + keys, eol);
        return out;
    }
    const config::VelmoraConfig& have = *decoded->tool->velmora;
    config::VelmoraConfig missing;
    std::string added;
    for (const KeyLine& line : key_lines(table)) {
        if (!line.value) continue;
        Existing existing = compare(line.key, have, table);
        if (existing.present) {
            if (!existing.same) {
                out.notes.push_back({file, 1,
                                     fmt::format("[tool.velmora] already sets `{}`; pytest's value {} = {} is "
                                                 "not applied",
                                                 line.key, line.key, *line.value)});
            }
            continue;
        }
        added += fmt::format("{} = {}\n", line.key, *line.value);
    }
    // Everything already present means no text, though conflict notes may remain.
    if (added.empty()) return out;
    auto at = after_header(text);
    if (!at) {
        // Without a header line, the keys are listed in the note on one line, with newlines turned
        // into spaces: "timeout = 5\naddopts = [\"-x\"]\n" becomes "timeout = 5 addopts =
        // [\"-x\"]".
        std::string flat = added.substr(0, added.size() - 1);
        std::replace(flat.begin(), flat.end(), '\n', ' ');
        out.notes.push_back({file, 1,
                             fmt::format("[tool.velmora] has no header line to add keys below; add them by "
                                         "hand: {}",
                                         flat)});
        return out;
    }
    std::string updated = text.substr(0, *at);
    // A header on a final line with no newline gets one first, so the new keys start on their own
    // line.
    if (*at == text.size() && !text.ends_with('\n')) updated += eol;
    // New keys go right below the header, ahead of the table's existing keys, converted to the
    // file's line ending.
    updated += with_line_ends(added, eol) + text.substr(*at);
    out.text = std::move(updated);
    return out;
}

}  // namespace velmora::migrate
