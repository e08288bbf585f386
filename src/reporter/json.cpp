/*
 * Produces the CTRF JSON report. ctrf_test maps each outcome to a CtrfTest: a status of passed,
 * failed or skipped, plus velmora's own kind as raw_status, the message, and for failures the
 * trace and printed output. JsonReporter collects these in tests_, with index_ mapping each node
 * id to its position. Retries and flaky passes are merged into the existing entry, so the test
 * appears once and its earlier tries are listed as attempts. finish renders everything with
 * render_ctrf and writes the file once. If writing fails, it prints the error and returns
 * ExitCode::UsageError.
 */
#include "reporter/json.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/cli.h"
#include "reporter/format/diagnostic.h"
#include "reporter/report_file.h"
#include "types/overloaded.h"

namespace velmora::reporter {

namespace {

using Json = nlohmann::ordered_json;  // members keep the order they are added in

// An empty text is no message at all.
std::optional<std::string> message_of(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::int64_t whole_ms(DurationMs duration) {
    // Written as a negation so NaN also gives 0, as a negative duration does. llround rounds
    // halves away from zero, so 2.5 becomes 3.
    if (!(duration > 0.0)) return 0;
    return static_cast<std::int64_t>(std::llround(duration));
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    // Unlike split_lines, "a\n" gives two lines, "a" and "", and a "\r" is kept.
    if (text.empty()) return lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        // On the last line end is npos, so substr takes the rest of the text.
        lines.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// The node id with the project root left out of its path.
std::string relative_name(const TestItem& item, const std::filesystem::path& root) {
    const std::string& id = item.id.str();
    const std::string path = item.path.string();
    if (root.empty() || !id.starts_with(path)) return id;
    return project_relative(item.path, root) + id.substr(path.size());
}

// A failing outcome's text and what the test printed, and its failure block.
void add_failure(CtrfTest& test, const TestItem& item, const TestOutcome& outcome, std::string_view message) {
    test.status = "failed";
    // The captured output is split from the failure text: the text becomes the message and the
    // output becomes stdout lines.
    SplitMessage split = split_captured_output(message);
    test.message = message_of(split.message);
    test.stdout_lines = lines_of(split.output);
    std::string block = format::fmt_failure_block(item, outcome, config::TbStyle::Detail, false, false);
    // An empty block leaves trace unset, so no "trace" key is written.
    if (!block.empty()) test.trace = std::move(block);
}

Json test_json(const CtrfTest& test) {
    Json json = Json::object();
    json["name"] = test.name;
    json["status"] = test.status;
    // ordered_json keeps insertion order, so the keys appear in the file in this order.
    json["duration"] = test.duration;
    if (test.message) json["message"] = *test.message;
    if (test.trace) json["trace"] = *test.trace;
    if (test.line != 0) json["line"] = test.line;
    json["rawStatus"] = test.raw_status;
    if (!test.file_path.empty()) json["filePath"] = test.file_path;
    if (!test.stdout_lines.empty()) json["stdout"] = test.stdout_lines;
    if (test.flaky) json["flaky"] = true;
    if (!test.attempts.empty()) {
        // retries equals the number of earlier attempts. Attempts are numbered from 1, the oldest
        // first.
        json["retries"] = test.attempts.size();
        Json attempts = Json::array();
        for (std::size_t i = 0; i < test.attempts.size(); ++i) {
            const CtrfAttempt& attempt = test.attempts[i];
            Json one = Json::object();
            one["attempt"] = i + 1;
            one["status"] = attempt.status;
            one["duration"] = attempt.duration;
            if (attempt.message) one["message"] = *attempt.message;
            one["extra"] = Json{{"rawStatus", attempt.raw_status}};
            attempts.push_back(std::move(one));
        }
        json["retryAttempts"] = std::move(attempts);
    }
    return json;
}

CtrfAttempt attempt_of(const CtrfTest& test) {
    // This snapshot records the test's current state as one past attempt. Its own earlier attempts
    // are carried over separately by the caller.
    return CtrfAttempt{test.status, test.raw_status, test.duration, test.message};
}

}  // namespace

std::int64_t epoch_ms(std::chrono::system_clock::time_point time) {
    // duration_cast truncates, so any fraction of a millisecond is dropped.
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

CtrfTest ctrf_test(const TestItem& item, const TestOutcome& outcome, DurationMs duration,
                   const std::filesystem::path& root) {
    CtrfTest test;
    test.name = relative_name(item, root);
    test.status = "passed";
    // Status starts as "passed", so Passed, Warned, Flaky and a non-strict XPassed all stay
    // passed, and raw_status tells them apart.
    test.raw_status = std::string(outcome_kind_name(kind_of(outcome)));
    test.duration = whole_ms(duration);
    test.file_path = project_relative(item.path, root);
    test.line = item.lineno;
    std::visit(overloaded{
                   [](const outcome::Passed&) {},
                   [&](const outcome::Warned& o) { test.message = message_of(o.message); },
                   [&](const outcome::Flaky& o) {
                       test.message = message_of(o.message);
                       test.flaky = true;
                   },
                   [&](const outcome::XPassed& o) {
                       // A strict xpass fails without any message.
                       if (o.strict) test.status = "failed";
                   },
                   [&](const outcome::Failed& o) { add_failure(test, item, outcome, o.message); },
                   [&](const outcome::Error& o) { add_failure(test, item, outcome, o.message); },
                   [&](const outcome::Timeout& o) { add_failure(test, item, outcome, o.message); },
                   [&](const outcome::Skipped& o) {
                       test.status = "skipped";
                       test.message = message_of(o.message);
                   },
                   [&](const outcome::XFailed& o) {
                       // An expected failure is reported as skipped, with its reason as the
                       // message.
                       test.status = "skipped";
                       test.message = message_of(o.message);
                   },
               },
               outcome);
    return test;
}

std::string render_ctrf(std::vector<CtrfTest> tests, CtrfTimes times, const std::optional<ShardReport>& shard) {
    // A stable sort, so entries with equal names keep the order they arrived in.
    std::stable_sort(tests.begin(), tests.end(), [](const CtrfTest& a, const CtrfTest& b) { return a.name < b.name; });
    auto count = [&](std::string_view status) {
        return std::count_if(tests.begin(), tests.end(), [&](const CtrfTest& t) { return t.status == status; });
    };

    Json summary = Json::object();
    summary["tests"] = tests.size();
    summary["passed"] = count("passed");
    summary["failed"] = count("failed");
    summary["skipped"] = count("skipped");
    // pending and other are always 0, because status only ever takes the three values counted
    // above.
    summary["pending"] = 0;
    summary["other"] = 0;
    // Flaky tests are counted here and also under passed, since their status is "passed".
    summary["flaky"] = std::count_if(tests.begin(), tests.end(), [](const CtrfTest& t) { return t.flaky; });
    summary["start"] = times.start;
    summary["stop"] = times.stop;

    Json list = Json::array();
    for (const CtrfTest& test : tests) list.push_back(test_json(test));

    Json results = Json::object();
    results["tool"] = Json{{"name", "velmora"}, {"version", std::string(config::cli::kVersion)}};
    results["summary"] = std::move(summary);
    results["tests"] = std::move(list);
    if (shard) {
        results["extra"] = Json{{"shard",
                                 Json{{"index", shard->index},
                                      {"count", shard->count},
                                      {"selected", shard->selected},
                                      {"suite", shard->suite_id},
                                      {"plan", shard->plan_id}}}};
    }
    Json document = Json::object();
    document["reportFormat"] = "CTRF";
    document["specVersion"] = std::string(kCtrfSpecVersion);
    document["results"] = std::move(results);
    // Text that is not UTF-8 (a message with stray bytes) is written with replacement characters
    // rather than failing the whole report.
    return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

void JsonReporter::test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext*,
                                  DurationMs duration) {
    CtrfTest test = ctrf_test(item, outcome, duration, context_.root);
    auto earlier = index_.find(item.id.str());
    // Only a flaky result merges into an earlier entry. For example, if the test first failed at
    // position 3 and then came back flaky, position 3 gets the flaky entry, its attempts being the
    // old attempts plus that failure.
    if (earlier != index_.end() && test.flaky) {
        // The retry that passed: one entry for the test, its failed attempts listed under it.
        CtrfTest& first = tests_[earlier->second];
        test.attempts = std::move(first.attempts);
        test.attempts.push_back(attempt_of(first));
        first = std::move(test);
        return;
    }
    // Any other result is appended even if the id was seen before, and the index then points to
    // the newest entry.
    index_[item.id.str()] = tests_.size();
    tests_.push_back(std::move(test));
}

void JsonReporter::test_retried(const TestItem& item, const TestOutcome& outcome, DurationMs duration) {
    auto earlier = index_.find(item.id.str());
    // A retry for an id that never completed is ignored.
    if (earlier == index_.end()) return;
    // The entry shows the latest attempt; the ones before it become its retry attempts.
    CtrfTest& current = tests_[earlier->second];
    CtrfTest latest = ctrf_test(item, outcome, duration, context_.root);
    latest.attempts = std::move(current.attempts);
    // The replaced entry is added last, so attempts stay oldest first.
    latest.attempts.push_back(attempt_of(current));
    current = std::move(latest);
}

std::optional<ExitCode> JsonReporter::finish(std::span<const CollectError>, bool, const ReporterSession&) {
    // stop is taken when finish runs, not when the last test ended.
    CtrfTimes times{epoch_ms(context_.start), epoch_ms(std::chrono::system_clock::now())};
    std::expected<void, std::string> written;
    // Rendering can throw from the JSON library, and that error is reported the same way as a
    // failed write.
    try {
        written = write_report_file(path_, render_ctrf(tests_, times, context_.shard));
    } catch (const std::exception& e) {  // the JSON library's own errors
        written = std::unexpected(std::string(e.what()));
    }
    // On success no exit status is imposed, so the run's own status stands.
    if (written) return std::nullopt;
    std::string line = fmt::format("error: failed to write JSON report to {}: {}\n", path_.string(), written.error());
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
    return ExitCode::UsageError;
}

}  // namespace velmora::reporter
