#include "reporter/junit.h"

#include <algorithm>

#include <fmt/format.h>

#include "reporter/report_file.h"
#include "types/overloaded.h"
#include "types/utf8.h"

namespace velmora::reporter {

namespace {

constexpr std::string_view kStrictXpassMessage = "expected failure but test passed (strict xfail)";

std::string classname_of(const std::filesystem::path& path) {
    std::string text = path.generic_string();
    if (text.ends_with(".py")) text.resize(text.size() - 3);
    std::replace(text.begin(), text.end(), '/', '.');
    return text;
}

// Characters XML 1.0 allows in a document (its `Char` production).
bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

std::string seconds(double value) { return fmt::format("{:.3f}", value); }

std::size_t count_kind(std::span<const JunitResult> results, JunitKind kind) {
    return static_cast<std::size_t>(
        std::count_if(results.begin(), results.end(), [kind](const JunitResult& r) { return r.kind == kind; }));
}

// The testcase element, indented for its place inside testsuites/testsuite.
void write_testcase(std::string& out, const JunitResult& r) {
    std::string open = fmt::format("    <testcase classname=\"{}\" name=\"{}\" time=\"{}\"", xml_attribute(r.classname),
                                   xml_attribute(r.name), seconds(r.time));
    switch (r.kind) {
    case JunitKind::passed:
        out += open + "/>\n";
        return;
    case JunitKind::failure:
        out += open + fmt::format(">\n      <failure message=\"{}\"/>\n", xml_attribute(r.message));
        break;
    case JunitKind::error:
        out += open + fmt::format(">\n      <error message=\"{}\"/>\n", xml_attribute(r.message));
        break;
    case JunitKind::skipped:
        out += open + (r.message.empty() ? std::string(">\n      <skipped/>\n")
                                         : fmt::format(">\n      <skipped message=\"{}\"/>\n", xml_attribute(r.message)));
        break;
    }
    out += "    </testcase>\n";
}

} // namespace

JunitResult junit_result(const TestItem& item, const TestOutcome& outcome, DurationMs duration) {
    JunitResult r;
    r.classname = classname_of(item.path);
    r.name = item.param_id ? fmt::format("{}[{}]", item.fn_name, *item.param_id) : item.fn_name;
    r.time = duration / 1000.0;
    std::visit(overloaded{
                   [](const outcome::Passed&) {},
                   [](const outcome::Warned&) {},
                   [](const outcome::Flaky&) {},
                   [&](const outcome::XPassed& o) {
                       if (!o.strict) return;
                       r.kind = JunitKind::failure;
                       r.message = kStrictXpassMessage;
                   },
                   [&](const outcome::Failed& o) {
                       r.kind = JunitKind::failure;
                       r.message = o.message;
                   },
                   [&](const outcome::Error& o) {
                       r.kind = JunitKind::error;
                       r.message = o.message;
                   },
                   [&](const outcome::Timeout& o) {
                       r.kind = JunitKind::error;
                       r.message = o.message;
                   },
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

std::string xml_attribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char c = next_utf8_char(text, i);
        switch (c.code) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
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

std::string render_junit(std::span<const JunitResult> results, double elapsed_seconds) {
    const std::size_t failures = count_kind(results, JunitKind::failure);
    const std::size_t errors = count_kind(results, JunitKind::error);
    const std::size_t skipped = count_kind(results, JunitKind::skipped);
    const std::string elapsed = seconds(elapsed_seconds);

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt::format("<testsuites tests=\"{}\" failures=\"{}\" errors=\"{}\" time=\"{}\">\n", results.size(), failures,
                       errors, elapsed);
    std::string suite = fmt::format("  <testsuite name=\"velmora\" tests=\"{}\" failures=\"{}\" errors=\"{}\" "
                                    "skipped=\"{}\" time=\"{}\"",
                                    results.size(), failures, errors, skipped, elapsed);
    if (results.empty()) {
        out += suite + "/>\n";
    } else {
        out += suite + ">\n";
        for (const JunitResult& r : results) write_testcase(out, r);
        out += "  </testsuite>\n";
    }
    out += "</testsuites>";
    return out;
}

void JunitReporter::test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext*,
                                   DurationMs duration) {
    results_.push_back(junit_result(item, outcome, duration));
}

std::optional<ExitStatus> JunitReporter::finish(std::span<const CollectError>, bool, const ReporterSession&) {
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    auto written = write_report_file(path_, render_junit(results_, elapsed.count()));
    if (written) return std::nullopt;
    std::string line = fmt::format("error: failed to write JUnit XML to {}: {}\n", path_.string(), written.error());
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
    return exit_status::report_file_error;
}

} // namespace velmora::reporter
