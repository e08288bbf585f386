/*
 * Describes the command line as data, builds a CLI11 parser from that data, and turns a word list
 * into a ResolvedCli or a CliDisplay to print. resolve takes the cached definition() and calls
 * parse. parse builds a fresh app, rewrites the words with prepare_words and runs CLI11 on them.
 * command_from then reads the values back by field id through Values into the per-subcommand
 * records, and resolved splits node ids out of the paths. Options are tied together by their
 * string ids, and CLI11 finds them by primary_name. The spec, the CLI11 names and the readers must
 * therefore agree on every id and name. When the first parse names no subcommand or fails before
 * reaching one, resolve parses again as the default `run`.
 */
#include "config/cli.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include "config/edit_distance.h"

namespace velmora::config::cli {

// ---------------------------------------------------------------------------------------------
// The command definition
// ---------------------------------------------------------------------------------------------

namespace {

// Help text of run's --strict; run_command pairs it with the bare value "abort" through with_bare,
// which is what the text promises.
const char* const kStrictHelp =
    "Enforce strict conventions (bare-assert, dict-parametrize, missing mark reason, "
    "marker-without-description). Use `--strict=MODE` with `=` (e.g. `--strict=enforce`). Bare `--strict` "
    "defaults to abort mode";

// Help text shared by run and debug through keep_tmp_option, which sets the bare value "failed"
// that the text describes.
const char* const kKeepTmpHelp =
    "Preserve TempDir contents instead of cleaning up. Bare `--keep-tmp` defaults to failed mode (preserve on "
    "test failure only). Use `--keep-tmp=MODE` with `=` (e.g. `--keep-tmp=always`)";

// Set as query's after_help; define passes it to app.footer, so it prints below query's option
// list in its help.
const char* const kQueryAfterHelp =
    "RESOURCES:\n"
    "  tests      Test functions and parametrize cases (instant)\n"
    "  fixtures   Registered fixtures (requires Python)\n"
    "  marks      Mark decorators (instant)\n"
    "  helpers    Conftest helper functions (instant)\n"
    "  plugins    Registered plugins (requires Python)\n"
    "\n"
    "PREDICATES:\n"
    "  name()     Primary identifier match         [all resources]\n"
    "  source()   Source file path match           [all resources]\n"
    "  mark()     Has matching mark                [tests]\n"
    "  shared()   Is shared fixture                [fixtures]\n"
    "  autouse()  Is autouse fixture               [fixtures]\n"
    "  async()    Is async                         [tests, fixtures]\n"
    "  protocol() Implements protocol              [plugins]\n"
    "\n"
    "MATCHERS:\n"
    "  name(foo)       Contains 'foo' (default)\n"
    "  name(=exact)    Exact match\n"
    "  name(~partial)  Explicit contains\n"
    "  name(/re.*/)    Regex match\n"
    "\n"
    "EXAMPLES:\n"
    "  velmora query tests                        List all tests\n"
    "  velmora query tests -E 'mark(slow)'        Tests marked @slow\n"
    "  velmora query tests -E 'async() & !mark(skip)'\n"
    "  velmora query fixtures -E 'shared()'\n"
    "  velmora query tests --fzf                  Interactive fuzzy finder\n"
    "  velmora query tests --inspect test_foo     Show details for test_foo\n"
    "  velmora query tests --format jsonl         JSON lines output\n"
    "  velmora query tests --count                Just the count";

// Builds an OptionSpec field by field. A short_name of 0 means no short form and an empty
// long_name means no long form; cli11_name, primary_name, find_short and find_long all rely on
// these two sentinels. The id is the key that Values and with_conflicts use to find the option.
OptionSpec valued(std::string_view id, std::string_view long_name, char short_name, ValueKind kind,
                  std::string_view value_name, std::string_view heading, std::string help) {
    OptionSpec spec;
    spec.id = id;
    spec.long_name = long_name;
    spec.short_name = short_name;
    spec.kind = kind;
    spec.value_name = value_name;
    spec.heading = heading;
    spec.help = std::move(help);
    return spec;
}

// A valued spec of kind Flag with no value name; the count options (-v, -q) start from here and
// then switch their kind to Count.
OptionSpec flag(std::string_view id, std::string_view long_name, char short_name, std::string_view heading,
                std::string help) {
    return valued(id, long_name, short_name, ValueKind::Flag, "", heading, std::move(help));
}

// required becomes CLI11's required() and repeated becomes expected(0, -1) in add_positional; the
// choices feed both the help text and the validator.
PositionalSpec positional(std::string_view id, std::string_view value_name, ValueKind kind, bool required,
                          bool repeated, std::string help, std::vector<Choice> choices = {}) {
    PositionalSpec spec;
    spec.id = id;
    spec.value_name = value_name;
    spec.kind = kind;
    spec.required = required;
    spec.repeated = repeated;
    spec.help = std::move(help);
    spec.choices = std::move(choices);
    return spec;
}

// Only the name and about text; callers fill in positionals, options and subcommands afterwards.
CommandSpec command(std::string_view name, std::string about) {
    CommandSpec spec;
    spec.name = name;
    spec.about = std::move(about);
    return spec;
}

// A choice option never has a short form; describe lists the words from choices_of<E>() in help,
// and value_validator accepts exactly those words.
template <class E>
OptionSpec choice(std::string_view id, std::string_view long_name, std::string_view value_name,
                  std::string_view heading, std::string help) {
    OptionSpec spec = valued(id, long_name, 0, ValueKind::Choice, value_name, heading, std::move(help));
    spec.choices = choices_of<E>();
    return spec;
}

// Once bare_value is set, prepare_words inserts it after a bare `--name` and add_option shows
// `[=VALUE]` in help. An empty string still counts as set, as with --affected.
OptionSpec with_bare(OptionSpec spec, std::string_view bare_value) {
    spec.bare_value = bare_value;
    return spec;
}

// Takes option ids, not names; add_conflicts turns each into a CLI11 excludes between options of
// the same command.
OptionSpec with_conflicts(OptionSpec spec, std::vector<std::string_view> conflicts) {
    spec.conflicts = std::move(conflicts);
    return spec;
}

// Optional and repeated, with id "paths"; run_from, debug_from, query_from and migrate read that
// id, and add_marked_positionals extends the paths field it fills.
PositionalSpec paths_positional(std::string help) {
    return positional("paths", "PATHS", ValueKind::Path, false, true, std::move(help));
}

// Moves the specs over in order; within one heading this order survives into help, because define
// sorts with stable_sort.
void append(std::vector<OptionSpec>& to, std::vector<OptionSpec> more) {
    for (auto& spec : more) to.push_back(std::move(spec));
}

// -E, -k and -m have no long form, so CLI11 and Values find them as "-E", "-k" and "-m".
// --affected gets the bare value "", so a bare --affected reads back as an empty string, distinct
// from an absent option.
std::vector<OptionSpec> filtering_options() {
    return {
        valued("expression", "", 'E', ValueKind::Text, "EXPR", "Filtering",
               "Filter tests using the query DSL expression (e.g. \"name(foo) & mark(slow)\")"),
        with_bare(valued("affected", "affected", 0, ValueKind::Text, "REF", "Filtering",
                         "Run only tests affected by git changes (default ref from affected_base config, or HEAD)"),
                  ""),
        valued("keyword", "", 'k', ValueKind::Text, "EXPR", "Filtering",
               "Select tests whose names contain these words, ignoring case, combined with and/or/not "
               "(e.g. \"login and not slow\"); the same as -E with name(...)"),
        valued("markexpr", "", 'm', ValueKind::Text, "MARKEXPR", "Filtering",
               "Select tests by their marks, combined with and/or/not (e.g. \"slow and not db\"); the same as "
               "-E with mark(=...)"),
    };
}

// --lf excludes --failed and --ff excludes both others. Every pair of the three is covered by one
// of these two rules, so any two given together fail parsing.
std::vector<OptionSpec> failed_filter_options() {
    return {
        choice<FailedMode>("failed", "failed", "MODE", "Filtering",
                           "Failed-test mode: \"only\" runs just failures, \"first\" runs failures before the rest"),
        with_conflicts(
            flag("lf", "lf", 0, "Filtering", "Shorthand for --failed=only (run only previously-failed tests)"),
            {"failed"}),
        with_conflicts(
            flag("ff", "ff", 0, "Filtering", "Shorthand for --failed=first (run failed tests first, then the rest)"),
            {"failed", "lf"}),
    };
}

// -v counts repeats and has no long form. --verbose is a separate choice option whose bare form
// gives "detailed". Both are read back into VerbosityArgs, and verbosity_conflict judges any
// contradiction later.
std::vector<OptionSpec> verbosity_options() {
    OptionSpec count = flag("verbose_count", "", 'v', "Output", "Short-form verbosity (-v = detailed, -vv = full)");
    count.kind = ValueKind::Count;
    return {
        std::move(count),
        with_bare(choice<Verbosity>("verbose", "verbose", "LEVEL", "Output",
                                    "Explicit verbosity level (--verbose, --verbose=detailed, --verbose=full)"),
                  "detailed"),
    };
}

// A Count option, so -qq reads back as 2 through Values::counter.
OptionSpec quiet_option() {
    OptionSpec quiet = flag("quiet", "quiet", 'q', "Output",
                            "Quiet output: failures and the summary only (-qq: one line per failure)");
    quiet.kind = ValueKind::Count;
    return quiet;
}
// Choice of TbStyle with no short form, shared by run and debug.
OptionSpec tb_option() {
    return choice<TbStyle>("tb", "tb", "TB", "Output", "Traceback style: detail (default), line, no");
}
// A flag shared by run and debug; the dependence on --tb=detail named in its help is not checked
// here.
OptionSpec show_locals_option() {
    return flag("show_locals", "show-locals", 0, "Output",
                "Show local variables in diagnostic frames (requires --tb=detail)");
}
// Shared by run, debug and query; the three values it names come from choices_of<ColorMode>().
OptionSpec color_option() {
    return choice<ColorMode>("color", "color", "COLOR", "Output", "Color output mode: auto, always, never");
}
// --shard is checked by parse_shard while parsing. The rule that --durations-from needs --shard is
// left to ShardArgs::validate.
std::vector<OptionSpec> shard_options() {
    return {
        valued("shard", "shard", 0, ValueKind::Shard, "K/N", "Sharding",
               "Take only the K-th of N parts of the selected tests, balanced by recorded durations"),
        valued("durations_from", "durations-from", 0, ValueKind::Path, "PATH", "Sharding",
               "Balance the shards by the durations of this CTRF report instead of the cache (requires --shard)"),
    };
}

// Bare --keep-tmp means "failed"; a value needs `=`, since prepare_words otherwise inserts the
// bare value.
OptionSpec keep_tmp_option() {
    return with_bare(choice<KeepTmpMode>("keep_tmp", "keep-tmp", "MODE", "Output", kKeepTmpHelp), "failed");
}

// Options are appended group by group; define later orders them by heading_rank, so the append
// order only matters within a heading.
CommandSpec run_command() {
    CommandSpec run = command("run", "Run tests (default when no subcommand is given)");
    run.positionals = {paths_positional("Paths to test files/directories, or node IDs (path::test_name)")};
    append(run.options, filtering_options());
    append(run.options, failed_filter_options());
    append(run.options, verbosity_options());
    append(
        run.options,
        {
            flag("exitfirst", "", 'x', "Execution", "Exit immediately after the first failure"),
            valued("maxfail", "maxfail", 0, ValueKind::Unsigned, "NUM", "Execution",
                   "Exit after N failures (0 = no limit)"),
            flag("serial", "serial", 0, "Execution", "Run tests serially (single process, no workers)"),
            flag("doctest_modules", "doctest-modules", 0, "Execution",
                 "Collect and run doctests from all Python source modules"),
            with_conflicts(valued("workers", "workers", 'n', ValueKind::Workers, "N", "Execution",
                                  "Number of parallel worker processes (\"auto\" or a positive integer)"),
                           {"serial"}),
            choice<ScheduleStrategy>("schedule", "schedule", "SCHEDULE", "Execution",
                                     "Group scheduling strategy for parallel runs"),
            valued("timeout", "timeout", 0, ValueKind::Unsigned, "SECS", "Execution",
                   "Per-test timeout in seconds (overrides pyproject.toml timeout)"),
            valued("retries", "retries", 0, ValueKind::Unsigned, "N", "Execution", "Retry failed tests up to N times"),
            with_bare(choice<StrictMode>("strict", "strict", "MODE", "Execution", kStrictHelp), "abort"),
            flag("collect_only", "collect-only", 0, "Execution",
                 "Print the node ids of the tests that would run, one per line, and run nothing"),
            quiet_option(),
            flag("no_capture", "", 's', "Output", "Do not capture what tests write; it goes straight to the terminal"),
            tb_option(),
            show_locals_option(),
            flag("show_internals", "show-internals", 0, "Output",
                 "Show velmora internal frames in trace (requires --tb=detail)"),
            flag("tips", "tips", 0, "Output", "Expand assertions-without-messages tip list"),
            flag("warnings", "warnings", 0, "Output", "Expand captured Python warnings list"),
            color_option(),
            valued("durations", "durations", 0, ValueKind::Unsigned, "N", "Output",
                   "Show the N slowest tests at end of run"),
            flag("collection_profile", "collection-profile", 0, "Output",
                 "Show collection timing breakdown (prescan, Python import, fixture resolution)"),
            keep_tmp_option(),
        });
    // Sharding is appended after the Output group and before Reports, matching the order that
    // heading_rank gives.
    append(run.options, shard_options());
    append(
        run.options,
        {
            valued("json", "json", 0, ValueKind::Path, "PATH", "Reports", "Write CTRF JSON results to PATH"),
            valued("junit_xml", "junit-xml", 0, ValueKind::Path, "PATH", "Reports", "Write JUnit XML results to PATH"),
            choice<CiProvider>(
                "ci", "ci", "PROVIDER", "Reports",
                "Write failure annotations and a run summary for this CI system (detected when not given)"),
            flag("cov", "cov", 0, "Reports", "Enable coverage collection via coverage.py"),
            choice<CovReportFormat>("cov_report", "cov-report", "FORMAT", "Reports",
                                    "Coverage report format (requires --cov)"),
        });
    // The --workers/--serial exclusion is the only conflict added beyond the failed-filter group.
    return run;
}

// "always" has an empty heading, so heading_rank gives it 0 and it is listed ahead of the named
// groups.
CommandSpec debug_command() {
    CommandSpec debug = command("debug", "Interactive debugger session");
    debug.positionals = {paths_positional("Paths to test files/directories, or node IDs (path::test_name)")};
    debug.options.push_back(
        flag("always", "always", 0, "", "Start the debugger before every test (not just on failure)"));
    append(debug.options, filtering_options());
    append(debug.options, failed_filter_options());
    append(debug.options, verbosity_options());
    append(debug.options, {quiet_option(), tb_option(), show_locals_option(), keep_tmp_option(), color_option()});
    append(debug.options, shard_options());
    return debug;
}

// The resource positional is defined before paths, so CLI11 fills it from the first positional
// word after `query` and paths from the rest.
CommandSpec query_command() {
    CommandSpec query = command("query", "Query tests, fixtures, marks, helpers, or plugins");
    query.after_help = kQueryAfterHelp;
    query.positionals = {
        positional("resource", "RESOURCE", ValueKind::Choice, true, false, "Resource type to query",
                   choices_of<ResourceKind>()),
        paths_positional("Paths to test files or directories"),
    };
    // Query has its own -E with no heading and none of the filtering group; Values still finds it
    // under the id "expression".
    query.options = {
        valued("expression", "", 'E', ValueKind::Text, "EXPR", "", "Filter expression (DSL)"),
        flag("fzf", "fzf", 0, "", "Interactive fuzzy finder"),
        valued("inspect", "inspect", 0, ValueKind::Text, "ID", "", "Inspect a single item by identifier"),
        choice<QueryFormat>("format", "format", "FORMAT", "", "Output format"),
        flag("count", "count", 0, "", "Show only the count"),
        flag("tree", "tree", 0, "", "Show fixture dependency tree (fixtures only)"),
        color_option(),
    };
    append(query.options, shard_options());
    return query;
}

// The about text embeds toolchain_name(), so it is fixed when the definition is built.
CommandSpec env_command() {
    return command("env", fmt::format("Print environment information (version, Python, {}, OS)", toolchain_name()));
}

CommandSpec completions_command() {
    CommandSpec completions = command("completions", "Generate shell completions");
    completions.positionals = {positional("shell", "SHELL", ValueKind::Choice, true, false,
                                          "Shell to generate completions for", choices_of<Shell>())};
    return completions;
}

// One required, repeated positional; the OUT-then-inputs meaning of its words is left to the
// consumer of MergeArgs.
CommandSpec merge_command() {
    CommandSpec merge = command("merge", "Merge the reports of shards into one report, or into the cache");
    merge.positionals = {positional("files", "FILES", ValueKind::Path, true, true,
                                    "OUT.json or OUT.xml, then the reports to merge (with --cache: the reports only)")};
    merge.options = {flag("cache", "cache", 0, "",
                          "Fold the durations and outcomes of CTRF reports into the project's cache instead")};
    return merge;
}

CommandSpec migrate_command() {
    CommandSpec migrate =
        command("migrate", "Move a pytest suite to velmora: print the changes as a diff, or apply them");
    migrate.positionals = {paths_positional("Files or directories to migrate (default: the configured test paths)")};
    migrate.options = {flag("write", "write", 0, "", "Apply the changes to the files instead of printing a diff")};
    return migrate;
}

}  // namespace

// The top level carries only --no-use-gitignore. command_from matches subcommands by name, so each
// name here must match one tested there.
CommandSpec command_definition() {
    CommandSpec top = command(kProgramName, "A fast Python test runner");
    top.options = {flag("no_use_gitignore", "no-use-gitignore", 0, "", "Disable .gitignore-aware file filtering")};
    top.subcommands = {run_command(),         debug_command(), query_command(),  env_command(),
                       completions_command(), merge_command(), migrate_command()};
    return top;
}

// A linear search that skips options without a long form, so an empty name never matches. The
// pointer points into this spec's vector and stays valid as long as the spec does, as with the
// static from definition().
const OptionSpec* CommandSpec::find_long(std::string_view long_name) const {
    for (const auto& option : options) {
        if (!option.long_name.empty() && option.long_name == long_name) return &option;
    }
    return nullptr;
}

// Options without a short form hold 0 and are skipped, so a 0 argument never matches.
const OptionSpec* CommandSpec::find_short(char short_name) const {
    for (const auto& option : options) {
        if (option.short_name != 0 && option.short_name == short_name) return &option;
    }
    return nullptr;
}

// Exact, case-sensitive comparison; an abbreviation or prefix of a subcommand name is not found.
const CommandSpec* CommandSpec::find_subcommand(std::string_view word) const {
    for (const auto& sub : subcommands) {
        if (sub.name == word) return &sub;
    }
    return nullptr;
}

// Used both for -V/--version through CLI11 and for the text returned on CallForVersion.
std::string version_line() { return fmt::format("{} {}", kProgramName, kVersion); }

// VELMORA_COMPILER_ID is a build-time string; the known ids map to a short name and any other id
// is returned as it is.
std::string_view toolchain_name() {
    std::string_view id = VELMORA_COMPILER_ID;
    if (id == "GNU") return "g++";
    if (id == "Clang" || id == "AppleClang") return "clang++";
    if (id == "MSVC") return "msvc";
    return id;
}

// ---------------------------------------------------------------------------------------------
// Building the CLI11 parser
// ---------------------------------------------------------------------------------------------

namespace {

// Decimal digits with an optional leading "+", fitting 64 bits. strtoull would also take signs,
// hex, octal and white space, and wrap on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    // One leading "+" is dropped; a lone "+" then leaves nothing and is rejected.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects before multiplying, so the product cannot wrap. For "18446744073709551615" the
        // last step has value 1844674407370955161 and digit 5, and (max-5)/10 is
        // 1844674407370955161, so it passes. The same prefix with digit 6 gives a bound of
        // 1844674407370955160 and is rejected.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Words joined with ", "; no choices give an empty string.
std::string choice_list(const std::vector<Choice>& choices) {
    std::string out;
    for (const auto& c : choices) {
        if (!out.empty()) out += ", ";
        out += c.word;
    }
    return out;
}

// Checks one value of an option; CLI11 reports a non-empty message as "NAME: message".
CLI::Validator value_validator(ValueKind kind, std::vector<Choice> choices) {
    // CLI11 treats an empty returned string as a valid value. Values parses these same strings
    // again with the same functions, so the validator and the reader must stay in step. Kinds
    // without a case here get a default validator that adds no check.
    switch (kind) {
        case ValueKind::Unsigned:
            return CLI::Validator(
                [](std::string& value) -> std::string {
                    if (parse_unsigned(value)) return {};
                    return fmt::format("invalid value '{}': expected a non-negative integer", value);
                },
                "", "unsigned");
        case ValueKind::Workers:
            return CLI::Validator(
                [](std::string& value) -> std::string {
                    auto count = parse_worker_count(value);
                    return count ? std::string() : count.error();
                },
                "", "workers");
        case ValueKind::Shard:
            return CLI::Validator(
                [](std::string& value) -> std::string {
                    auto shard = parse_shard(value);
                    return shard ? std::string() : shard.error();
                },
                "", "shard");
        case ValueKind::Choice:
            return CLI::Validator(
                [choices = std::move(choices)](std::string& value) -> std::string {
                    std::vector<std::string> words;
                    for (const auto& c : choices) {
                        if (c.word == value) return {};
                        words.emplace_back(c.word);
                    }
                    std::string message =
                        fmt::format("invalid value '{}' [possible values: {}]", value, choice_list(choices));
                    if (auto near = closest_match(value, words, kSuggestionMaxDistance)) {
                        message += fmt::format("\n\n  tip: a similar value exists: '{}'", *near);
                    }
                    return message;
                },
                "", "choice");
        default: return CLI::Validator();
    }
}

// The option's help text, followed by its values when it takes one of a closed set.
std::string describe(const std::string& help, const std::vector<Choice>& choices) {
    // With no per-choice help the values go on one bracketed line; if any choice has help, each
    // value gets its own line, and those without help show just the word.
    if (choices.empty()) return help;
    bool any_help = std::any_of(choices.begin(), choices.end(), [](const Choice& c) { return !c.help.empty(); });
    if (!any_help) return fmt::format("{}\n[possible values: {}]", help, choice_list(choices));
    std::string out = help + "\nPossible values:";
    for (const auto& c : choices) {
        out += fmt::format("\n  - {}", c.word);
        if (!c.help.empty()) out += fmt::format(": {}", c.help);
    }
    return out;
}

// Option forms as users type them: "--maxfail NUM", "--strict[=MODE]", "PATHS...".
class HelpFormatter : public CLI::Formatter {
public:
    // Explicit option text wins; add_option sets it to "[=MODE]" for bare-value options. A
    // repeated option is one whose expected maximum is CLI11's vector size. Positionals show only
    // "..." when repeated, and flags (type size 0) show nothing. Otherwise the result is " NUM",
    // giving "--maxfail NUM".
    std::string make_option_opts(const CLI::Option* opt) const override {
        const std::string& text = opt->get_option_text();
        if (!text.empty()) return text;
        bool repeated = opt->get_expected_max() == CLI::detail::expected_max_vector_size;
        if (opt->get_positional()) return repeated ? "..." : "";
        if (opt->get_type_size() == 0) return "";
        return " " + opt->get_type_name() + (repeated ? " ..." : "");
    }
};

// Produces "-n,--workers" for both forms, "-E" for a short form only, and "--maxfail" for a long
// form only.
std::string cli11_name(const OptionSpec& spec) {
    std::string names;
    if (spec.short_name != 0) names = fmt::format("-{}", spec.short_name);
    if (!spec.long_name.empty()) names += fmt::format("{}--{}", names.empty() ? "" : ",", spec.long_name);
    return names;
}

// The name CLI11 finds the option by: "--long", or "-s" when there is no long form.
std::string primary_name(const OptionSpec& spec) {
    return spec.long_name.empty() ? fmt::format("-{}", spec.short_name) : fmt::format("--{}", spec.long_name);
}

// Flags go through add_flag, so repeats are counted by count(). Valued options get an empty
// callback; their strings stay in results() for Values to read after parsing.
void add_option(CLI::App& app, const OptionSpec& spec) {
    const std::string help = describe(spec.help, spec.choices);
    CLI::Option* opt = nullptr;
    if (!spec.takes_value()) {
        opt = app.add_flag(cli11_name(spec), help);
    } else {
        opt = app.add_option(cli11_name(spec), CLI::callback_t{}, help);
        opt->type_name(std::string(spec.value_name));
        opt->check(value_validator(spec.kind, spec.choices));
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // a repeated option: the last one wins
        // Display only; prepare_words is what supplies the bare value to the parser.
        if (spec.bare_value) opt->option_text(fmt::format("[={}]", spec.value_name));
    }
    if (!spec.heading.empty()) opt->group(std::string(spec.heading));
}

// The name has no dashes, so CLI11 makes it a positional; Values finds it by the same value_name.
void add_positional(CLI::App& app, const PositionalSpec& spec) {
    CLI::Option* opt =
        app.add_option(std::string(spec.value_name), CLI::callback_t{}, describe(spec.help, spec.choices));
    opt->type_name(std::string(spec.value_name));
    // Zero to unlimited values; paths may be absent and take every remaining positional word.
    if (spec.repeated) opt->expected(0, -1)->allow_extra_args();
    if (spec.required) opt->required();
    opt->check(value_validator(spec.kind, spec.choices));
}

// Every conflict id must name an option of the same command. It runs after all options are added,
// because excludes needs both CLI11 options to exist.
void add_conflicts(CLI::App& app, const CommandSpec& spec) {
    for (const auto& option : spec.options) {
        for (std::string_view other_id : option.conflicts) {
            auto other = std::find_if(spec.options.begin(), spec.options.end(),
                                      [&](const OptionSpec& o) { return o.id == other_id; });
            app.get_option(primary_name(option))->excludes(app.get_option(primary_name(*other)));
        }
    }
}

// Help lists the groups in the order they are first added: the default group, then these.
int heading_rank(std::string_view heading) {
    constexpr std::array<std::string_view, 5> order = {"Filtering", "Execution", "Output", "Sharding", "Reports"};
    auto found = std::find(order.begin(), order.end(), heading);
    return heading.empty() ? 0 : 1 + static_cast<int>(found - order.begin());
}

// Positionals first, then options sorted stably by heading rank. CLI11 lists groups in the order
// they first appear, so this insertion order becomes the help order.
void define(CLI::App& app, const CommandSpec& spec) {
    for (const auto& positional : spec.positionals) add_positional(app, positional);
    std::vector<const OptionSpec*> in_help_order;
    for (const auto& option : spec.options) in_help_order.push_back(&option);
    std::stable_sort(in_help_order.begin(), in_help_order.end(), [](const OptionSpec* a, const OptionSpec* b) {
        return heading_rank(a->heading) < heading_rank(b->heading);
    });
    for (const OptionSpec* option : in_help_order) add_option(app, *option);
    add_conflicts(app, spec);
    if (!spec.after_help.empty()) app.footer(spec.after_help);
}

}  // namespace

// A new app per call, so no parsed state carries over between the attempts in resolve. A
// -V/--version word makes parse throw CallForVersion.
std::unique_ptr<CLI::App> build_app(const CommandSpec& spec) {
    auto app = std::make_unique<CLI::App>(spec.about, std::string(spec.name));
    app->formatter(std::make_shared<HelpFormatter>());
    app->set_version_flag("-V,--version", version_line(), "Print version");
    // At most one subcommand: a later word equal to a subcommand name is a positional of the first.
    app->require_subcommand(0, 1);
    define(*app, spec);
    for (const auto& sub_spec : spec.subcommands) {
        CLI::App* sub = app->add_subcommand(std::string(sub_spec.name), sub_spec.about);
        define(*sub, sub_spec);
    }
    return app;
}

// ---------------------------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------------------------

namespace {

// The words handed to CLI11, and the words after a "--" that are positionals whatever they look like.
struct PreparedWords {
    // Includes any bare values inserted by prepare_words; the word "--" and everything after it
    // are absent.
    std::vector<std::string> parser_words;  // program name first
    // Every word after the first "--", in typed order, whatever it looks like.
    std::vector<std::string> after_marker;  // the words after "--"
};

// Two things CLI11 2.1 does not do as this command line needs:
// - An option with a bare value takes a value only when it is attached with "=", but CLI11 would
//   read the next word as its value; a bare occurrence is therefore rewritten to the option
//   followed by its bare value as a separate word (which also works for an empty bare value).
// - Words after "--" inside a subcommand are not taken as positionals; they are set aside here and
//   appended to the command's positionals after parsing.
// The walk follows the parser: it skips the values of options that take one, and switches to a
// subcommand's options at its word.
PreparedWords prepare_words(const CommandSpec& top, const std::vector<std::string>& args) {
    // For example, "velmora run --strict tests/" becomes [velmora, run, --strict, abort, tests/].
    // "--strict=enforce" contains "=", so it is passed through untouched. Only the top command
    // switches to a subcommand, and only on a word that is not an option's value.
    PreparedWords out;
    const CommandSpec* command = &top;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (i == 0) {
            out.parser_words.push_back(word);
            continue;
        }
        if (word == "--") {
            // Later "--" words are kept as ordinary words in this list.
            out.after_marker.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        out.parser_words.push_back(word);
        bool value_follows = false;
        if (word.starts_with("--")) {
            const OptionSpec* option =
                word.find('=') == std::string::npos ? command->find_long(std::string_view(word).substr(2)) : nullptr;
            if (option != nullptr && option->bare_value) {
                out.parser_words.emplace_back(*option->bare_value);
            } else if (option != nullptr && option->takes_value()) {
                value_follows = true;
            }
        } else if (word.size() > 1 && word[0] == '-') {
            // Walks a bundle such as "-xn" flag by flag until one takes a value or a letter is not
            // an option of the current command.
            for (std::size_t k = 1; k < word.size(); ++k) {
                const OptionSpec* option = command->find_short(word[k]);
                if (option == nullptr) break;
                if (option->takes_value()) {
                    // In "-xn 4", x is a flag and n takes a value at the last letter, so "4" is
                    // copied along and never examined as a subcommand word.
                    value_follows = k + 1 == word.size();  // "-n 4"; in "-n4" the value is attached
                    break;
                }
            }
        } else if (command == &top) {
            // A word such as "run" after the subcommand stays a positional, in line with
            // require_subcommand(0, 1).
            if (const CommandSpec* sub = top.find_subcommand(word)) command = sub;
        }
        // The value word is consumed here, so a value like "run" or "--" is not examined again.
        if (value_follows && i + 1 < args.size()) out.parser_words.push_back(args[++i]);
    }
    return out;
}

// Reads the parsed values of one command by field id.
class Values {
public:
    // Holds references only; the app and spec must outlive it. Every read searches the spec by id.
    Values(const CLI::App& app, const CommandSpec& spec) : app_(app), spec_(spec) {}

    // Present at least once.
    bool flag(std::string_view id) const { return option(id).count() > 0; }

    // Saturates rather than wraps: 300 -v flags read back as 255.
    std::uint8_t counter(std::string_view id) const {
        return static_cast<std::uint8_t>(std::min<std::size_t>(option(id).count(), 255));
    }

    // The last value given. A bare-value option that was typed bare reads back as the inserted
    // bare value, e.g. "" for --affected.
    std::optional<std::string> text(std::string_view id) const {
        const auto& results = option(id).results();
        if (results.empty()) return std::nullopt;
        return results.back();
    }

    // The validator already rejected malformed values, so nullopt here means the option was
    // absent.
    std::optional<std::uint64_t> number(std::string_view id) const {
        auto value = text(id);
        return value ? parse_unsigned(*value) : std::nullopt;
    }

    // The same re-parse as number, through parse_worker_count; a failed parse also reads as
    // absent.
    std::optional<WorkerCount> workers(std::string_view id) const {
        auto value = text(id);
        if (!value) return std::nullopt;
        auto count = parse_worker_count(*value);
        return count ? std::optional(*count) : std::nullopt;
    }

    // Re-parses with parse_shard, the same check the Shard validator applied.
    std::optional<ShardSpec> shard(std::string_view id) const {
        auto value = text(id);
        if (!value) return std::nullopt;
        auto spec = parse_shard(*value);
        return spec ? std::optional(*spec) : std::nullopt;
    }

    // Converts the last value with parse_enum<E>; absent stays absent.
    template <class E>
    std::optional<E> choice(std::string_view id) const {
        auto value = text(id);
        return value ? parse_enum<E>(*value) : std::nullopt;
    }

    // All values in typed order, because parse hands CLI11 the words reversed and CLI11 consumes
    // them from the back.
    std::vector<std::string> words(std::string_view id) const { return option(id).results(); }

private:
    // Options are searched before positionals. An id found in neither throws logic_error: an id
    // mismatch in this file, not bad user input.
    const CLI::Option& option(std::string_view id) const {
        for (const auto& o : spec_.options) {
            if (o.id == id) return *app_.get_option(primary_name(o));
        }
        for (const auto& p : spec_.positionals) {
            if (p.id == id) return *app_.get_option(std::string(p.value_name));
        }
        throw std::logic_error(fmt::format("no option '{}' in '{}'", id, spec_.name));
    }

    const CLI::App& app_;
    const CommandSpec& spec_;
};

// Shared by run_from and debug_from, whose commands both append filtering_options.
FilteringArgs filtering_from(const Values& v) {
    return {v.text("expression"), v.text("affected"), v.text("keyword"), v.text("markexpr")};
}
// The three are kept as given; the excludes rules have already rejected any two together.
FailedFilterArgs failed_filter_from(const Values& v) {
    return {v.choice<FailedMode>("failed"), v.flag("lf"), v.flag("ff")};
}
// Shard validity was checked while parsing; the --durations-from rule is not checked here.
ShardArgs sharding_from(const Values& v) { return {v.shard("shard"), v.text("durations_from")}; }
// The count and the explicit level are kept apart for verbosity_conflict to judge.
VerbosityArgs verbosity_from(const Values& v) { return {v.counter("verbose_count"), v.choice<Verbosity>("verbose")}; }

// node_ids stays empty here; partition_command fills it from paths after resolution.
RunArgs run_from(const Values& v) {
    RunArgs run;
    run.paths = v.words("paths");
    run.filtering = filtering_from(v);
    run.failed_filter = failed_filter_from(v);
    run.verbosity = verbosity_from(v);
    run.exitfirst = v.flag("exitfirst");
    run.maxfail = v.number("maxfail");
    run.serial = v.flag("serial");
    run.doctest_modules = v.flag("doctest_modules");
    run.workers = v.workers("workers");
    run.schedule = v.choice<ScheduleStrategy>("schedule");
    run.timeout = v.number("timeout");
    run.retries = v.number("retries");
    run.strict = v.choice<StrictMode>("strict");
    run.quiet = v.counter("quiet");
    run.tb = v.choice<TbStyle>("tb");
    run.show_locals = v.flag("show_locals");
    run.show_internals = v.flag("show_internals");
    run.tips = v.flag("tips");
    run.warnings = v.flag("warnings");
    run.color = v.choice<ColorMode>("color");
    run.durations = v.number("durations");
    run.collection_profile = v.flag("collection_profile");
    run.keep_tmp = v.choice<KeepTmpMode>("keep_tmp");
    run.sharding = sharding_from(v);
    run.json = v.text("json");
    run.junit_xml = v.text("junit_xml");
    run.ci = v.choice<CiProvider>("ci");
    run.cov = v.flag("cov");
    run.cov_report = v.choice<CovReportFormat>("cov_report");
    run.no_capture = v.flag("no_capture");
    run.collect_only = v.flag("collect_only");
    return run;
}

// Reads the same shared groups as run, plus "always".
DebugArgs debug_from(const Values& v) {
    DebugArgs debug;
    debug.paths = v.words("paths");
    debug.always = v.flag("always");
    debug.filtering = filtering_from(v);
    debug.failed_filter = failed_filter_from(v);
    debug.verbosity = verbosity_from(v);
    debug.quiet = v.counter("quiet");
    debug.tb = v.choice<TbStyle>("tb");
    debug.show_locals = v.flag("show_locals");
    debug.keep_tmp = v.choice<KeepTmpMode>("keep_tmp");
    debug.color = v.choice<ColorMode>("color");
    debug.sharding = sharding_from(v);
    return debug;
}

QueryArgs query_from(const Values& v) {
    QueryArgs query;
    // resource is a required positional, so the Tests fallback only applies if the conversion
    // yields nothing.
    query.resource = v.choice<ResourceKind>("resource").value_or(ResourceKind::Tests);
    query.expression = v.text("expression");
    query.fzf = v.flag("fzf");
    query.inspect = v.text("inspect");
    query.format = v.choice<QueryFormat>("format");
    query.count = v.flag("count");
    query.tree = v.flag("tree");
    query.color = v.choice<ColorMode>("color");
    query.sharding = sharding_from(v);
    query.paths = v.words("paths");
    return query;
}

// require_subcommand(0, 1) allows at most one selected subcommand. No subcommand gives nullopt,
// which resolve treats as a bare run.
std::optional<Command> command_from(const CLI::App& app, const CommandSpec& top) {
    for (const CLI::App* sub : app.get_subcommands()) {
        const CommandSpec* found = top.find_subcommand(sub->get_name());
        if (found == nullptr) continue;
        const CommandSpec& spec = *found;
        Values values(*sub, spec);
        if (spec.name == "run") return run_from(values);
        if (spec.name == "debug") return debug_from(values);
        if (spec.name == "query") return query_from(values);
        if (spec.name == "env") return EnvArgs{};
        // files and paths keep their typed order; merge's OUT word is not separated from the
        // inputs here.
        if (spec.name == "merge") return MergeArgs{values.words("files"), values.flag("cache")};
        if (spec.name == "migrate") return MigrateArgs{values.words("paths"), values.flag("write")};
        if (spec.name == "completions") {
            // shell is required, so Bash is only a fallback.
            return CompletionsArgs{values.choice<Shell>("shell").value_or(Shell::Bash)};
        }
    }
    return std::nullopt;
}

// A successful parse; resolve inverts no_use_gitignore into ResolvedCli::use_gitignore.
struct Parsed {
    bool no_use_gitignore = false;
    std::optional<Command> command;  // absent when no subcommand was typed
};

// resolve reads reached_subcommand only on failure, to decide whether to retry as `run`.
struct Attempt {
    std::expected<Parsed, CliDisplay> outcome;
    bool reached_subcommand = false;  // the parser had entered a subcommand when it stopped
};

// The hint names the selected subcommand when there is one, so its help is suggested rather than
// the top-level help.
std::string render_error(const CLI::App& app, std::string_view message) {
    std::string command = std::string(kProgramName);
    auto selected = app.get_subcommands();
    if (!selected.empty()) command += " " + selected.front()->get_name();
    return fmt::format("error: {}\n\nFor more information, try '{} --help'.", message, command);
}

// Appends the words typed after "--" to the command's positionals; false when it takes none.
bool add_marked_positionals(Command& command, const std::vector<std::string>& words) {
    // Only commands with a paths member accept the words: run, debug, query and migrate. Merge,
    // env and completions reject them, so "merge out.json -- a.json" ends in an error.
    if (words.empty()) return true;
    return std::visit(
        [&](auto& args) {
            if constexpr (requires { args.paths; }) {
                args.paths.insert(args.paths.end(), words.begin(), words.end());
                return true;
            }
            return false;
        },
        command);
}

Attempt parse(const CommandSpec& top, const std::vector<std::string>& args) {
    auto app = build_app(top);
    PreparedWords prepared = prepare_words(top, args);
    const std::vector<std::string>& words = prepared.parser_words;
    // CLI11 consumes the words from the back, and takes them without the program name.
    std::vector<std::string> reversed(words.rbegin(), words.rend() - 1);
    try {
        app->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Help and version are always reported as reached, though resolve returns any display
        // without checking that.
        return {std::unexpected(CliDisplay{CliDisplay::Kind::Help, app->help()}), true};
    } catch (const CLI::CallForAllHelp&) {
        return {std::unexpected(CliDisplay{CliDisplay::Kind::Help, app->help("", CLI::AppFormatMode::All)}), true};
    } catch (const CLI::CallForVersion&) {
        return {std::unexpected(CliDisplay{CliDisplay::Kind::Version, version_line() + "\n"}), true};
    } catch (const CLI::ExtrasError&) {
        // CLI11 lists the words back to front; name them in the order they were typed.
        std::vector<std::string> extras = app->remaining(true);
        std::string message = fmt::format("The following argument{} not expected: {}",
                                          extras.size() == 1 ? " was" : "s were", fmt::join(extras, " "));
        return {std::unexpected(CliDisplay{CliDisplay::Kind::Error, render_error(*app, message)}),
                !app->get_subcommands().empty()};
    } catch (const CLI::Error& error) {
        return {std::unexpected(CliDisplay{CliDisplay::Kind::Error, render_error(*app, error.what())}),
                !app->get_subcommands().empty()};
    }
    Parsed parsed;
    // Defined only on the top-level app, so it is read there and not from the subcommand.
    parsed.no_use_gitignore = app->get_option("--no-use-gitignore")->count() > 0;
    parsed.command = command_from(*app, top);
    // With no command, any words after "--" make the parse fail.
    bool has_positionals =
        parsed.command ? add_marked_positionals(*parsed.command, prepared.after_marker) : prepared.after_marker.empty();
    if (!has_positionals) {
        std::string unexpected = fmt::format("{}", fmt::join(prepared.after_marker, " "));
        std::string message = fmt::format("error: The following arguments were not expected: {}", unexpected);
        // Built directly, without render_error's help hint.
        return {std::unexpected(CliDisplay{CliDisplay::Kind::Error, message}), parsed.command.has_value()};
    }
    return {std::move(parsed), true};
}

// Built once on first use and kept for the program's life, so find_* pointers into it stay valid.
const CommandSpec& definition() {
    static const CommandSpec spec = command_definition();
    return spec;
}

// Splits node ids out of the paths of run and debug before returning.
ResolvedCli resolved(Command command, bool no_use_gitignore) {
    partition_command(command);
    return ResolvedCli{std::move(command), !no_use_gitignore};
}

}  // namespace

// An empty argument list is treated as the program name alone, which resolves to run with
// defaults.
std::expected<ResolvedCli, CliDisplay> resolve(const std::vector<std::string>& args) {
    const CommandSpec& top = definition();
    std::vector<std::string> argv = args.empty() ? std::vector<std::string>{std::string(kProgramName)} : args;

    Attempt first = parse(top, argv);
    if (first.outcome) {
        if (first.outcome->command)
            return resolved(std::move(*first.outcome->command), first.outcome->no_use_gitignore);
        // No subcommand typed: run with every option at its default.
        Attempt defaults = parse(top, {argv[0], "run"});
        if (!defaults.outcome) return std::unexpected(std::move(defaults.outcome.error()));
        return resolved(std::move(*defaults.outcome->command), first.outcome->no_use_gitignore);
    }

    CliDisplay& first_error = first.outcome.error();
    // A failure inside a typed subcommand is that subcommand's error: reading "velmora debug
    // --maxfail 3" as "velmora run debug --maxfail 3" would run the tests under a path "debug".
    if (first_error.is_display() || argv.size() <= 1 || first.reached_subcommand) {
        return std::unexpected(std::move(first_error));
    }

    // Retry with the default subcommand: global flags first, then "run", then the rest in order.
    std::vector<std::string> retry{argv[0]};
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--no-use-gitignore") retry.push_back(argv[i]);
    }
    retry.emplace_back("run");
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] != "--no-use-gitignore") retry.push_back(argv[i]);
    }
    Attempt second = parse(top, retry);
    // Any successful retry selects run.
    if (second.outcome && second.outcome->command) {
        return resolved(std::move(*second.outcome->command), second.outcome->no_use_gitignore);
    }
    // The words were meant for `run`: its parse names the real fault ("velmora -n 0" is a bad
    // worker count, not three unexpected words).
    if (!second.outcome) return std::unexpected(std::move(second.outcome.error()));
    // Reached only if the retry parsed without a command; the first error then stands.
    return std::unexpected(std::move(first_error));
}

// ---------------------------------------------------------------------------------------------
// Positional words
// ---------------------------------------------------------------------------------------------

std::pair<std::vector<std::string>, std::vector<NodeId>> partition_positionals(const std::vector<std::string>& words) {
    std::vector<std::string> paths;
    std::vector<NodeId> node_ids;
    auto add_path = [&](std::string_view path) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.emplace_back(path);
    };
    for (const std::string& word : words) {
        std::size_t sep = word.find("::");
        if (sep == std::string::npos) {
            add_path(word);
            continue;
        }
        node_ids.emplace_back(word);
        // Splits at the first "::", so "a.py::Cls::test" gives the file "a.py".
        std::string_view file = std::string_view(word).substr(0, sep);
        // A glob in the file part selects by pattern; there is no single file to collect.
        if (file.find_first_of("*?[") == std::string_view::npos) add_path(file);
    }
    return {std::move(paths), std::move(node_ids)};
}

// Only RunArgs and DebugArgs have node_ids; the paths of query and migrate are left as typed.
void partition_command(Command& command) {
    auto split = [](auto& args) {
        auto [paths, node_ids] = partition_positionals(args.paths);
        args.paths = std::move(paths);
        args.node_ids = std::move(node_ids);
    };
    if (auto* run = std::get_if<RunArgs>(&command)) split(*run);
    if (auto* debug = std::get_if<DebugArgs>(&command)) split(*debug);
}

}  // namespace velmora::config::cli
