// The closed value sets shared by the command line and pyproject.toml.
//
// Each enumeration has one table of (value, word, help line); parsing, printing, help and shell
// completion all read that table, so a word is spelled in exactly one place.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace velmora::config {

// Each table below pairs values with words explicitly, so the order of the enumerators does not
// affect spelling or parsing, but the order of rows in a table is the order in which choices are
// listed.
enum class ColorMode { Auto, Always, Never };
enum class TbStyle { Detail, Line, No };
enum class Verbosity { Normal, Detailed, Full };
enum class FailedMode { Only, First };
enum class StrictMode { Abort, Enforce };
enum class KeepTmpMode { Failed, Always };
enum class ScheduleStrategy { LongestFirst, FailedFirst, Random };
enum class CovReportFormat { Term, Html, Xml, Json, None };
enum class ResourceKind { Tests, Fixtures, Marks, Helpers, Plugins };
enum class QueryFormat { Jsonl };
enum class Shell { Bash, Elvish, Fish, Powershell, Zsh };
enum class CiProvider { Github, None };

// One row of an enumeration's table: the value, the exact word accepted and printed for it, and an
// optional help line.
template <class E>
struct EnumWord {
    E value;
    std::string_view word;
    std::string_view help;  // empty when the value has no help line
};

// Only declared, never defined: using enum_word, parse_enum or enum_words with an enumeration that
// lacks a specialisation fails to compile on the incomplete type.
template <class E>
struct EnumTable;  // specialised below: `static constexpr std::array<EnumWord<E>, N> words`

template <>
struct EnumTable<ColorMode> {
    static constexpr std::array<EnumWord<ColorMode>, 3> words{{
        {ColorMode::Auto, "auto", "Detect TTY automatically"},
        {ColorMode::Always, "always", "Always enable color"},
        {ColorMode::Never, "never", "Disable color"},
    }};
};
template <>
struct EnumTable<TbStyle> {
    // These values have no help line, so each help field is the empty view.
    static constexpr std::array<EnumWord<TbStyle>, 3> words{{
        {TbStyle::Detail, "detail", ""},
        {TbStyle::Line, "line", ""},
        {TbStyle::No, "no", ""},
    }};
};
template <>
struct EnumTable<Verbosity> {
    static constexpr std::array<EnumWord<Verbosity>, 3> words{{
        {Verbosity::Normal, "normal", ""},
        {Verbosity::Detailed, "detailed", ""},
        {Verbosity::Full, "full", ""},
    }};
};
template <>
struct EnumTable<FailedMode> {
    static constexpr std::array<EnumWord<FailedMode>, 2> words{{
        {FailedMode::Only, "only", "Only run previously-failed tests"},
        {FailedMode::First, "first", "Run failed tests first, then the rest"},
    }};
};
template <>
struct EnumTable<StrictMode> {
    static constexpr std::array<EnumWord<StrictMode>, 2> words{{
        {StrictMode::Abort, "abort", ""},
        {StrictMode::Enforce, "enforce", ""},
    }};
};
template <>
struct EnumTable<KeepTmpMode> {
    static constexpr std::array<EnumWord<KeepTmpMode>, 2> words{{
        {KeepTmpMode::Failed, "failed", "Preserve temp dirs only when the test fails"},
        {KeepTmpMode::Always, "always", "Preserve every temp dir regardless of outcome"},
    }};
};
template <>
struct EnumTable<ScheduleStrategy> {
    // Words may contain hyphens, and matching is exact, so "longest_first" or "Longest-First" does
    // not parse.
    static constexpr std::array<EnumWord<ScheduleStrategy>, 3> words{{
        {ScheduleStrategy::LongestFirst, "longest-first",
         "Longest modules first (based on cached timing data, falls back to item count)"},
        {ScheduleStrategy::FailedFirst, "failed-first", "Previously-failed modules first"},
        {ScheduleStrategy::Random, "random", "Random order (useful for detecting order-dependent tests)"},
    }};
};
template <>
struct EnumTable<CovReportFormat> {
    // "none" is a real value here, distinct from the key being absent.
    static constexpr std::array<EnumWord<CovReportFormat>, 5> words{{
        {CovReportFormat::Term, "term", "Print coverage table to terminal"},
        {CovReportFormat::Html, "html", "Generate HTML report (htmlcov/)"},
        {CovReportFormat::Xml, "xml", "Generate Cobertura XML (coverage.xml)"},
        {CovReportFormat::Json, "json", "Generate JSON report (coverage.json)"},
        {CovReportFormat::None, "none", "No report output (just collect .coverage data)"},
    }};
};
template <>
struct EnumTable<ResourceKind> {
    static constexpr std::array<EnumWord<ResourceKind>, 5> words{{
        {ResourceKind::Tests, "tests", "Test functions and parametrize cases"},
        {ResourceKind::Fixtures, "fixtures", "Fixture definitions"},
        {ResourceKind::Marks, "marks", "Registered marker names"},
        {ResourceKind::Helpers, "helpers", "Conftest helper namespaces"},
        {ResourceKind::Plugins, "plugins", "Registered plugins"},
    }};
};
template <>
struct EnumTable<QueryFormat> {
    static constexpr std::array<EnumWord<QueryFormat>, 1> words{{
        {QueryFormat::Jsonl, "jsonl", "JSON lines (one object per entry)"},
    }};
};
template <>
struct EnumTable<CiProvider> {
    static constexpr std::array<EnumWord<CiProvider>, 2> words{{
        {CiProvider::Github, "github", "GitHub Actions: ::error annotations and the step summary"},
        {CiProvider::None, "none", "No CI output, even when a CI system is detected"},
    }};
};
template <>
struct EnumTable<Shell> {
    static constexpr std::array<EnumWord<Shell>, 5> words{{
        {Shell::Bash, "bash", ""},
        {Shell::Elvish, "elvish", ""},
        {Shell::Fish, "fish", ""},
        {Shell::Powershell, "powershell", ""},
        {Shell::Zsh, "zsh", ""},
    }};
};

// The word of a value, e.g. "longest-first".
template <class E>
constexpr std::string_view enum_word(E value) {
    // Linear scan in table order: the first row with this value wins. A value with no row gives an
    // empty view. For example, enum_word(ScheduleStrategy::FailedFirst) returns "failed-first".
    for (const auto& entry : EnumTable<E>::words) {
        if (entry.value == value) return entry.word;
    }
    return {};
}

// Exact, case-sensitive match of a word.
template <class E>
constexpr std::optional<E> parse_enum(std::string_view word) {
    // The first row whose word equals the input wins. For example, parse_enum<ColorMode>("never")
    // gives Never, while "Never" or " never" gives nullopt.
    for (const auto& entry : EnumTable<E>::words) {
        if (entry.word == word) return entry.value;
    }
    return std::nullopt;
}

// The span views the static constexpr array, so it never outlives its data. as_enum in the
// pyproject decoder walks it to list the accepted words in row order.
template <class E>
constexpr std::span<const EnumWord<E>> enum_words() {
    return EnumTable<E>::words;
}

}  // namespace velmora::config
