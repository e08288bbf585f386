// The command line: resolution, option values, conflicts, validation and the edit distance.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "config/args.h"
#include "config/cli.h"
#include "config/edit_distance.h"

namespace velmora::config {
namespace {

// Splits a line on whitespace into argv-style words and puts "velmora" in the program-name slot,
// so the parser sees the same shape as a real invocation. Quotes are not interpreted, so no word
// can contain a space. For example, "run -x" gives {"velmora", "run", "-x"}, and the empty line
// gives just {"velmora"}.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words{"velmora"};
    std::istringstream in(line);
    // Stream extraction skips runs of whitespace, so doubled or trailing spaces never yield empty
    // words.
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// On failure the expected holds a CliDisplay. Its kind tells help and version output apart from
// errors, and its text is what would be printed.
std::expected<ResolvedCli, CliDisplay> resolve_line(const std::string& line) { return cli::resolve(words_of(line)); }

// Returns the RunArgs of a line that has to resolve to the run command. On either failure it
// records a non-fatal failure and returns a default RunArgs, so the caller's later checks still
// run against defaults instead of aborting the test.
RunArgs run_of(const std::string& line) {
    auto resolved = resolve_line(line);
    if (!resolved) {
        ADD_FAILURE() << "'" << line << "' did not resolve: " << resolved.error().text;
        return {};
    }
    // get_if gives null instead of throwing when the variant holds another command such as debug
    // or query.
    auto* run = std::get_if<RunArgs>(&resolved->command);
    if (run == nullptr) {
        ADD_FAILURE() << "'" << line << "' is not a run command";
        return {};
    }
    return *run;
}

// Turns node ids back into their text so they can be compared with plain string vectors.
std::vector<std::string> node_texts(const std::vector<NodeId>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.str());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Which command a line resolves to
// ---------------------------------------------------------------------------------------------

struct CommandCase {
    std::string line;
    // The checks compare this directly with the variant's index(), so the order of the command
    // alternatives in ResolvedCli is part of what these cases assert.
    std::size_t command_index;  // run, debug, query, env, completions
    bool use_gitignore;
    // Checked only when the resolved command is run; for other commands it is ignored.
    std::vector<std::string> paths;
};

// Covers the global --no-use-gitignore flag before and after the command words, lines without a
// subcommand that end up as run, and words after a subcommand or after -- that become paths even
// when they look like subcommands or options.
TEST(CliResolve, CommandAndGitignoreFlag) {
    const std::vector<CommandCase> cases = {
        {"", 0, true, {}},
        {"--no-use-gitignore", 0, false, {}},
        {"run", 0, true, {}},
        {"--no-use-gitignore run tests", 0, false, {"tests"}},
        {"tests/ -x", 0, true, {"tests/"}},  // retried as "run tests/ -x"
        {"-x --no-use-gitignore", 0, false, {}},  // retried as "--no-use-gitignore run -x"
        {"tests --no-use-gitignore --lf", 0, false, {"tests"}},
        {"debug", 1, true, {}},
        {"query tests", 2, true, {}},
        {"env", 3, true, {}},
        {"--no-use-gitignore env", 3, false, {}},
        {"completions zsh", 4, true, {}},
        {"run env", 0, true, {"env"}},  // a later subcommand word is a path
        {"run -- --strict", 0, true, {"--strict"}},
        {"run a -- -x --help", 0, true, {"a", "-x", "--help"}},
        {"-- -x", 0, true, {"-x"}},  // retried as "run -- -x"
        {"-x -- b", 0, true, {"b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto resolved = resolve_line(c.line);
        // An ASSERT inside the loop returns from the whole test, so the first line that fails to
        // resolve stops the remaining cases.
        ASSERT_TRUE(resolved) << resolved.error().text;
        EXPECT_EQ(resolved->command.index(), c.command_index);
        EXPECT_EQ(resolved->use_gitignore, c.use_gitignore);
        if (auto* run = std::get_if<RunArgs>(&resolved->command)) {
            EXPECT_EQ(run->paths, c.paths);
        }
    }
}

// A line with no words still gives a run command, with every optional setting unset or false and
// both counters at zero.
TEST(CliResolve, DefaultsOfABareRun) {
    RunArgs run = run_of("");
    EXPECT_FALSE(run.exitfirst);
    EXPECT_FALSE(run.maxfail);
    EXPECT_FALSE(run.workers);
    EXPECT_FALSE(run.strict);
    EXPECT_FALSE(run.keep_tmp);
    EXPECT_FALSE(run.filtering.affected);
    EXPECT_EQ(run.verbosity.verbose_count, 0);
    // No words means no paths; the command does not add a default directory at this stage.
    EXPECT_TRUE(run.paths.empty());
}

struct DisplayCase {
    std::string line;
    CliDisplay::Kind kind;
    // Matched as a substring, so wording around it can change without breaking the case.
    std::string contains;  // a piece of the rendered text
};

// Every line here has to fail to resolve. Help and version requests come back on the error side as
// displays, and parse or rule faults come back as errors; each rendered text must contain the
// expected piece.
TEST(CliResolve, DisplaysAndErrors) {
    using K = CliDisplay::Kind;
    const std::vector<DisplayCase> cases = {
        {"--help", K::Help, "Usage: velmora"},
        {"-h", K::Help, "Subcommands:"},
        {"--version", K::Version, "velmora 1.0.0-alpha.2\n"},
        {"-V", K::Version, "velmora 1.0.0-alpha.2\n"},
        {"run --help", K::Help, "Usage: velmora run"},
        {"tests/ --help", K::Help, "Usage: velmora"},  // no retry: the first parse asked for help
        {"query -h", K::Help, "RESOURCES:"},
        {"--bogus", K::Error, "The following argument was not expected: --bogus\n"},
        // Without a subcommand the words are run's: its parse names the fault.
        {"--serial -n 2", K::Error, "excludes"},
        {"-n 0", K::Error, "--workers: worker count must be at least 1"},
        {"--tb=short", K::Error, "invalid value 'short'"},
        {"run --bogus", K::Error, "--bogus"},
        {"run -V", K::Error, "-V"},  // the version flag is top-level only
        {"run --no-use-gitignore", K::Error, "--no-use-gitignore"},
        {"query", K::Error, "RESOURCE is required"},
        {"query bogus", K::Error, "invalid value 'bogus'"},
        {"completions", K::Error, "SHELL is required"},
        {"completions tcsh", K::Error, "invalid value 'tcsh'"},
        {"run --color Always", K::Error, "invalid value 'Always'"},  // matched exactly
        {"run --tb long", K::Error, "[possible values: detail, line, no]"},
        {"run --schedule longest", K::Error, "--schedule"},
        {"run --failed sometimes", K::Error, "--failed"},
        {"run --strict=ENFORCE", K::Error, "--strict"},
        {"run --keep-tmp=never", K::Error, "--keep-tmp"},
        {"run --verbose=loud", K::Error, "--verbose"},
        {"run --cov-report pdf", K::Error, "--cov-report"},
        {"query tests --format csv", K::Error, "--format"},
        {"run -n 0", K::Error, "--workers: worker count must be at least 1"},
        {"run -n four", K::Error, "--workers: expected \"auto\" or a positive integer, got \"four\""},
        {"run --workers -1", K::Error, "got \"-1\""},
        {"run -n 99999999999999999999999", K::Error, "got \"99999999999999999999999\""},
        {"run --maxfail 18446744073709551616", K::Error, "--maxfail"},  // 2^64 does not fit
        {"run --maxfail -1", K::Error, "--maxfail"},
        {"run --maxfail 0x10", K::Error, "--maxfail"},
        {"run --retries ++1", K::Error, "--retries"},
        {"run --durations 1e3", K::Error, "--durations"},
        {"run --timeout 1.5", K::Error, "--timeout"},
        {"run --maxfail", K::Error, "--maxfail"},
        {"run --serial -n 2", K::Error, "excludes"},
        {"run -n 2 --serial", K::Error, "excludes"},
        {"run --lf --failed only", K::Error, "excludes"},
        {"run --ff --failed first", K::Error, "excludes"},
        {"run --ff --lf", K::Error, "excludes"},
        {"debug --lf --ff", K::Error, "excludes"},
        // Inside a typed subcommand there is no retry: "debug" must not become a path of run.
        {"debug --maxfail 3", K::Error, "--maxfail"},
        {"query tests -x", K::Error, "-x"},
        {"env -- x", K::Error, "x"},
        {"completions bash -- x", K::Error, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto resolved = resolve_line(c.line);
        // A line that resolved would make error() meaningless below, so this stops the test.
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().kind, c.kind) << resolved.error().text;
        // A substring check keeps each case independent of the full message layout.
        EXPECT_NE(resolved.error().text.find(c.contains), std::string::npos) << resolved.error().text;
    }
}

// Errors begin with "error: " and point the user to the help of the subcommand whose parse failed,
// here run.
TEST(CliResolve, ErrorsNameTheCommandToAskForHelp) {
    auto resolved = resolve_line("run --bogus");
    ASSERT_FALSE(resolved);
    EXPECT_TRUE(resolved.error().text.starts_with("error: "));
    EXPECT_NE(resolved.error().text.find("velmora run --help"), std::string::npos);
}

// A near-miss enum value makes the error quote the nearest valid choice, the same choice
// closest_match makes.
TEST(CliResolve, MistypedEnumValueSuggestsTheNearOne) {
    auto resolved = resolve_line("run --color alwys");
    ASSERT_FALSE(resolved);
    EXPECT_NE(resolved.error().text.find("'always'"), std::string::npos) << resolved.error().text;
}

// ---------------------------------------------------------------------------------------------
// Option values
// ---------------------------------------------------------------------------------------------

TEST(CliValues, BareValuesNeedAnEqualsSign) {
    // Without "=", the next word is not taken as --strict's value. The flag falls back to its bare
    // mode, Abort, and "enforce" becomes a path.
    RunArgs bare = run_of("--strict enforce");
    EXPECT_EQ(bare.strict, StrictMode::Abort);
    EXPECT_EQ(bare.paths, std::vector<std::string>{"enforce"});

    // With "=" the value is bound, so the mode is Enforce and no path is left over.
    EXPECT_EQ(run_of("--strict=enforce").strict, StrictMode::Enforce);
    // A bare --keep-tmp means Failed; like --strict, it binds a value only through "=", so a
    // following word stays a path.
    EXPECT_EQ(run_of("run --keep-tmp").keep_tmp, KeepTmpMode::Failed);
    EXPECT_EQ(run_of("run --keep-tmp=always").keep_tmp, KeepTmpMode::Always);
    EXPECT_EQ(run_of("run --keep-tmp tests").paths, std::vector<std::string>{"tests"});
    // A bare --affected gives an engaged but empty reference, which is distinct from the unset
    // default seen in DefaultsOfABareRun.
    EXPECT_EQ(run_of("--affected").filtering.affected, std::string(""));
    EXPECT_EQ(run_of("--affected=origin/main").filtering.affected, std::string("origin/main"));
    // Same rule for --affected: "main" is a path, not the reference.
    RunArgs affected_then_path = run_of("--affected main");
    EXPECT_EQ(affected_then_path.filtering.affected, std::string(""));
    EXPECT_EQ(affected_then_path.paths, std::vector<std::string>{"main"});
    // --verbose alone selects Detailed, and --verbose=full selects Full. A spaced word after
    // --verbose is a path, as the next line shows.
    EXPECT_EQ(run_of("--verbose").verbosity.verbose, Verbosity::Detailed);
    EXPECT_EQ(run_of("--verbose=full").verbosity.verbose, Verbosity::Full);
    EXPECT_EQ(run_of("--verbose normal").paths, std::vector<std::string>{"normal"});
}

// The pass that handles bare-value options has to skip words consumed as values of other options
// and everything after --. Otherwise "--strict" after -E would be read as the strict flag.
TEST(CliValues, BareRewriteFollowsOptionValuesAndDoubleDash) {
    // "--strict" here is the value of -E and of --json, not the option.
    EXPECT_EQ(run_of("-E --strict").filtering.expression, std::string("--strict"));
    EXPECT_FALSE(run_of("-E --strict").strict);
    EXPECT_EQ(run_of("--json --keep-tmp").json, std::string("--keep-tmp"));
    // In the cluster -xE the last letter takes the next word as its value, so that pass must also
    // see through combined short flags.
    EXPECT_EQ(run_of("-xE --strict").filtering.expression, std::string("--strict"));
    EXPECT_EQ(run_of("run -- --keep-tmp").paths, std::vector<std::string>{"--keep-tmp"});
}

// Each v adds one to verbose_count, whether clustered or repeated. A run of 300 v's stops at 255
// instead of reaching 300.
TEST(CliValues, CountedVerbositySaturates) {
    EXPECT_EQ(run_of("-v").verbosity.verbose_count, 1);
    EXPECT_EQ(run_of("-vvv").verbosity.verbose_count, 3);
    EXPECT_EQ(run_of("-v -v").verbosity.verbose_count, 2);
    EXPECT_EQ(run_of("-" + std::string(300, 'v')).verbosity.verbose_count, 255);
}

// -q and --quiet add to the same counter, so "-q --quiet" gives 2. A q at the end of the cluster
// -xq counts once, and debug keeps a quiet count of its own.
TEST(CliValues, QuietIsCountedInBothForms) {
    EXPECT_EQ(run_of("").quiet, 0);
    EXPECT_EQ(run_of("-q").quiet, 1);
    EXPECT_EQ(run_of("-qq").quiet, 2);
    EXPECT_EQ(run_of("-q --quiet").quiet, 2);
    EXPECT_EQ(run_of("-xq").quiet, 1);
    auto debug = resolve_line("debug -qq");
    ASSERT_TRUE(debug) << debug.error().text;
    EXPECT_EQ(std::get<DebugArgs>(debug->command).quiet, 2);
}

// Unsigned options accept a leading plus and zero, and --timeout takes the largest 64-bit value.
// Worker counts take auto in any letter case, an optional plus, or a value glued to -n as in -n3.
TEST(CliValues, NumbersAndWorkers) {
    EXPECT_EQ(run_of("--maxfail +3").maxfail, 3u);
    EXPECT_EQ(run_of("--maxfail 0").maxfail, 0u);
    EXPECT_EQ(run_of("--retries 2").retries, 2u);
    EXPECT_EQ(run_of("--durations 10").durations, 10u);
    EXPECT_EQ(run_of("--timeout 18446744073709551615").timeout, 18446744073709551615ull);
    EXPECT_EQ(run_of("-n auto").workers, WorkerCount::automatic());
    EXPECT_EQ(run_of("-n AUTO").workers, WorkerCount::automatic());
    EXPECT_EQ(run_of("-n +4").workers, WorkerCount::of(4));
    EXPECT_EQ(run_of("--workers 2").workers, WorkerCount::of(2));
    EXPECT_EQ(run_of("-n3").workers, WorkerCount::of(3));
}

// One long run line sets every run option, so a value landing in a neighbouring field shows up as
// a mismatch.
TEST(CliValues, EveryRunOptionReachesItsField) {
    RunArgs run = run_of(
        "run a.py -E name(x) --affected=HEAD~1 --ff -q --tb line --tips --warnings --color never "
        "--durations 5 --collection-profile --json r.json --junit-xml r.xml --cov --cov-report html "
        "--schedule random --timeout 30 --retries 1 --doctest-modules --show-internals --show-locals");
    EXPECT_EQ(run.paths, std::vector<std::string>{"a.py"});
    EXPECT_EQ(run.filtering.expression, std::string("name(x)"));
    EXPECT_EQ(run.filtering.affected, std::string("HEAD~1"));
    EXPECT_TRUE(run.failed_filter.ff);
    // quiet is a count; one -q makes it 1, which EXPECT_TRUE accepts.
    EXPECT_TRUE(run.quiet);
    EXPECT_EQ(run.tb, TbStyle::Line);
    EXPECT_TRUE(run.tips);
    EXPECT_TRUE(run.warnings);
    EXPECT_EQ(run.color, ColorMode::Never);
    EXPECT_EQ(run.durations, 5u);
    EXPECT_TRUE(run.collection_profile);
    EXPECT_EQ(run.json, std::string("r.json"));
    EXPECT_EQ(run.junit_xml, std::string("r.xml"));
    EXPECT_TRUE(run.cov);
    EXPECT_EQ(run.cov_report, CovReportFormat::Html);
    EXPECT_EQ(run.schedule, ScheduleStrategy::Random);
    EXPECT_EQ(run.timeout, 30u);
    EXPECT_EQ(run.retries, 1u);
    EXPECT_TRUE(run.doctest_modules);
    EXPECT_TRUE(run.show_internals);
    EXPECT_TRUE(run.show_locals);
}

TEST(CliValues, DebugQueryAndCompletionsFields) {
    // The debug line mixes -vv with --verbose=full. The parser keeps both, and only validate(),
    // which this test does not call, rejects such a mix.
    auto debug = resolve_line("debug t.py::test_a --always -vv --verbose=full --keep-tmp --lf --color always -q");
    ASSERT_TRUE(debug) << debug.error().text;
    const auto& d = std::get<DebugArgs>(debug->command);
    // debug splits t.py::test_a into the path before :: and the whole node id, as run does.
    EXPECT_EQ(d.paths, std::vector<std::string>{"t.py"});
    EXPECT_EQ(node_texts(d.node_ids), std::vector<std::string>{"t.py::test_a"});
    EXPECT_TRUE(d.always);
    EXPECT_EQ(d.verbosity.verbose_count, 2);
    EXPECT_EQ(d.verbosity.verbose, Verbosity::Full);
    // A bare --keep-tmp means Failed in debug as it does in run.
    EXPECT_EQ(d.keep_tmp, KeepTmpMode::Failed);
    EXPECT_TRUE(d.failed_filter.lf);
    EXPECT_EQ(d.color, ColorMode::Always);
    EXPECT_TRUE(d.quiet);

    // query takes the resource word first, then positional words, and "a/::b" stays one word.
    auto query = resolve_line("query fixtures a/::b src -E shared() --inspect db --format jsonl --count --tree --fzf");
    ASSERT_TRUE(query) << query.error().text;
    const auto& q = std::get<QueryArgs>(query->command);
    EXPECT_EQ(q.resource, ResourceKind::Fixtures);
    EXPECT_EQ(q.paths, (std::vector<std::string>{"a/::b", "src"}));  // query paths are not split
    EXPECT_EQ(q.expression, std::string("shared()"));
    EXPECT_EQ(q.inspect, std::string("db"));
    EXPECT_EQ(q.format, QueryFormat::Jsonl);
    // One expectation covers the three query flags together.
    EXPECT_TRUE(q.count && q.tree && q.fzf);

    auto completions = resolve_line("completions powershell");
    ASSERT_TRUE(completions);
    // Shell names are matched as lower-case words, as the tcsh and Always error cases also show.
    EXPECT_EQ(std::get<CompletionsArgs>(completions->command).shell, Shell::Powershell);
}

// ---------------------------------------------------------------------------------------------
// Positional words: paths and node ids
// ---------------------------------------------------------------------------------------------

struct PartitionCase {
    // The positional words as typed, then the paths and node ids the split is expected to give.
    std::vector<std::string> words;
    std::vector<std::string> paths;
    std::vector<std::string> node_ids;
};

// A word containing :: is kept whole as a node id, and the text before its first :: joins the
// paths unless it holds *, ? or [. Paths keep first-seen order without repeats, while node ids
// keep repeats. For example, tests, tests, tests/a.py::x, tests/a.py gives the paths tests and
// tests/a.py and one node id.
TEST(CliPartition, PathsAndNodeIds) {
    const std::vector<PartitionCase> cases = {
        {{"tests/test_a.py::test_x", "tests/test_a.py::test_y"},
         {"tests/test_a.py"},
         {"tests/test_a.py::test_x", "tests/test_a.py::test_y"}},
        {{"tests/test_*.py::test_x"}, {}, {"tests/test_*.py::test_x"}},
        {{"t?.py::a", "t[ab].py::b"}, {}, {"t?.py::a", "t[ab].py::b"}},
        {{"tests", "tests", "tests/a.py::x", "tests/a.py"}, {"tests", "tests/a.py"}, {"tests/a.py::x"}},
        {{"a.py::x", "a.py::x"}, {"a.py"}, {"a.py::x", "a.py::x"}},  // node ids are kept as typed
        {{"::x"}, {""}, {"::x"}},
        {{"a.py::C::test[1::2]"}, {"a.py"}, {"a.py::C::test[1::2]"}},
        {{"./a.py", "a.py"}, {"./a.py", "a.py"}, {}},  // not normalised here
    };
    for (const auto& c : cases) {
        // partition_positionals returns the paths and node ids as a pair, unpacked here.
        auto [paths, node_ids] = cli::partition_positionals(c.words);
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(node_texts(node_ids), c.node_ids);
    }
}

// Going through resolve, run's positional words get the same split as calling
// partition_positionals directly.
TEST(CliPartition, AppliedToRunAndDebugOnly) {
    RunArgs run = run_of("tests/test_a.py::test_x tests/test_a.py::test_y");
    EXPECT_EQ(run.paths, std::vector<std::string>{"tests/test_a.py"});
    EXPECT_EQ(run.node_ids.size(), 2u);
    // A glob in the file part keeps the node id but adds no path.
    RunArgs glob = run_of("tests/test_*.py::test_x");
    EXPECT_TRUE(glob.paths.empty());
    EXPECT_EQ(node_texts(glob.node_ids), std::vector<std::string>{"tests/test_*.py::test_x"});
}

// ---------------------------------------------------------------------------------------------
// Cross-option rules
// ---------------------------------------------------------------------------------------------

TEST(CliValidate, RulesInOrder) {
    // Each line maps to the message validate() returns, or nullopt when the line is valid. When
    // several rules are broken the first one checked wins: -x --maxfail 0 --schedule random
    // --serial reports the failure-stop conflict. Any given --maxfail, even 0, conflicts with -x.
    // --show-locals alone passes, so the default tb counts as detail. Report paths are not
    // compared as plain strings: out/../r.out and ./r.out clash, and so does /dev/null given
    // twice.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {"-x --maxfail 0", "-x and --maxfail both control when to stop after failures. Use one or the other."},
        {"-x --maxfail 3 --schedule random --serial",
         "-x and --maxfail both control when to stop after failures. Use one or the other."},
        {"--schedule random --serial",
         "--schedule controls parallel worker ordering, which has no effect with --serial."},
        {"--show-locals --tb line", "--show-locals requires --tb=detail."},
        {"--show-locals --tb no --show-internals", "--show-locals requires --tb=detail."},
        {"--show-locals", std::nullopt},
        {"--show-locals --tb detail", std::nullopt},
        {"--show-internals --tb no", "--show-internals requires --tb=detail."},
        {"--cov-report term", "--cov-report requires --cov."},
        {"--cov --cov-report term", std::nullopt},
        {"-v --verbose", "use -v/-vv or --verbose=LEVEL, not both."},
        {"-vv --verbose=normal", "use -v/-vv or --verbose=LEVEL, not both."},
        {"-vv", std::nullopt},
        {"-q -v", "use -q/-qq or -v/--verbose, not both."},
        {"-qq --verbose=normal", "use -q/-qq or -v/--verbose, not both."},
        {"-qq", std::nullopt},
        {"-x", std::nullopt},
        {"--maxfail 1", std::nullopt},
        {"--json r.out --junit-xml r.out", "--json and --junit-xml name the same file; give each report its own path."},
        {"--json out/../r.out --junit-xml ./r.out",
         "--json and --junit-xml name the same file; give each report its own path."},
        {"--json /dev/null --junit-xml /dev/null",
         "--json and --junit-xml name the same file; give each report its own path."},
        {"--json r.json --junit-xml r.xml", std::nullopt},
    };
    for (const auto& [line, message] : cases) {
        SCOPED_TRACE(line);
        // validate() returns an optional message, so nullopt and text compare directly.
        EXPECT_EQ(run_of(line).validate(), message);
    }
}

// auto is matched in any letter case, and otherwise the text must be digits with at most one
// leading plus. Zero, with or without the plus, gets its own message. Every other rejection,
// including empty text, spaces, a lone plus, decimals and 2^64, gets the generic message quoting
// the input.
TEST(CliWorkers, ParseWorkerCount) {
    EXPECT_EQ(parse_worker_count("auto"), WorkerCount::automatic());
    EXPECT_EQ(parse_worker_count("AuTo"), WorkerCount::automatic());
    EXPECT_EQ(parse_worker_count("+4"), WorkerCount::of(4));
    EXPECT_EQ(parse_worker_count("18446744073709551615"), WorkerCount::of(18446744073709551615ull));
    EXPECT_EQ(parse_worker_count("0").error(), "worker count must be at least 1");
    EXPECT_EQ(parse_worker_count("+0").error(), "worker count must be at least 1");
    // The loop variable is a std::string, so the message built below is plain string
    // concatenation.
    for (std::string bad : {"", "+", "-1", "four", "4 ", " 4", "++4", "18446744073709551616", "autox", "4.0"}) {
        SCOPED_TRACE(bad);
        auto parsed = parse_worker_count(bad);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), "expected \"auto\" or a positive integer, got \"" + bad + "\"");
    }
}

// ---------------------------------------------------------------------------------------------
// Help text
// ---------------------------------------------------------------------------------------------

std::string help_of(const std::string& line) {
    // Help requests come back on the error side with kind Help. A successful resolve or an error
    // of another kind records a failure and yields an empty string.
    auto resolved = resolve_line(line);
    if (resolved || resolved.error().kind != CliDisplay::Kind::Help) {
        ADD_FAILURE() << line << " gave no help";
        return {};
    }
    return resolved.error().text;
}

// Section headings must sit on lines of their own in the fixed order Filtering, Execution, Output,
// Reports. Option entries show their value names, with square brackets marking values that bind
// only through "=".
TEST(CliHelp, HeadingsValueNamesAndTexts) {
    std::string run = help_of("run --help");
    std::vector<std::string> headings;
    for (std::string h : {"Filtering:", "Execution:", "Output:", "Reports:"}) {
        EXPECT_NE(run.find("\n" + h + "\n"), std::string::npos) << h;
    }
    EXPECT_LT(run.find("Filtering:"), run.find("Execution:"));
    EXPECT_LT(run.find("Execution:"), run.find("Output:"));
    EXPECT_LT(run.find("Output:"), run.find("Reports:"));
    for (std::string piece :
         {"--maxfail NUM", "-n,--workers N", "--strict[=MODE]", "--keep-tmp[=MODE]", "--affected[=REF]", "--json PATH",
          "-E EXPR", "PATHS", "Exit after N failures (0 = no limit)",
          "Number of parallel worker processes (\"auto\" or a positive integer)",
          "Filter tests using the query DSL expression (e.g. \"name(foo) & mark(slow)\")",
          "Bare `--strict` defaults to abort mode",
          "Longest modules first (based on cached timing data, falls back to item count)"}) {
        EXPECT_NE(run.find(piece), std::string::npos) << piece;
    }
    // The top-level help carries the global flag and the subcommand summaries that are not in
    // run's help.
    std::string top = help_of("--help");
    EXPECT_NE(top.find("A fast Python test runner"), std::string::npos);
    EXPECT_NE(top.find("Disable .gitignore-aware file filtering"), std::string::npos);
    EXPECT_NE(top.find("Print environment information (version, Python, g++, OS)"), std::string::npos);
    EXPECT_NE(help_of("debug -h").find("Start the debugger before every test (not just on failure)"),
              std::string::npos);
}

// The query help has to end with a fixed examples block compared byte for byte, and its resources
// and predicates sections must start exactly as written.
TEST(CliHelp, QueryAfterHelpVerbatim) {
    std::string query = help_of("query --help");
    const std::string expected_tail =
        "EXAMPLES:\n"
        "  velmora query tests                        List all tests\n"
        "  velmora query tests -E 'mark(slow)'        Tests marked @slow\n"
        "  velmora query tests -E 'async() & !mark(skip)'\n"
        "  velmora query fixtures -E 'shared()'\n"
        "  velmora query tests --fzf                  Interactive fuzzy finder\n"
        "  velmora query tests --inspect test_foo     Show details for test_foo\n"
        "  velmora query tests --format jsonl         JSON lines output\n"
        "  velmora query tests --count                Just the count\n";
    EXPECT_TRUE(query.ends_with(expected_tail)) << query;
    EXPECT_NE(query.find("RESOURCES:\n  tests      Test functions and parametrize cases (instant)\n"),
              std::string::npos);
    EXPECT_NE(query.find("\n\nPREDICATES:\n  name()     Primary identifier match         [all resources]\n"),
              std::string::npos);
    // -h and --help must print identical text.
    EXPECT_EQ(help_of("query -h"), query);
    // The resources section belongs only to query; run's help must not carry it.
    EXPECT_EQ(help_of("run -h").find("RESOURCES:"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The definition drives the parser
// ---------------------------------------------------------------------------------------------

TEST(CliDefinition, EveryDeclaredOptionParses) {
    // Each option of each subcommand, written the way its kind takes a value, resolves.
    cli::CommandSpec spec = cli::command_definition();
    // Walks the parser definition itself, so an option added to any subcommand is exercised
    // without touching this test.
    for (const auto& sub : spec.subcommands) {
        for (const auto& option : sub.options) {
            // Uses the long spelling when the option has one, and otherwise the single-letter
            // form.
            std::string name = option.long_name.empty() ? fmt::format("-{}", option.short_name)
                                                        : fmt::format("--{}", option.long_name);
            // query is given the resource word tests, which it requires, and merge is given a file
            // name, ahead of the option under test.
            std::string line = std::string(sub.name) +
                (sub.name == "query"       ? " tests "
                     : sub.name == "merge" ? " a.json "
                                           : " ");
            if (!option.takes_value()) {
                line += name;
            } else {
                // Picks a value each kind accepts: the last declared choice word, 2 workers, 7, a
                // shard written as 2/3, or the text v for any other kind.
                std::string value = option.kind == cli::ValueKind::Choice ? std::string(option.choices.back().word)
                    : option.kind == cli::ValueKind::Workers              ? "2"
                    : option.kind == cli::ValueKind::Unsigned             ? "7"
                    : option.kind == cli::ValueKind::Shard                ? "2/3"
                                                                          : "v";
                // Options with bare_value bind a value only when it follows "="; a separate word
                // would become a path.
                line += option.bare_value ? name + "=" + value : name + " " + value;
            }
            SCOPED_TRACE(line);
            // gtest evaluates the streamed message only on failure, so the second resolve runs
            // just to print the error.
            EXPECT_TRUE(resolve_line(line)) << resolve_line(line).error().text;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// closest_match
// ---------------------------------------------------------------------------------------------

TEST(EditDistance, Distances) {
    // Counts insertions, deletions and substitutions over UTF-8 scalar values rather than bytes.
    // kitten to sitting needs three edits and flaw to lawn two, and a multi-byte character such as
    // 語 costs one.
    EXPECT_EQ(edit_distance("", ""), 0u);
    EXPECT_EQ(edit_distance("abc", ""), 3u);
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(edit_distance("flaw", "lawn"), 2u);
    EXPECT_EQ(edit_distance("café", "cafe"), 1u);  // é is one scalar value (two bytes)
    EXPECT_EQ(edit_distance("日本語", "日本"), 1u);
    EXPECT_EQ(edit_distance("😀x", "x"), 1u);  // four bytes, one unit
    EXPECT_EQ(edit_distance("a\xff", "a"), 1u);  // an invalid byte is one unit
    // The lone lead byte counts as one unit and é as another, so the distance is one substitution.
    EXPECT_EQ(edit_distance("\xc3", "\xc3\xa9"), 1u);  // truncated sequence vs é
    EXPECT_EQ(edit_distance("\xe9", "é"), 1u);  // Latin-1 byte is not the scalar U+00E9
}

// The rule the companion's suggestion follows too: the table both sides' tests read.
TEST(EditDistance, ClosestMatchFollowsTheSharedTable) {
    // The case table is read at run time from the source tree named by VELMORA_SOURCE_DIR, so that
    // path has to exist where the test runs.
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/cases/closest_match.json");
    ASSERT_TRUE(in) << "tests/cases/closest_match.json";
    nlohmann::json table = nlohmann::json::parse(in);
    // The table's max_distance must match kSuggestionMaxDistance, so changing one without the
    // other fails here before any case runs.
    ASSERT_EQ(table["max_distance"].get<std::size_t>(), kSuggestionMaxDistance);
    for (const auto& c : table["cases"]) {
        auto target = c["target"].get<std::string>();
        // A null expected means no candidate should be suggested, which compares as nullopt.
        auto expected = c["expected"].is_null() ? std::nullopt : std::optional(c["expected"].get<std::string>());
        EXPECT_EQ(closest_match(target, c["candidates"].get<std::vector<std::string>>(), kSuggestionMaxDistance),
                  expected)
            << target;
    }
}

// The limit is the caller's argument and is inclusive: xyz is three edits from abc and is still
// returned at limit 3. naïve to naive is one edit because ï is a single scalar.
TEST(EditDistance, ClosestMatchWithinAnyDistance) {
    EXPECT_EQ(closest_match("abc", {"xyz"}, 3), std::string("xyz"));
    EXPECT_EQ(closest_match("naïve", {"naive"}, 1), std::string("naive"));
}

}  // namespace
}  // namespace velmora::config
