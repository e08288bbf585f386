// The velmora command line: one description of every command and option, as plain data.
//
// The description drives three things: the CLI11 parser (`build_app`), shell completion
// scripts (module/completions), and the help texts. `resolve` turns an argument vector into a
// `ResolvedCli`, or into what should be displayed instead (help, version, an error).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/args.h"
#include "config/enums.h"

namespace CLI {
class App;
}

namespace velmora::config::cli {

inline constexpr std::string_view kProgramName = "velmora";
inline constexpr std::string_view kVersion = VELMORA_VERSION;  // from pyproject.toml, by CMakeLists.txt

// What kind of value an option or positional takes; decides parsing and completion.
enum class ValueKind {
    Flag,  // no value
    Count,  // no value, repeatable, counted (-vv)
    Text,  // any string
    Path,  // a file-system path (completion offers files)
    Unsigned,  // decimal, optional leading "+", must fit 64 bits
    Workers,  // "auto" or a positive count
    Shard,  // "K/N" with 1 <= K <= N
    Choice,  // one word of `choices`
};

struct Choice {
    std::string_view word;
    std::string_view help;  // empty when the value has no help line
};

template <class E>
std::vector<Choice> choices_of() {
    std::vector<Choice> out;
    for (const auto& entry : enum_words<E>()) out.push_back({entry.word, entry.help});
    return out;
}

struct OptionSpec {
    std::string_view id;  // the record field it fills, e.g. "maxfail"
    std::string_view long_name;  // without dashes; empty when there is only a short form
    char short_name = 0;  // 0 when there is only a long form
    ValueKind kind = ValueKind::Flag;
    std::string_view value_name;  // e.g. "NUM"; empty for flags
    // Set for options that may appear bare (`--strict`); a value must then be attached with "=".
    std::optional<std::string_view> bare_value;
    std::string_view heading;  // help group; empty for the default group
    std::string help;
    std::vector<Choice> choices;  // for ValueKind::Choice
    std::vector<std::string_view> conflicts;  // ids of options it cannot be combined with

    bool takes_value() const { return kind != ValueKind::Flag && kind != ValueKind::Count; }
};

struct PositionalSpec {
    std::string_view id;
    std::string_view value_name;  // e.g. "PATHS"
    ValueKind kind = ValueKind::Path;
    bool required = false;
    bool repeated = false;  // takes every remaining word
    std::string help;
    std::vector<Choice> choices;  // for ValueKind::Choice
};

struct CommandSpec {
    std::string_view name;
    std::string about;
    std::string after_help;  // printed after the option list; may be empty
    std::vector<PositionalSpec> positionals;
    std::vector<OptionSpec> options;
    std::vector<CommandSpec> subcommands;

    const OptionSpec* find_long(std::string_view long_name) const;
    const OptionSpec* find_short(char short_name) const;
    const CommandSpec* find_subcommand(std::string_view word) const;
};

// The whole command line of velmora: the top-level command and its five subcommands.
CommandSpec command_definition();

// A CLI11 parser for `spec` (subcommands included). Parsing state lives in the returned App.
std::unique_ptr<CLI::App> build_app(const CommandSpec& spec);

// Resolves `args` (program name first): a command, or what to display instead.
std::expected<ResolvedCli, CliDisplay> resolve(const std::vector<std::string>& args);

// Splits positional words into paths and node ids ("path::name"); see partition_command.
std::pair<std::vector<std::string>, std::vector<NodeId>> partition_positionals(const std::vector<std::string>& words);

// For run and debug: replaces the positional words by the partition into paths and node ids.
void partition_command(Command& command);

// "velmora 1.0.0-alpha.2"
std::string version_line();

// The short name of the toolchain that built this module, e.g. "g++".
std::string_view toolchain_name();

}  // namespace velmora::config::cli
