#include "reporter/json.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "reporter/report_file.h"
#include "types/overloaded.h"

namespace velmora::reporter {

namespace {

using Json = nlohmann::ordered_json;  // members keep the order they are added in

// An empty text is no message at all.
std::optional<std::string> message_of(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

Json test_json(const CtrfTest& test) {
    Json json = Json::object();
    json["name"] = test.name;
    json["status"] = test.status;
    json["duration"] = test.duration;
    if (test.message) json["message"] = *test.message;
    return json;
}

} // namespace

CtrfTest ctrf_test(const TestItem& item, const TestOutcome& outcome, DurationMs duration) {
    CtrfTest test{item.id.str(), "passed", duration, std::nullopt};
    std::visit(overloaded{
                   [](const outcome::Passed&) {},
                   [&](const outcome::Warned& o) { test.message = message_of(o.message); },
                   [&](const outcome::Flaky& o) { test.message = message_of(o.message); },
                   [&](const outcome::XPassed& o) {
                       if (o.strict) test.status = "failed";
                   },
                   [&](const outcome::Failed& o) {
                       test.status = "failed";
                       test.message = message_of(o.message);
                   },
                   [&](const outcome::Error& o) {
                       test.status = "failed";
                       test.message = message_of(o.message);
                   },
                   [&](const outcome::Timeout& o) {
                       test.status = "failed";
                       test.message = message_of(o.message);
                   },
                   [&](const outcome::Skipped& o) {
                       test.status = "skipped";
                       test.message = message_of(o.message);
                   },
                   [&](const outcome::XFailed& o) {
                       test.status = "skipped";
                       test.message = message_of(o.message);
                   },
               },
               outcome);
    return test;
}

std::string render_ctrf(std::vector<CtrfTest> tests) {
    std::stable_sort(tests.begin(), tests.end(), [](const CtrfTest& a, const CtrfTest& b) { return a.name < b.name; });
    auto count = [&](std::string_view status) {
        return std::count_if(tests.begin(), tests.end(), [&](const CtrfTest& t) { return t.status == status; });
    };

    Json summary = Json::object();
    summary["tests"] = tests.size();
    summary["passed"] = count("passed");
    summary["failed"] = count("failed");
    summary["skipped"] = count("skipped");
    summary["other"] = 0;

    Json list = Json::array();
    for (const CtrfTest& test : tests) list.push_back(test_json(test));

    Json results = Json::object();
    results["tool"] = Json{{"name", "velmora"}};
    results["summary"] = std::move(summary);
    results["tests"] = std::move(list);
    Json document = Json::object();
    document["results"] = std::move(results);
    // Text that is not UTF-8 (a message with stray bytes) is written with replacement characters
    // rather than failing the whole report.
    return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

void JsonReporter::test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext*,
                                  DurationMs duration) {
    tests_.push_back(ctrf_test(item, outcome, duration));
}

std::optional<ExitStatus> JsonReporter::finish(std::span<const CollectError>, bool, const ReporterSession&) {
    std::expected<void, std::string> written;
    try {
        written = write_report_file(path_, render_ctrf(tests_));
    } catch (const std::exception& e) {  // the JSON library's own errors
        written = std::unexpected(std::string(e.what()));
    }
    if (written) return std::nullopt;
    std::string line = fmt::format("error: failed to write JSON report to {}: {}\n", path_.string(), written.error());
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
    return exit_status::report_file_error;
}

} // namespace velmora::reporter
