/*
 * Generates completion scripts for bash, zsh, fish, elvish and PowerShell from the command-line
 * definition. `flatten` first turns the definition into a flat list with the top-level command
 * first, adding a help flag to every command and a version flag to the top level only. Each
 * generator walks that list, builds shell-specific tables keyed by command name (or by command and
 * option), and splices them into a fixed script template through fmt named arguments, where
 * doubled braces stand for literal ones. Option values come from choices, from "auto" for worker
 * counts, or from file names for paths. A command's first choice positional offers its choice
 * words.
 */
#include "module/completions.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velmora::module {

namespace {

using config::cli::CommandSpec;
using config::cli::OptionSpec;
using config::cli::PositionalSpec;
using config::cli::ValueKind;

// ---------------------------------------------------------------------------------------------
// A flat view of the definition that every generator reads
// ---------------------------------------------------------------------------------------------

// One command as the shells see it: its path of words, its options (the automatic help and
// version flags included) and its positionals.
struct CompletionCommand {
    // For the top entry this holds the `program` argument. Scripts use it both as a case key and
    // as the word typed on the command line.
    std::string name;  // "velmora" for the top level, else the subcommand word
    std::string about;
    // Set only on the first entry. Generators use it to offer subcommand words there instead of
    // positionals.
    bool top = false;
    std::vector<OptionSpec> options;
    std::vector<PositionalSpec> positionals;
};

std::vector<CompletionCommand> flatten(const CommandSpec& spec, std::string_view program) {
    // `version` is copied from `help` and only its names and text are overridden, so both share
    // every other default.
    OptionSpec help;
    help.id = "help";
    help.long_name = "help";
    help.short_name = 'h';
    help.help = "Print help";
    OptionSpec version = help;
    version.id = "version";
    version.long_name = "version";
    version.short_name = 'V';
    version.help = "Print version";

    std::vector<CompletionCommand> out;
    // The braced initialisers follow the field order: name, about, top, options, positionals.
    CompletionCommand top{std::string(program), spec.about, true, spec.options, spec.positionals};
    top.options.push_back(help);
    top.options.push_back(version);
    out.push_back(std::move(top));
    // Only one level is read, so a subcommand's own `subcommands` are not flattened.
    for (const CommandSpec& sub : spec.subcommands) {
        CompletionCommand command{std::string(sub.name), sub.about, false, sub.options, sub.positionals};
        command.options.push_back(help);
        out.push_back(std::move(command));
    }
    return out;
}

std::vector<std::string> option_names(const OptionSpec& option) {
    std::vector<std::string> names;
    // The short name comes first and the long name last. fish relies on `.back()` to pick the long
    // spelling when there is one.
    if (option.short_name != 0) names.push_back(fmt::format("-{}", option.short_name));
    if (!option.long_name.empty()) names.push_back(fmt::format("--{}", option.long_name));
    return names;
}

// Options that read the following word as their value (a bare-value option never does).
bool takes_separate_value(const OptionSpec& option) { return option.takes_value() && !option.bare_value; }

// The words come out in the order the choices were declared, and this order is kept in every
// script.
std::vector<std::string_view> choice_words(const std::vector<config::cli::Choice>& choices) {
    std::vector<std::string_view> words;
    for (const auto& c : choices) words.push_back(c.word);
    return words;
}

// The words offered as an option's value: its choices, or "auto" for a worker count.
std::vector<std::string_view> value_words(const OptionSpec& option) {
    // A worker count offers only "auto", whatever its choices hold.
    if (option.kind == ValueKind::Workers) return {"auto"};
    return choice_words(option.choices);
}

// With no newline, find returns npos and substr keeps the whole text.
std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

std::string joined(const std::vector<std::string_view>& words, std::string_view sep = " ") {
    return fmt::format("{}", fmt::join(words, sep));
}

std::string joined(const std::vector<std::string>& words, std::string_view sep = " ") {
    return fmt::format("{}", fmt::join(words, sep));
}

std::vector<std::string> subcommand_names(const std::vector<CompletionCommand>& commands) {
    std::vector<std::string> names;
    for (const auto& c : commands) {
        if (!c.top) names.push_back(c.name);
    }
    return names;
}

// Only the first choice positional is used. Commands without one get file or no positional
// completion.
const PositionalSpec* choice_positional(const CompletionCommand& command) {
    for (const auto& p : command.positionals) {
        if (p.kind == ValueKind::Choice) return &p;
    }
    return nullptr;
}

// Single-quoted for POSIX shells, fish and elvish ('' is not an escape in those, so close, escape, reopen).
std::string sh_quote(std::string_view text) {
    // Each quote closes the string, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string function_name(std::string_view program) {
    std::string name = "_";
    // Each byte that is not alphanumeric, including every byte of a multibyte character, becomes
    // '_', so "my-tool" gives "_my_tool".
    for (char c : program) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// ---------------------------------------------------------------------------------------------
// bash
// ---------------------------------------------------------------------------------------------

// `case` branches that complete the value of an option, keyed by "command:option".
std::string bash_value_branches(const std::vector<CompletionCommand>& commands, std::string_view prefix_var) {
    // Called twice. With "$prefix", it serves values attached by "=", and compgen -P puts "--opt="
    // back on each candidate. With "", it serves values in the next word. An option spelled -x and
    // --xx in command c gets the key 'c:-x'|'c:--xx'.
    std::string out;
    for (const auto& command : commands) {
        for (const auto& option : command.options) {
            if (!option.takes_value()) continue;
            std::vector<std::string> keys;
            for (const auto& name : option_names(option)) keys.push_back(sh_quote(command.name + ":" + name));
            std::string action;
            if (option.kind == ValueKind::Path) {
                // A path value completes file names.
                action = fmt::format("COMPREPLY=($(compgen -P \"{}\" -f -- \"$cur\"))", prefix_var);
            } else if (auto words = value_words(option); !words.empty()) {
                action = fmt::format("COMPREPLY=($(compgen -P \"{}\" -W {} -- \"$cur\"))", prefix_var,
                                     sh_quote(joined(words)));
            } else {
                // Free-form values get no candidates.
                action = "COMPREPLY=()";
            }
            out += fmt::format("        {}) {}; return 0 ;;\n", joined(keys, "|"), action);
        }
    }
    return out;
}

// Builds three case tables keyed by command name: the options that take the next word, all option
// names, and the positional action. The script's word loop uses these to find the subcommand and
// count positionals.
std::string bash_script(const std::vector<CompletionCommand>& commands, std::string_view program) {
    const std::string fn = function_name(program);
    const std::vector<std::string> subcommands = subcommand_names(commands);

    std::string valued_cases;
    std::string option_cases;
    std::string positional_cases;
    for (const auto& command : commands) {
        std::vector<std::string> valued;
        std::vector<std::string> all;
        for (const auto& option : command.options) {
            for (const auto& name : option_names(option)) {
                all.push_back(name);
                if (takes_separate_value(option)) valued.push_back(name);
            }
        }
        const std::string key = sh_quote(command.name);
        // The list is padded with spaces so the script can match one whole word with *" $word "*.
        // Options -o and --out give ' -o --out '.
        valued_cases += fmt::format("        {}) echo {} ;;\n", key, sh_quote(" " + joined(valued) + " "));
        option_cases += fmt::format("        {}) opts={} ;;\n", key, sh_quote(joined(all)));

        std::string action;
        // At the top level, both subcommand names and files are offered.
        if (command.top) {
            action = fmt::format("COMPREPLY=($(compgen -W {} -- \"$cur\") $(compgen -f -- \"$cur\"))",
                                 sh_quote(joined(subcommands)));
        } else if (const PositionalSpec* p = choice_positional(command)) {
            // npos counts the positional words already typed after the subcommand. The first gets
            // the choice words, and later ones get files only when the command has more than one
            // positional.
            bool more = command.positionals.size() > 1;
            action = fmt::format("if (( npos == 0 )); then COMPREPLY=($(compgen -W {} -- \"$cur\")); {}fi",
                                 sh_quote(joined(choice_words(p->choices))),
                                 more ? "else COMPREPLY=($(compgen -f -- \"$cur\")); " : "");
        } else if (!command.positionals.empty()) {
            action = "COMPREPLY=($(compgen -f -- \"$cur\"))";
        } else {
            action = "COMPREPLY=()";
        }
        positional_cases += fmt::format("        {}) {} ;;\n", key, action);
    }

    std::vector<std::string> quoted_subs;
    for (const auto& s : subcommands) quoted_subs.push_back(sh_quote(s));

    // The loop skips the word after "=" and the word after a valued option, so neither counts as
    // positional. The "=" cases are checked before `prev` because bash may split "--opt=value"
    // into "--opt", "=" and "value".
    return fmt::format(
        R"SCRIPT(# bash completion for {program}
# Load it with: source <({program} completions bash)

# The options of a command that read the next word as their value, space-padded.
{fn}_valued() {{
    case "$1" in
{valued_cases}    esac
}}

{fn}() {{
    local cur prev cmd word valued opts i skip=0 npos=0
    COMPREPLY=()
    cur="${{COMP_WORDS[COMP_CWORD]}}"
    prev=""
    (( COMP_CWORD > 0 )) && prev="${{COMP_WORDS[COMP_CWORD-1]}}"

    # Find the subcommand and count the positional words typed after it.
    cmd={top}
    valued="$({fn}_valued "$cmd")"
    for (( i = 1; i < COMP_CWORD; i++ )); do
        word="${{COMP_WORDS[i]}}"
        if [[ "$word" == "=" ]]; then skip=1; continue; fi
        if (( skip )); then skip=0; continue; fi
        if [[ "$cmd" == {top} ]]; then
            case "$word" in
                {subs}) cmd="$word"; valued="$({fn}_valued "$cmd")"; continue ;;
            esac
        fi
        if [[ "$word" == -* ]]; then
            [[ "$valued" == *" $word "* ]] && skip=1
            continue
        fi
        [[ "$cmd" != {top} ]] && (( npos++ ))
    done

    # A value attached with "=": bash may split "--opt=value" into "--opt" "=" "value".
    local opt="" prefix=""
    if [[ "$cur" == "=" ]]; then
        opt="$prev"; cur=""
    elif [[ "$prev" == "=" ]] && (( COMP_CWORD > 1 )); then
        opt="${{COMP_WORDS[COMP_CWORD-2]}}"
    elif [[ "$cur" == --*=* ]]; then
        opt="${{cur%%=*}}"; prefix="$opt="; cur="${{cur#*=}}"
    fi
    if [[ -n "$opt" ]]; then
        case "$cmd:$opt" in
{attached_branches}        esac
        return 0
    fi

    # The value of the option just before the cursor.
    if [[ "$valued" == *" $prev "* ]]; then
        case "$cmd:$prev" in
{separate_branches}        esac
        return 0
    fi

    if [[ "$cur" == -* ]]; then
        case "$cmd" in
{option_cases}        esac
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return 0
    fi

    case "$cmd" in
{positional_cases}    esac
    return 0
}}

complete -o filenames -o bashdefault -o default -F {fn} {program}
)SCRIPT",
        fmt::arg("program", program), fmt::arg("fn", fn), fmt::arg("top", sh_quote(commands.front().name)),
        fmt::arg("subs", joined(quoted_subs, "|")), fmt::arg("valued_cases", valued_cases),
        fmt::arg("attached_branches", bash_value_branches(commands, "$prefix")),
        fmt::arg("separate_branches", bash_value_branches(commands, "")), fmt::arg("option_cases", option_cases),
        fmt::arg("positional_cases", positional_cases));
}

// ---------------------------------------------------------------------------------------------
// zsh
// ---------------------------------------------------------------------------------------------

// Text inside an _arguments description: brackets and colons are syntax there.
std::string zsh_escape(std::string_view text) {
    // Brackets, colons and backslashes get a backslash, so "a:b" becomes "a\:b".
    std::string out;
    for (char c : text) {
        if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// A path completes files. No words gives a lone space, which _arguments reads as a message with no
// candidates. Words give a "(a b)" list.
std::string zsh_action(ValueKind kind, std::vector<std::string_view> words) {
    if (kind == ValueKind::Path) return "_files";
    if (words.empty()) return " ";
    return fmt::format("({})", joined(words));
}

std::string zsh_option_specs(const CompletionCommand& command) {
    std::string out;
    for (const auto& option : command.options) {
        const std::string help = zsh_escape(first_line(option.help));
        std::vector<std::string> names = option_names(option);
        // The "(-o --out)" prefix stops zsh offering the other spelling once one is typed. An
        // option with one name gets no prefix.
        std::string exclusion = names.size() > 1 ? fmt::format("({})", joined(names)) : "";
        for (const std::string& name : names) {
            std::string spec;
            // A counted flag is prefixed with '*' so it may repeat, and it takes no exclusion.
            if (option.kind == ValueKind::Count) {
                spec = fmt::format("*{}[{}]", name, help);
            } else if (!option.takes_value()) {
                spec = fmt::format("{}{}[{}]", exclusion, name, help);
            } else {
                std::string action = zsh_action(option.kind, value_words(option));
                if (option.bare_value) {
                    // "=-" makes the value go in the same word after '=', and the double colon
                    // marks it optional.
                    spec = fmt::format("{}{}=-[{}]::{}:{}", exclusion, name, help, option.value_name, action);
                } else {
                    // A long name uses "=", taking its value after '=' or in the next word. A
                    // short name uses "+", taking it attached or next.
                    std::string form = name.starts_with("--") ? "=" : "+";
                    spec = fmt::format("{}{}{}[{}]:{}:{}", exclusion, name, form, help, option.value_name, action);
                }
            }
            out += fmt::format(" \\\n        {}", sh_quote(spec));
        }
    }
    for (std::size_t i = 0; i < command.positionals.size(); ++i) {
        const PositionalSpec& p = command.positionals[i];
        std::string action = zsh_action(p.kind, choice_words(p.choices));
        // A repeated positional takes all remaining words. Others are numbered 1-based by their
        // place in the list.
        std::string spec = p.repeated ? fmt::format("*::{}:{}", p.value_name, action)
                                      : fmt::format("{}:{}:{}", i + 1, p.value_name, action);
        out += fmt::format(" \\\n        {}", sh_quote(spec));
    }
    return out;
}

// The top level's options go in the main _arguments. There, '1:' completes the subcommand and
// '*::' passes the rest to a per-subcommand branch with its own _arguments and its own curcontext.
std::string zsh_script(const std::vector<CompletionCommand>& commands, std::string_view program) {
    const std::string fn = function_name(program);
    std::string described;
    std::string branches;
    for (const auto& command : commands) {
        if (command.top) continue;
        described += fmt::format("        {}\n", sh_quote(command.name + ":" + zsh_escape(command.about)));
        branches += fmt::format("            ({})\n                _arguments -s{}\n                ;;\n", command.name,
                                zsh_option_specs(command));
    }
    const CompletionCommand& top = commands.front();
    return fmt::format(
        R"SCRIPT(#compdef {program}
# zsh completion for {program}

{fn}_commands() {{
    local -a commands
    commands=(
{described}    )
    _describe -t commands '{program} command' commands "$@"
}}

{fn}() {{
    local curcontext="$curcontext" state line
    typeset -A opt_args
    _arguments -C -s{top_specs} \
        '1: :{fn}_commands' \
        '*:: :->command'
    case $state in
        (command)
            curcontext="${{curcontext%:*:*}}:{program}-command-$line[1]:"
            case $line[1] in
{branches}            esac
            ;;
    esac
}}

if [ "$funcstack[1]" = "{fn}" ]; then
    {fn} "$@"
else
    compdef {fn} {program}
fi
)SCRIPT",
        fmt::arg("program", program), fmt::arg("fn", fn), fmt::arg("described", described),
        fmt::arg("top_specs", zsh_option_specs(top)), fmt::arg("branches", branches));
}

// ---------------------------------------------------------------------------------------------
// fish
// ---------------------------------------------------------------------------------------------

// Value lists come from a function that prints "value<TAB>description" lines, which fish reads
// as candidates with descriptions whatever characters the descriptions hold.
std::string fish_script(const std::vector<CompletionCommand>& commands, std::string_view program) {
    // function_name gives "_prog" and substr(1) drops the underscore, so "velmora" becomes
    // "__velmora_values".
    const std::string values_fn = fmt::format("__{}_values", function_name(program).substr(1));
    std::string cases;
    // Each case prints word-and-help pairs. A word with no matching choice, such as a worker
    // count's "auto", gets an empty description.
    auto add_case = [&](const std::string& key, const std::vector<std::string_view>& words,
                        const std::vector<config::cli::Choice>& choices) {
        std::string args;
        for (auto word : words) {
            auto choice = std::find_if(choices.begin(), choices.end(),
                                       [&](const config::cli::Choice& c) { return c.word == word; });
            std::string_view help = choice != choices.end() ? choice->help : std::string_view();
            args += fmt::format(" {} {}", sh_quote(word), sh_quote(help));
        }
        cases += fmt::format("        case {}\n            printf '%s\\t%s\\n'{}\n", sh_quote(key), args);
    };

    std::string lines;
    for (const auto& command : commands) {
        // Top-level options are offered only before a subcommand is typed, and a subcommand's
        // options only once it has been seen.
        const std::string condition =
            command.top ? "__fish_use_subcommand" : fmt::format("__fish_seen_subcommand_from {}", command.name);
        const std::string head = fmt::format("complete -c {} -n {}", program, sh_quote(condition));
        if (!command.top) {
            // Each subcommand adds its own word as a top-level candidate, with no file completion.
            lines += fmt::format("complete -c {} -n {} -f -a {} -d {}\n", program, sh_quote("__fish_use_subcommand"),
                                 command.name, sh_quote(first_line(command.about)));
        }
        for (const auto& option : command.options) {
            std::string line = head;
            if (option.short_name != 0) line += fmt::format(" -s {}", option.short_name);
            if (!option.long_name.empty()) line += fmt::format(" -l {}", option.long_name);
            if (option.takes_value()) {
                // -r makes fish read the value from the next word. Bare-value options leave it off
                // because they take their value only when attached.
                if (!option.bare_value) line += " -r";
                if (option.kind == ValueKind::Path) {
                    line += " -F";
                } else if (auto words = value_words(option); !words.empty()) {
                    // The key uses the long name when there is one, so an option -x/--xx in
                    // command c gives "c:--xx".
                    std::string key = command.name + ":" + option_names(option).back();
                    add_case(key, words, option.choices);
                    line += fmt::format(" -f -a {}", sh_quote(fmt::format("({} {})", values_fn, key)));
                } else {
                    line += " -f";
                }
            }
            line += fmt::format(" -d {}", sh_quote(first_line(option.help)));
            lines += line + "\n";
        }
        if (const PositionalSpec* p = choice_positional(command)) {
            std::vector<std::string_view> words = choice_words(p->choices);
            std::string key = command.name + ":" + std::string(p->value_name);
            add_case(key, words, p->choices);
            // The choice words are offered only until one of them appears on the line.
            std::string cond = fmt::format("__fish_seen_subcommand_from {}; and not __fish_seen_subcommand_from {}",
                                           command.name, joined(words));
            lines += fmt::format("complete -c {} -n {} -f -a {}\n", program, sh_quote(cond),
                                 sh_quote(fmt::format("({} {})", values_fn, key)));
        }
    }
    // The values function goes before the `complete` lines, so it is defined by the time they call
    // it.
    return fmt::format("# fish completion for {0}\n\nfunction {1}\n    switch $argv[1]\n{2}    end\nend\n\n{3}",
                       program, values_fn, cases, lines);
}

// ---------------------------------------------------------------------------------------------
// elvish
// ---------------------------------------------------------------------------------------------

std::string elvish_script(const std::vector<CompletionCommand>& commands, std::string_view program) {
    // `tables` maps each command to a block of candidates. `values` maps "command;option" to value
    // words. At run time, the word before the cursor picks a value list, and otherwise the
    // command's table is used.
    std::string tables;
    std::string values;
    for (const auto& command : commands) {
        std::string cands;
        if (command.top) {
            for (const auto& sub : commands) {
                if (!sub.top)
                    cands += fmt::format("            cand {} {}\n", sub.name, sh_quote(first_line(sub.about)));
            }
        } else if (const PositionalSpec* p = choice_positional(command)) {
            // A subcommand's choice words are offered together with its options at every position.
            for (const auto& c : p->choices) cands += fmt::format("            cand {} {}\n", c.word, sh_quote(c.help));
        }
        for (const auto& option : command.options) {
            for (const auto& name : option_names(option)) {
                cands += fmt::format("            cand {} {}\n", name, sh_quote(first_line(option.help)));
                auto words = value_words(option);
                // The option name is still a candidate. Only options with value words get a value
                // entry, and after other options the command's table is shown.
                if (!option.takes_value() || words.empty()) continue;
                std::string list;
                for (auto w : words) list += fmt::format(" {}", sh_quote(w));
                std::string key = sh_quote(command.name + ";" + name);
                // The key is made the same way as the script's $command';'$words[-2] lookup.
                values += fmt::format("        &{}= [{} ]\n", key, list);
            }
        }
        tables += fmt::format("        &{}= {{\n{}        }}\n", sh_quote(command.name), cands);
    }
    std::vector<std::string> quoted;
    for (const auto& s : subcommand_names(commands)) quoted.push_back(sh_quote(s));
    // In the script, `command` changes only while it is still the program name, so the first
    // subcommand word typed is the one that counts.
    return fmt::format(
        R"SCRIPT(# elvish completion for {program}
use builtin
use str

set edit:completion:arg-completer[{program}] = {{|@words|
    fn cand {{|text desc|
        edit:complex-candidate $text &display=$text' '$desc
    }}
    var subcommands = [{subs}]
    var command = '{program}'
    for word $words[1..-1] {{
        if (and (eq $command '{program}') (has-value $subcommands $word)) {{
            set command = $word
        }}
    }}
    var values = [
{values}    ]
    if (> (count $words) 2) {{
        var key = $command';'$words[-2]
        if (has-key $values $key) {{
            all $values[$key]
            return
        }}
    }}
    var completions = [
{tables}    ]
    $completions[$command]
}}
)SCRIPT",
        fmt::arg("program", program), fmt::arg("subs", joined(quoted)), fmt::arg("values", values),
        fmt::arg("tables", tables));
}

// ---------------------------------------------------------------------------------------------
// PowerShell
// ---------------------------------------------------------------------------------------------

std::string ps_quote(std::string_view text) {
    // PowerShell doubles a quote inside single quotes, so it's becomes 'it''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "''";
        else
            out += c;
    }
    return out + "'";
}

// Same layout as elvish: a switch gives each command's results, and a table keyed by
// "command;option" gives option values.
std::string powershell_script(const std::vector<CompletionCommand>& commands, std::string_view program) {
    std::string tables;
    std::string values;
    for (const auto& command : commands) {
        std::string results;
        // An empty help falls back to the text itself, so every result has a tooltip.
        auto result = [&](std::string_view text, std::string_view kind, std::string_view help) {
            results += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::{1}, {2})\n",
                                   ps_quote(text), kind, ps_quote(help.empty() ? text : help));
        };
        if (command.top) {
            for (const auto& sub : commands) {
                if (!sub.top) result(sub.name, "ParameterValue", first_line(sub.about));
            }
        } else if (const PositionalSpec* p = choice_positional(command)) {
            for (const auto& c : p->choices) result(c.word, "ParameterValue", c.help);
        }
        for (const auto& option : command.options) {
            for (const auto& name : option_names(option)) {
                result(name, "ParameterName", first_line(option.help));
                auto words = value_words(option);
                if (!option.takes_value() || words.empty()) continue;
                std::vector<std::string> quoted;
                for (auto w : words) quoted.push_back(ps_quote(w));
                values +=
                    fmt::format("        {} = @({})\n", ps_quote(command.name + ";" + name), joined(quoted, ", "));
            }
        }
        tables += fmt::format("        {} {{\n{}            break\n        }}\n", ps_quote(command.name), results);
    }
    std::vector<std::string> quoted_subs;
    for (const auto& s : subcommand_names(commands)) quoted_subs.push_back(ps_quote(s));
    // The words before the cursor are collected, and a partly typed last word is dropped, so
    // $words[-1] is the word before the one being completed. Results are filtered by the typed
    // prefix.
    return fmt::format(
        R"SCRIPT(# PowerShell completion for {program}
using namespace System.Management.Automation
using namespace System.Management.Automation.Language

Register-ArgumentCompleter -Native -CommandName '{program}' -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)

    $subcommands = @({subs})
    $words = @(foreach ($element in $commandAst.CommandElements) {{
        if ($element.Extent.EndOffset -le $cursorPosition) {{ $element.ToString() }}
    }})
    if ($wordToComplete -ne '' -and $words.Count -gt 0) {{ $words = $words[0..($words.Count - 2)] }}
    $command = '{program}'
    foreach ($word in $words | Select-Object -Skip 1) {{
        if ($command -eq '{program}' -and $subcommands -contains $word) {{ $command = $word }}
    }}

    $values = @{{
{values}    }}
    if ($words.Count -gt 1) {{
        $key = $command + ';' + $words[-1]
        if ($values.ContainsKey($key)) {{
            $values[$key] | Where-Object {{ $_ -like "$wordToComplete*" }} | ForEach-Object {{
                [CompletionResult]::new($_, $_, [CompletionResultType]::ParameterValue, $_)
            }}
            return
        }}
    }}

    $completions = @(switch ($command) {{
{tables}    }})
    $completions.Where{{ $_.CompletionText -like "$wordToComplete*" }} | Sort-Object -Property ListItemText
}}
)SCRIPT",
        fmt::arg("program", program), fmt::arg("subs", joined(quoted_subs, ", ")), fmt::arg("values", values),
        fmt::arg("tables", tables));
}

}  // namespace

// A shell value outside the five cases falls through to an empty script.
std::string completion_script(config::Shell shell, const config::cli::CommandSpec& spec, std::string_view program) {
    std::vector<CompletionCommand> commands = flatten(spec, program);
    switch (shell) {
        case config::Shell::Bash: return bash_script(commands, program);
        case config::Shell::Elvish: return elvish_script(commands, program);
        case config::Shell::Fish: return fish_script(commands, program);
        case config::Shell::Powershell: return powershell_script(commands, program);
        case config::Shell::Zsh: return zsh_script(commands, program);
    }
    return {};
}

// Uses the full command definition with the given program name.
std::string completion_script(config::Shell shell, std::string_view program) {
    return completion_script(shell, config::cli::command_definition(), program);
}

}  // namespace velmora::module
