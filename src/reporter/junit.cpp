/*
 * Builds and writes the JUnit XML report. junit_result turns each test's item and outcome into a
 * JunitResult. JunitReporter keeps those results in arrival order, with an index from node id to
 * position, and finish renders them with render_junit and writes the file. A retried test stays
 * one entry: test_retried appends failed retries to its attempts, and a later pass replaces the
 * entry while keeping every earlier failure as an attempt. All text goes through escape, so
 * attributes and element content hold only characters XML 1.0 allows, and the suite counts are
 * taken from the results' kinds at render time.
 */
#include "reporter/junit.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "reporter/format/diagnostic.h"
#include "reporter/report_file.h"
#include "types/overloaded.h"
#include "types/utf8.h"

namespace velmora::reporter {

namespace {

// Used as the failure message of a strict xpass; such a result has no failure block, so its
// element is self-closed.
constexpr std::string_view kStrictXpassMessage = "expected failure but test passed (strict xfail)";

// Turns the project-relative path into a dotted module name: "tests/unit/test_x.py" loses ".py"
// and becomes "tests.unit.test_x". Only a trailing ".py" is removed; any other suffix stays, with
// its dot.
std::string dotted_module(const std::filesystem::path& path, const std::filesystem::path& root) {
    std::string text = project_relative(path, root);
    if (text.ends_with(".py")) text.resize(text.size() - 3);
    std::replace(text.begin(), text.end(), '/', '.');
    return text;
}

// Characters XML 1.0 allows in a document (its `Char` production).
bool is_xml_char(char32_t c) {
    // The surrogate block and U+FFFE and U+FFFF fall outside these ranges, so escape replaces
    // them.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
        (c >= 0x10000 && c <= 0x10FFFF);
}

// Walks the text one UTF-8 character at a time. `attribute` picks the stricter form needed inside
// a double-quoted attribute, where quotes, tab and line feed must be references to survive
// attribute value normalisation.
std::string escape(std::string_view text, bool attribute) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char c = next_utf8_char(text, i);
        switch (c.code) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += attribute ? "&apos;" : "'"; break;
            case '"': out += attribute ? "&quot;" : "\""; break;
            case '\t': out += attribute ? "&#9;" : "\t"; break;
            case '\n': out += attribute ? "&#10;" : "\n"; break;
            // Carriage return is a reference in both modes, because a parser would fold a raw one
            // into a line feed.
            case '\r': out += "&#13;"; break;
            default:
                // A literal U+FFFD also takes the else branch, which writes the same three bytes,
                // so real and replaced characters look alike in the output.
                if (is_xml_char(c.code) && c.code != U'\uFFFD') {
                    out.append(text.substr(i, c.length));
                } else {
                    out += "\xEF\xBF\xBD";  // U+FFFD; also for bytes that did not decode
                }
        }
        i += c.length;
    }
    return out;
}

// Durations get three decimals, e.g. 1.5 seconds is written "1.500".
std::string seconds(double value) { return fmt::format("{:.3f}", value); }

std::size_t count_kind(std::span<const JunitResult> results, JunitKind kind) {
    return static_cast<std::size_t>(
        std::count_if(results.begin(), results.end(), [kind](const JunitResult& r) { return r.kind == kind; }));
}

// A failing outcome's message without the captured output, its type, block and output.
void add_failure(JunitResult& r, JunitKind kind, const TestItem& item, const TestOutcome& outcome,
                 std::string_view message, std::string_view fallback_type) {
    // The captured output is split off, so the message attribute holds only the error text and the
    // output goes to system-out.
    SplitMessage split = split_captured_output(message);
    r.kind = kind;
    r.message = std::string(split.message);
    std::string_view type = exception_type(split.message);
    // When no exception type can be read from the message, the caller's fallback is used, e.g.
    // "AssertionError" for a plain failure.
    r.type = std::string(type.empty() ? fallback_type : type);
    r.text = format::fmt_failure_block(item, outcome, config::TbStyle::Detail, false, false);
    r.output = std::string(split.output);
}

// Self-closes the element when there is no failure block, as for a strict xpass.
std::string failure_element(std::string_view tag, const std::string& message, const std::string& type,
                            const std::string& text) {
    std::string open = fmt::format("<{} message=\"{}\" type=\"{}\"", tag, xml_attribute(message), xml_attribute(type));
    if (text.empty()) return open + "/>";
    return fmt::format("{}>{}</{}>", open, xml_text(text), tag);
}

// Attempts under a passing testcase are flaky ones; under a failure or error they are reruns. The
// attempt's own kind then picks the Error or Failure form.
std::string_view attempt_tag(JunitKind kind, bool flaky) {
    if (flaky) return kind == JunitKind::error ? "flakyError" : "flakyFailure";
    return kind == JunitKind::error ? "rerunError" : "rerunFailure";
}

void write_attempt(std::string& out, const JunitAttempt& a, bool flaky) {
    std::string_view tag = attempt_tag(a.kind, flaky);
    // An attempt with no recorded type is written with type "Failure".
    std::string open = fmt::format("      <{} message=\"{}\" type=\"{}\"", tag, xml_attribute(a.message),
                                   xml_attribute(a.type.empty() ? "Failure" : a.type));
    if (a.text.empty() && a.output.empty()) {
        out += open + "/>\n";
        return;
    }
    out += open + ">\n";
    if (!a.text.empty()) out += fmt::format("        <stackTrace>{}</stackTrace>\n", xml_text(a.text));
    if (!a.output.empty()) out += fmt::format("        <system-out>{}</system-out>\n", xml_text(a.output));
    out += fmt::format("      </{}>\n", tag);
}

// The testcase element, indented for its place inside testsuites/testsuite.
void write_testcase(std::string& out, const JunitResult& r) {
    // An empty file or a line of 0 leaves that attribute out.
    std::string open =
        fmt::format("    <testcase classname=\"{}\" name=\"{}\"", xml_attribute(r.classname), xml_attribute(r.name));
    if (!r.file.empty()) open += fmt::format(" file=\"{}\"", xml_attribute(r.file));
    if (r.line != 0) open += fmt::format(" line=\"{}\"", r.line);
    open += fmt::format(" time=\"{}\"", seconds(r.time));

    std::string body;
    switch (r.kind) {
        case JunitKind::passed: break;
        case JunitKind::failure: body += "      " + failure_element("failure", r.message, r.type, r.text) + "\n"; break;
        case JunitKind::error: body += "      " + failure_element("error", r.message, r.type, r.text) + "\n"; break;
        case JunitKind::skipped:
            body += r.message.empty() ? std::string("      <skipped/>\n")
                                      : fmt::format("      <skipped message=\"{}\"/>\n", xml_attribute(r.message));
            break;
    }
    // Whether the testcase itself passed decides flaky versus rerun tags for every attempt under
    // it.
    for (const JunitAttempt& attempt : r.attempts) write_attempt(body, attempt, r.kind == JunitKind::passed);
    if (!r.output.empty()) body += fmt::format("      <system-out>{}</system-out>\n", xml_text(r.output));

    // A passed test with no attempts and no output closes itself.
    if (body.empty()) {
        out += open + "/>\n";
    } else {
        out += open + ">\n" + body + "    </testcase>\n";
    }
}

// Keeps the kind, message, type, block and output; classname, name, file, line and time are
// dropped.
JunitAttempt attempt_of(const JunitResult& r) { return JunitAttempt{r.kind, r.message, r.type, r.text, r.output}; }

}  // namespace

JunitResult junit_result(const TestItem& item, const TestOutcome& outcome, DurationMs duration,
                         const std::filesystem::path& root) {
    JunitResult r;
    r.classname = dotted_module(item.path, root);
    std::string_view function = item.fn_name;
    // A name qualified by classes is split at its last "::". For example,
    // "TestLogin::TestInner::test_a" in tests/unit/test_x.py gives classname
    // "tests.unit.test_x.TestLogin.TestInner" and name "test_a". Names starting with "<" are kept
    // whole.
    if (std::size_t last = function.rfind("::"); last != std::string_view::npos && !function.starts_with("<")) {
        std::string classes(function.substr(0, last));
        // Each "::" in the class part becomes a dot, one at a time from the front.
        for (std::size_t at = classes.find("::"); at != std::string::npos; at = classes.find("::")) {
            classes.replace(at, 2, ".");
        }
        r.classname += "." + classes;
        function = function.substr(last + 2);
    }
    // A parametrised test gets its id in brackets, e.g. "test_a[2-3]".
    r.name = item.param_id ? fmt::format("{}[{}]", function, *item.param_id) : std::string(function);
    r.file = project_relative(item.path, root);
    r.line = item.lineno;
    // The duration arrives in milliseconds, so 1500 gives 1.5 seconds.
    r.time = duration / 1000.0;
    // Passed, warned, flaky and non-strict xpassed outcomes leave the result passed. Skipped and
    // xfailed outcomes are both reported as skipped with their message.
    std::visit(
        overloaded{
            [](const outcome::Passed&) {},
            [](const outcome::Warned&) {},
            [](const outcome::Flaky&) {},
            [&](const outcome::XPassed& o) {
                if (!o.strict) return;
                r.kind = JunitKind::failure;
                r.message = kStrictXpassMessage;
                r.type = "StrictXPass";
            },
            [&](const outcome::Failed& o) {
                add_failure(r, JunitKind::failure, item, outcome, o.message, "AssertionError");
            },
            [&](const outcome::Error& o) { add_failure(r, JunitKind::error, item, outcome, o.message, "Error"); },
            [&](const outcome::Timeout& o) { add_failure(r, JunitKind::error, item, outcome, o.message, "Timeout"); },
            [&](const outcome::Skipped& o) {
                r.kind = JunitKind::skipped;
                r.message = o.message;
            },
            [&](const outcome::XFailed& o) {
                r.kind = JunitKind::skipped;
                r.message = o.message;
            },
        },
        outcome);
    return r;
}

std::string xml_attribute(std::string_view text) { return escape(text, true); }

std::string xml_text(std::string_view text) { return escape(text, false); }

std::string junit_timestamp(std::chrono::system_clock::time_point time) {
    // gmtime_r fills a local tm, so no shared static result is touched. tm counts years from 1900
    // and months from 0, hence the corrections below.
    std::time_t seconds_since_epoch = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds_since_epoch, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::vector<std::pair<std::string, std::string>> shard_properties(const ShardReport& shard) {
    // Shard index and count become one value, e.g. "2/4".
    return {{"velmora.shard", fmt::format("{}/{}", shard.index, shard.count)},
            {"velmora.selected", std::to_string(shard.selected)},
            {"velmora.suite", shard.suite_id},
            {"velmora.plan", shard.plan_id}};
}

// Counts are recomputed from the results on each call. Three results with one failure and one skip
// give tests 3, failures 1, errors 0 and skipped 1. The outer testsuites element carries no
// skipped count.
std::string render_junit(std::span<const JunitResult> results, const JunitSuite& suite) {
    const std::size_t failures = count_kind(results, JunitKind::failure);
    const std::size_t errors = count_kind(results, JunitKind::error);
    const std::size_t skipped = count_kind(results, JunitKind::skipped);
    const std::string elapsed = seconds(suite.time);

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt::format("<testsuites tests=\"{}\" failures=\"{}\" errors=\"{}\" time=\"{}\">\n", results.size(),
                       failures, errors, elapsed);
    std::string open = fmt::format(
        "  <testsuite name=\"velmora\" tests=\"{}\" failures=\"{}\" errors=\"{}\" "
        "skipped=\"{}\" time=\"{}\"",
        results.size(), failures, errors, skipped, elapsed);
    if (!suite.timestamp.empty()) open += fmt::format(" timestamp=\"{}\"", xml_attribute(suite.timestamp));
    if (!suite.hostname.empty()) open += fmt::format(" hostname=\"{}\"", xml_attribute(suite.hostname));
    // With neither results nor properties, the testsuite element closes itself.
    if (results.empty() && suite.properties.empty()) {
        out += open + "/>\n";
    } else {
        out += open + ">\n";
        if (!suite.properties.empty()) {
            out += "    <properties>\n";
            for (const auto& [name, value] : suite.properties) {
                out += fmt::format("      <property name=\"{}\" value=\"{}\"/>\n", xml_attribute(name),
                                   xml_attribute(value));
            }
            out += "    </properties>\n";
        }
        for (const JunitResult& r : results) write_testcase(out, r);
        out += "  </testsuite>\n";
    }
    out += "</testsuites>";
    return out;
}

std::string render_junit(std::span<const JunitResult> results, double elapsed_seconds) {
    JunitSuite suite;
    suite.time = elapsed_seconds;
    return render_junit(results, suite);
}

void JunitReporter::test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext*,
                                   DurationMs duration) {
    JunitResult result = junit_result(item, outcome, duration, context_.root);
    // An entry with this node id exists only if the item was reported before. A Flaky outcome
    // merges into that entry; any other outcome is appended as a new testcase, and the index moves
    // to it.
    auto earlier = index_.find(item.id.str());
    if (earlier != index_.end() && std::holds_alternative<outcome::Flaky>(outcome)) {
        // Passed on a retry: one testcase, passed, with every failed attempt under it.
        JunitResult& first = results_[earlier->second];
        // The resulting order is the first failure, then the retries that test_retried recorded
        // under it.
        result.attempts.insert(result.attempts.begin(), attempt_of(first));
        result.attempts.insert(result.attempts.end(), first.attempts.begin(), first.attempts.end());
        // The passing result replaces the first entry in place, so the testcase keeps its original
        // position in the report.
        first = std::move(result);
        return;
    }
    index_[item.id.str()] = results_.size();
    results_.push_back(std::move(result));
}

void JunitReporter::test_retried(const TestItem& item, const TestOutcome& outcome, DurationMs duration) {
    // Does nothing for an item not yet reported through test_completed, so retries are kept only
    // after the test's first completion.
    auto earlier = index_.find(item.id.str());
    if (earlier == index_.end()) return;
    // The first failure stays the testcase's; each retry that failed again is listed under it.
    results_[earlier->second].attempts.push_back(attempt_of(junit_result(item, outcome, duration, context_.root)));
}

std::optional<ExitCode> JunitReporter::finish(std::span<const CollectError>, bool, const ReporterSession&) {
    // Suite time runs on the steady clock from the start_ given at construction; the timestamp
    // comes from the context's wall-clock start.
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    JunitSuite suite;
    suite.time = elapsed.count();
    suite.timestamp = junit_timestamp(context_.start);
    // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte
    // stays a terminator even when the name is cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) suite.hostname = host;
    // Shard properties are added only when the run is sharded.
    if (context_.shard) suite.properties = shard_properties(*context_.shard);
    auto written = write_report_file(path_, render_junit(results_, suite));
    // On success no exit status is requested; on failure the error goes to err_ and the run ends
    // with a usage error.
    if (written) return std::nullopt;
    std::string line = fmt::format("error: failed to write JUnit XML to {}: {}\n", path_.string(), written.error());
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
    return ExitCode::UsageError;
}

}  // namespace velmora::reporter
