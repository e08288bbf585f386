// Drives the run's reporter with a scripted sequence of results, as a real run would, so the
// terminal display can be checked through a pseudo-terminal.
//
//   velmora_tty_demo [--color] [--verbose] [--quiet N] [--sleep-ms N] [--json PATH] [--junit-xml PATH]
//
// Standard output must be a terminal for the live display to be meaningful; the primary reporter
// is always the terminal reporter. Exits with the status the reporter returns.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "reporter/composite.h"
#include "support/log.h"

namespace {

using namespace velmora;

// One scripted result. The fields are the item to report, its outcome, and its duration as handed
// to test_completed. When set, the parallel context is passed by pointer; otherwise null is
// passed.
struct Step {
    TestItem item;
    TestOutcome outcome;
    DurationMs duration;
    std::optional<reporter::ParallelContext> context;
};

// Fills every comparison field: both sides, the operator, file, line and source line. This gives
// the reporter a failure whose details include a comparison.
outcome::Failed comparison_failure() {
    outcome::Failed f;
    f.message = "AssertionError: assert 3 == 4";
    f.file = "tests/test_math.py";
    f.lineno = 12;
    f.source_line = "assert add(1, 2) == 4";
    f.left = "3";
    f.right = "4";
    f.op = "==";
    return f;
}

// Sets only message, file and line. The source line and comparison fields stay at their defaults,
// so this failure carries less detail than the comparison one.
outcome::Failed param_failure() {
    outcome::Failed f;
    f.message = "AssertionError: assert 9 < 5";
    f.file = "tests/test_math.py";
    f.lineno = 20;
    return f;
}

// The message runs over two lines and holds quotes, angle brackets, an ampersand and an
// apostrophe. These characters need escaping in JSON and XML, so the --json and --junit-xml
// outputs get exercised.
outcome::Error worker_error() {
    outcome::Error e;
    e.message = "RuntimeError: connection refused\nhost = \"db\" <primary> & 'replica'";
    e.file = "tests/test_net.py";
    e.lineno = 7;
    return e;
}

// With no param the item is unparametrised; the three test_param cases pass "1", "2" and "9".
TestItem make_item(const char* path, const char* fn_name, std::optional<std::string> param = std::nullopt) {
    return TestItem::make(path, fn_name, std::move(param));
}

// Ten steps across two files, run in this order. Index 4 is test_param[2], the step where main
// sends the log event. Only test_connect carries a parallel context.
std::vector<Step> script() {
    std::vector<Step> steps;
    steps.push_back({make_item("tests/test_math.py", "test_add"), outcome::Passed{}, 1.2, std::nullopt});
    steps.push_back({make_item("tests/test_math.py", "test_sub"), outcome::Passed{{5}}, 0.8, std::nullopt});
    steps.push_back({make_item("tests/test_math.py", "test_div"), comparison_failure(), 2.5, std::nullopt});
    steps.push_back({make_item("tests/test_math.py", "test_param", "1"), outcome::Passed{}, 0.5, std::nullopt});
    steps.push_back({make_item("tests/test_math.py", "test_param", "2"), outcome::Passed{}, 0.5, std::nullopt});
    steps.push_back({make_item("tests/test_math.py", "test_param", "9"), param_failure(), 0.7, std::nullopt});
    steps.push_back(
        {make_item("tests/test_math.py", "test_skip"), outcome::Skipped{"not on this platform"}, 0.0, std::nullopt});
    steps.push_back({make_item("tests/test_net.py", "test_connect"), worker_error(), 3.0,
                     reporter::ParallelContext{{"tests/test_math.py::test_add"}, 2}});
    steps.push_back({make_item("tests/test_net.py", "test_warn"), outcome::Warned{"UserWarning: deprecated call", {}},
                     1.0, std::nullopt});
    steps.push_back({make_item("tests/test_net.py", "test_last"), outcome::Passed{}, 4.0, std::nullopt});
    return steps;
}

// Defaults are no colour, normal verbosity, quietness 0, a 40 ms pause and no file outputs.
struct Options {
    bool color = false;
    bool verbose = false;
    int quiet = 0;  // 1 as for -q, 2 as for -qq
    int sleep_ms = 40;
    std::optional<std::string> json;
    std::optional<std::string> junit_xml;
};

// Returns nullopt for any unrecognised argument, or for a value flag that ends the list with no
// value. Repeating a flag keeps its last value. atoi turns non-numeric text into 0, so "--sleep-ms
// x" means no pause.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Captures i by reference and advances it past the value it returns, so the loop never
        // reads that value as a flag.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--color") {
            o.color = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--quiet") {
            const char* v = value();
            if (v == nullptr) return std::nullopt;
            o.quiet = std::atoi(v);
        } else if (arg == "--sleep-ms") {
            const char* v = value();
            if (v == nullptr) return std::nullopt;
            o.sleep_ms = std::atoi(v);
        } else if (arg == "--json") {
            const char* v = value();
            if (v == nullptr) return std::nullopt;
            o.json = v;
        } else if (arg == "--junit-xml") {
            const char* v = value();
            if (v == nullptr) return std::nullopt;
            o.junit_xml = v;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options = parse(argc, argv);
    // On bad arguments, prints the usage and exits with 4 before any logging or reporter is set
    // up.
    if (!options) {
        std::fputs(
            "usage: velmora_tty_demo [--color] [--verbose] [--quiet N] [--sleep-ms N] [--json PATH] [--junit-xml "
            "PATH]\n",
            stderr);
        return 4;
    }
    // Installed before any step runs, because step 4 emits a log warning from another thread.
    support::log::install();
    const std::vector<Step> steps = script();

    reporter::ReporterOpts opts;
    // total is 10 items.
    opts.total = steps.size();
    // 10 items minus 2 gives 8 functions. The three test_param cases count once, so two of the ten
    // items are extra.
    opts.function_count = steps.size() - 2;  // three cases of test_param
    opts.color = options->color;
    opts.verbosity = options->verbose ? config::Verbosity::Detailed : config::Verbosity::Normal;
    // The cast to uint8_t wraps out-of-range values: 257 becomes 1 and -1 becomes 255.
    opts.quietness = reporter::quietness_of(static_cast<std::uint8_t>(options->quiet));
    // Each optional path goes to make_file_reporters as parsed; either or both may be unset.
    auto reporter =
        reporter::make_reporter(opts, true, reporter::make_file_reporters(options->json, options->junit_xml));

    const auto pause = std::chrono::milliseconds(options->sleep_ms);
    // Each step is started, held for one pause so the in-progress state is on screen, then
    // completed.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        reporter->test_started(step.item);
        std::this_thread::sleep_for(pause);
        // At test_param[2], the thread is joined before test_completed. This way the warning is
        // written while a test is started but not finished.
        if (i == 4) {
            // A log event from another thread while the bar is on screen, as a worker thread would.
            std::thread([] {
                support::log::warn("_velmora::demo", "log event while the bar is shown", {{"worker", "1"}});
            }).join();
            std::this_thread::sleep_for(pause);
        }
        // Passes the address of the contained context, or null when the step has none.
        reporter->test_completed(step.item, step.outcome, step.context ? &*step.context : nullptr, step.duration);
    }
    // The finished count stays on screen for three ticks before finishing.
    std::this_thread::sleep_for(pause * 3);  // the finished count stays on screen for a few ticks
    // finish gets empty arguments. If it returns no code, Success is used, and exit_status turns
    // the code into the process status.
    return exit_status(reporter->finish({}, false, {}).value_or(ExitCode::Success));
}
