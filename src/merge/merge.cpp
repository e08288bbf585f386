/*
 * Merges test reports, usually from the shards of one run, into a single CTRF JSON or JUnit XML
 * report, or feeds their durations and outcomes into the test cache. Every path reads all inputs
 * and checks, before writing anything, that the files are distinct, that their shard metadata
 * agrees and that no test appears twice. The first problem becomes a MergeError whose message
 * starts with the file, and fail prints it and returns a usage error. run_merge picks between
 * report and cache mode, and merge_reports picks the format from the output extension.
 */
#include "merge/merge.h"
#include "support/print.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "cache/test_cache.h"
#include "config/config.h"
#include "config/pyproject.h"
#include "reporter/json.h"
#include "reporter/junit.h"
#include "reporter/report_file.h"

namespace velmora::merge {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A problem that stops the merge; the message names the file.
struct MergeError {
    std::string message;
};

template <class T>
using Checked = std::expected<T, MergeError>;

// Prefixes the file's path, as in "out/a.json: cannot be read".
MergeError error_in(const fs::path& file, std::string_view what) {
    return {fmt::format("{}: {}", file.string(), what)};
}

Checked<std::string> read_text(const fs::path& file) {
    // Read in binary so the bytes reach the parsers unchanged.
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(error_in(file, "cannot be read"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The shard a report says it is, and the selection and partition it belongs to.
struct ShardOf {
    // Checked against 1..count when missing shards are reported below.
    std::size_t index = 0;
    std::size_t count = 0;
    std::size_t selected = 0;
    std::string suite;
    std::string plan;
};

// Every input is a shard of the same run, or none is; shards agree on the selection and the
// partition, and none comes twice. Missing shards only warn: their jobs may have failed.
Checked<void> check_shards(const std::vector<fs::path>& files, const std::vector<std::optional<ShardOf>>& shards) {
    // The first input carrying shard metadata is the reference; when none carries any, plain
    // reports are merged with no further checks.
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < shards.size(); ++i) {
        if (!shards[i]) continue;
        if (!first) first = i;
    }
    if (!first) return {};
    const ShardOf& reference = *shards[*first];
    std::map<std::size_t, std::size_t> seen;  // shard index -> input
    for (std::size_t i = 0; i < shards.size(); ++i) {
        const fs::path& file = files[i];
        const fs::path& other = files[*first];
        // Once one input is a shard, every other input must be one too.
        if (!shards[i]) {
            return std::unexpected(error_in(
                file, fmt::format("not a shard, unlike {}: the reports come from different runs", other.string())));
        }
        const ShardOf& shard = *shards[i];
        if (shard.count != reference.count || shard.suite != reference.suite) {
            return std::unexpected(error_in(
                file,
                fmt::format("a shard of a different selection of tests than {} (different suites)", other.string())));
        }
        if (shard.plan != reference.plan) {
            return std::unexpected(error_in(
                file,
                fmt::format("shard {}/{} was planned from other durations than {}: some tests may have run twice "
                            "and others not at all; give every shard the same cache or --durations-from report",
                            shard.index, shard.count, other.string())));
        }
        // The map remembers which input claimed each index, so a duplicate names both files.
        auto [at, fresh] = seen.emplace(shard.index, i);
        if (!fresh) {
            return std::unexpected(error_in(
                file, fmt::format("shard {}/{} is also {}", shard.index, shard.count, files[at->second].string())));
        }
    }
    std::vector<std::string> missing;
    // With count 3 and indices 1 and 3 seen, this collects "2/3" and prints a warning; the merge
    // still goes on.
    for (std::size_t k = 1; k <= reference.count; ++k) {
        if (!seen.contains(k)) missing.push_back(fmt::format("{}/{}", k, reference.count));
    }
    if (!missing.empty()) {
        support::print(stderr, "warning: merged {} of {} shards; missing: {}\n", seen.size(), reference.count,
                       fmt::join(missing, ", "));
    }
    return {};
}

// No file twice, by its resolved path.
Checked<void> check_distinct(const std::vector<fs::path>& inputs) {
    std::map<std::string, const fs::path*> seen;
    for (const auto& input : inputs) {
        std::error_code ec;
        // weakly_canonical resolves whatever part exists, so "a/../r.json" and "r.json" collide;
        // on error the lexical normal form is the key.
        fs::path resolved = fs::weakly_canonical(input, ec);
        std::string key = ec ? input.lexically_normal().string() : resolved.string();
        auto [at, fresh] = seen.emplace(key, &input);
        if (!fresh)
            return std::unexpected(error_in(input, fmt::format("given twice (also as {})", at->second->string())));
    }
    return {};
}

// Each test once over all inputs.
class TestNames {
public:
    // Keeps a pointer to the path, so the path must outlive this object; a name repeated within
    // one file is also rejected.
    Checked<void> add(const std::string& name, const fs::path& file) {
        auto [at, fresh] = seen_.emplace(name, &file);
        if (fresh) return {};
        return std::unexpected(error_in(file, fmt::format("test {} is also in {}", name, at->second->string())));
    }

private:
    std::map<std::string, const fs::path*> seen_;
};

// Every merge problem maps to the usage-error exit code.
ExitCode fail(const MergeError& error) {
    support::print(stderr, "error: {}\n", error.message);
    return ExitCode::UsageError;
}

ExitCode write_out(const fs::path& out, const std::string& text, std::size_t tests, std::size_t inputs) {
    auto written = reporter::write_report_file(out, text);
    if (!written) return fail({fmt::format("{}: cannot be written: {}", out.string(), written.error())});
    support::print("merged {} tests from {} reports into {}\n", tests, inputs, out.string());
    return ExitCode::Success;
}

// --- CTRF ------------------------------------------------------------------------------------

struct CtrfInput {
    Json document;
    std::optional<ShardOf> shard;
};

Checked<CtrfInput> read_ctrf(const fs::path& file) {
    auto text = read_text(file);
    if (!text) return std::unexpected(text.error());
    // No callback and exceptions off: invalid or truncated JSON yields a discarded value instead
    // of throwing.
    Json document = Json::parse(*text, nullptr, false);
    if (document.is_discarded())
        return std::unexpected(error_in(file, "not a CTRF report: not valid JSON (truncated?)"));
    const bool shaped = document.is_object() && document.contains("results") && document["results"].is_object() &&
        document["results"].contains("tests") && document["results"]["tests"].is_array() &&
        document["results"].contains("summary") && document["results"]["summary"].is_object();
    if (!shaped) return std::unexpected(error_in(file, "not a CTRF report: no results with a summary and tests"));
    // Later code reads name, status and duration without checking their types, so each test is
    // validated here first.
    for (const auto& test : document["results"]["tests"]) {
        if (!test.is_object() || !test.contains("name") || !test["name"].is_string() || !test.contains("status") ||
            !test["status"].is_string() || !test.contains("duration") || !test["duration"].is_number()) {
            return std::unexpected(error_in(file, "not a CTRF report: a test without a name, status or duration"));
        }
    }
    CtrfInput input{std::move(document), std::nullopt};
    const Json& results = input.document["results"];
    // Shard metadata is optional, but when present all five fields must exist with matching types:
    // at() and get() throw otherwise, which is turned into an error.
    if (results.contains("extra") && results["extra"].is_object() && results["extra"].contains("shard")) {
        const Json& s = results["extra"]["shard"];
        try {
            input.shard = ShardOf{s.at("index").get<std::size_t>(), s.at("count").get<std::size_t>(),
                                  s.at("selected").get<std::size_t>(), s.at("suite").get<std::string>(),
                                  s.at("plan").get<std::string>()};
        } catch (const std::exception&) {
            return std::unexpected(error_in(file, "not a velmora shard report: malformed results.extra.shard"));
        }
    }
    return input;
}

// Only integer values count; a missing or fractional time is treated as absent.
std::optional<std::int64_t> summary_time(const Json& summary, const char* key) {
    if (!summary.contains(key) || !summary[key].is_number_integer()) return std::nullopt;
    return summary[key].get<std::int64_t>();
}

// The checks run in order: distinct files, every input parsed, shard agreement, then unique test
// names across all inputs.
Checked<std::vector<CtrfInput>> read_ctrf_inputs(const std::vector<fs::path>& inputs) {
    if (auto distinct = check_distinct(inputs); !distinct) return std::unexpected(distinct.error());
    std::vector<CtrfInput> read;
    for (const auto& file : inputs) {
        auto input = read_ctrf(file);
        if (!input) return std::unexpected(input.error());
        read.push_back(std::move(*input));
    }
    std::vector<std::optional<ShardOf>> shards;
    for (const auto& input : read) shards.push_back(input.shard);
    if (auto checked = check_shards(inputs, shards); !checked) return std::unexpected(checked.error());
    TestNames names;
    for (std::size_t i = 0; i < read.size(); ++i) {
        for (const auto& test : read[i].document["results"]["tests"]) {
            if (auto added = names.add(test["name"].get<std::string>(), inputs[i]); !added) {
                return std::unexpected(added.error());
            }
        }
    }
    return read;
}

ExitCode merge_ctrf(const fs::path& out, const std::vector<fs::path>& inputs) {
    auto read = read_ctrf_inputs(inputs);
    if (!read) return fail(read.error());

    std::vector<Json> tests;
    std::optional<std::int64_t> start, stop;
    for (const auto& input : *read) {
        const Json& results = input.document["results"];
        for (const auto& test : results["tests"]) tests.push_back(test);
        // The earliest start and latest stop over the inputs that have them; when no input has
        // one, the merged summary writes 0.
        if (auto s = summary_time(results["summary"], "start")) start = std::min(start.value_or(*s), *s);
        if (auto s = summary_time(results["summary"], "stop")) stop = std::max(stop.value_or(*s), *s);
    }
    // Byte order of name via std::string comparison.
    std::stable_sort(tests.begin(), tests.end(), [](const Json& a, const Json& b) {
        return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
    });
    // Exact status strings: a test with any other status counts in "tests" but in none of the five
    // buckets.
    auto count = [&](std::string_view status) {
        return std::count_if(tests.begin(), tests.end(), [&](const Json& t) { return t["status"] == status; });
    };
    Json summary = Json::object();
    summary["tests"] = tests.size();
    for (const char* status : {"passed", "failed", "skipped", "pending", "other"}) summary[status] = count(status);
    summary["flaky"] = std::count_if(tests.begin(), tests.end(),
                                     [](const Json& t) { return t.contains("flaky") && t["flaky"] == true; });
    summary["start"] = start.value_or(0);
    summary["stop"] = stop.value_or(0);

    // Relies on at least one input, which run_merge ensures; tool and specVersion are copied from
    // it, with defaults when it lacks them.
    const Json& first = read->front().document;
    Json results = Json::object();
    results["tool"] = first["results"].contains("tool") ? first["results"]["tool"] : Json{{"name", "velmora"}};
    results["summary"] = std::move(summary);
    results["tests"] = std::move(tests);
    Json document = Json::object();
    document["reportFormat"] = "CTRF";
    document["specVersion"] =
        first.contains("specVersion") ? first["specVersion"] : Json(std::string(reporter::kCtrfSpecVersion));
    document["results"] = std::move(results);
    std::size_t total = document["results"]["tests"].size();
    // Two-space indentation, non-ASCII left as is, and invalid UTF-8 replaced instead of throwing.
    return write_out(out, document.dump(2, ' ', false, Json::error_handler_t::replace), total, inputs.size());
}

// --- JUnit -----------------------------------------------------------------------------------

struct JunitInput {
    std::vector<reporter::JunitResult> results;
    std::optional<ShardOf> shard;
    std::optional<std::time_t> start;
    double time = 0.0;
    std::string hostname;
};

// Parses the fields as UTC with timegm; characters after the seconds, such as a zone suffix, are
// ignored because only failure is checked.
std::optional<std::time_t> parse_timestamp(std::string_view text) {
    std::tm utc{};
    std::istringstream in{std::string(text)};
    in >> std::get_time(&utc, "%Y-%m-%dT%H:%M:%S");
    if (in.fail()) return std::nullopt;
    return timegm(&utc);
}

// Tag names ending in "Error" are recorded as errors, every other flaky or rerun tag as a failure.
reporter::JunitKind attempt_kind(std::string_view tag) {
    return tag.ends_with("Error") ? reporter::JunitKind::error : reporter::JunitKind::failure;
}

reporter::JunitResult read_testcase(const pugi::xml_node& node) {
    reporter::JunitResult r;
    r.classname = node.attribute("classname").as_string();
    r.name = node.attribute("name").as_string();
    r.file = node.attribute("file").as_string();
    r.line = node.attribute("line").as_ullong();
    r.time = node.attribute("time").as_double();
    // Each failure, error or skipped child overwrites the kind, so the last one in the element
    // wins.
    for (const pugi::xml_node& child : node.children()) {
        std::string_view tag = child.name();
        if (tag == "failure" || tag == "error") {
            r.kind = tag == "failure" ? reporter::JunitKind::failure : reporter::JunitKind::error;
            r.message = child.attribute("message").as_string();
            r.type = child.attribute("type").as_string();
            r.text = child.text().as_string();
        } else if (tag == "skipped") {
            r.kind = reporter::JunitKind::skipped;
            r.message = child.attribute("message").as_string();
        } else if (tag == "system-out") {
            r.output = child.text().as_string();
        } else if (tag.starts_with("flaky") || tag.starts_with("rerun")) {
            reporter::JunitAttempt attempt{
                attempt_kind(tag), child.attribute("message").as_string(), child.attribute("type").as_string(),
                child.child("stackTrace").text().as_string(), child.child("system-out").text().as_string()};
            r.attempts.push_back(std::move(attempt));
        }
    }
    return r;
}

Checked<JunitInput> read_junit(const fs::path& file) {
    auto text = read_text(file);
    if (!text) return std::unexpected(text.error());
    pugi::xml_document document;
    pugi::xml_parse_result parsed = document.load_buffer(text->data(), text->size());
    if (!parsed) {
        return std::unexpected(
            error_in(file, fmt::format("not a JUnit XML report: {} at byte {}", parsed.description(), parsed.offset)));
    }
    pugi::xml_node root = document.document_element();
    std::vector<pugi::xml_node> suites;
    // A single testsuite root or a testsuites wrapper of suites; any other root is rejected, while
    // a wrapper with no suites gives no tests.
    if (std::string_view(root.name()) == "testsuite") {
        suites.push_back(root);
    } else if (std::string_view(root.name()) == "testsuites") {
        for (const pugi::xml_node& suite : root.children("testsuite")) suites.push_back(suite);
    } else {
        return std::unexpected(error_in(file, "not a JUnit XML report: no testsuites or testsuite element"));
    }
    JunitInput input;
    for (const pugi::xml_node& suite : suites) {
        // The earliest timestamp over the suites that parse; the input's time is the largest suite
        // time, not their sum.
        if (auto start = parse_timestamp(suite.attribute("timestamp").as_string())) {
            input.start = std::min(input.start.value_or(*start), *start);
        }
        input.time = std::max(input.time, suite.attribute("time").as_double());
        // The first nonempty hostname wins.
        if (input.hostname.empty()) input.hostname = suite.attribute("hostname").as_string();
        std::map<std::string, std::string> properties;
        for (const pugi::xml_node& property : suite.child("properties").children("property")) {
            // A repeated property name keeps its last value.
            properties[property.attribute("name").as_string()] = property.attribute("value").as_string();
        }
        if (properties.contains("velmora.shard")) {
            ShardOf shard;
            const std::string& spec = properties["velmora.shard"];
            auto parsed_spec = config::parse_shard(spec);
            if (!parsed_spec)
                return std::unexpected(error_in(file, "not a velmora shard report: malformed velmora.shard"));
            shard.index = parsed_spec->index;
            shard.count = parsed_spec->count;
            // operator[] yields empty strings for missing properties, so a missing or non-numeric
            // selected count reads as 0 and missing suite or plan as empty.
            shard.selected = std::strtoull(properties["velmora.selected"].c_str(), nullptr, 10);
            shard.suite = properties["velmora.suite"];
            shard.plan = properties["velmora.plan"];
            input.shard = std::move(shard);
        }
        for (const pugi::xml_node& testcase : suite.children("testcase"))
            input.results.push_back(read_testcase(testcase));
    }
    return input;
}

std::string utc_text(std::time_t time) {
    return reporter::junit_timestamp(std::chrono::system_clock::from_time_t(time));
}

ExitCode merge_junit(const fs::path& out, const std::vector<fs::path>& inputs) {
    if (auto distinct = check_distinct(inputs); !distinct) return fail(distinct.error());
    std::vector<JunitInput> read;
    for (const auto& file : inputs) {
        auto input = read_junit(file);
        if (!input) return fail(input.error());
        read.push_back(std::move(*input));
    }
    std::vector<std::optional<ShardOf>> shards;
    for (const auto& input : read) shards.push_back(input.shard);
    if (auto checked = check_shards(inputs, shards); !checked) return fail(checked.error());

    TestNames names;
    std::vector<reporter::JunitResult> results;
    std::optional<std::time_t> start;
    double stop = 0.0;  // seconds after the epoch
    std::set<std::string> hosts;
    for (std::size_t i = 0; i < read.size(); ++i) {
        for (auto& result : read[i].results) {
            // Test identity here is "classname::name", checked across every input.
            if (auto added = names.add(fmt::format("{}::{}", result.classname, result.name), inputs[i]); !added) {
                return fail(added.error());
            }
            results.push_back(std::move(result));
        }
        if (read[i].start) {
            start = std::min(start.value_or(*read[i].start), *read[i].start);
            // Stop is the latest start plus duration: inputs starting at 100 with time 30 and at
            // 110 with time 40 give start 100, stop 150, and a merged time of 50. Inputs without a
            // timestamp add no time.
            stop = std::max(stop, static_cast<double>(*read[i].start) + read[i].time);
        }
        if (!read[i].hostname.empty()) hosts.insert(read[i].hostname);
    }
    reporter::JunitSuite suite;
    if (start) {
        suite.timestamp = utc_text(*start);
        suite.time = stop - static_cast<double>(*start);
    }
    // A hostname is written only when every input that names one names the same host.
    if (hosts.size() == 1) suite.hostname = *hosts.begin();
    return write_out(out, reporter::render_junit(results, suite), results.size(), inputs.size());
}

// --- the cache -------------------------------------------------------------------------------

OutcomeKind outcome_of(const Json& test) {
    // rawStatus, when it is a string, takes precedence over the CTRF status.
    if (test.contains("rawStatus") && test["rawStatus"].is_string()) {
        return parse_outcome_kind(test["rawStatus"].get_ref<const std::string&>());
    }
    return parse_outcome_kind(test["status"].get_ref<const std::string&>());
}

}  // namespace

ExitCode merge_reports(const fs::path& out, const std::vector<fs::path>& inputs) {
    std::string extension = out.extension().string();
    // The comparison is exact, so ".JSON" falls through to the error.
    if (extension == ".json") return merge_ctrf(out, inputs);
    if (extension == ".xml") return merge_junit(out, inputs);
    return fail({fmt::format("{}: the merged report must end in .json (CTRF) or .xml (JUnit XML)", out.string())});
}

ExitCode merge_into_cache(const std::vector<fs::path>& inputs) {
    // Cache mode reads only CTRF inputs, with the same checks as a CTRF merge.
    auto read = read_ctrf_inputs(inputs);
    if (!read) return fail(read.error());
    fs::path root = config::find_rootdir(std::nullopt);
    config::Config config = config::Config::load(root);
    std::vector<TestTiming> timings;
    for (const auto& input : *read) {
        for (const auto& test : input.document["results"]["tests"]) {
            const std::string& name = test["name"].get_ref<const std::string&>();
            // Absolute names stay as they are; others are joined to the root directory, so
            // "tests/test_a.py::test_x" becomes root/"tests/test_a.py::test_x".
            std::string id = name.starts_with('/') ? name : (root / name).string();
            timings.push_back(TestTiming{NodeId(std::move(id)), test["duration"].get<double>(), outcome_of(test)});
        }
    }
    cache::TestCache cache = cache::TestCache::load(root);
    // Both calls take the same timings, and the cache is saved once after both.
    cache.merge_timings(timings, config.cache_max_age);
    cache.record_timing_outcomes(timings);
    cache.save(root);
    support::print("merged the durations and outcomes of {} tests from {} reports into {}\n", timings.size(),
                   inputs.size(), cache::TestCache::file_path(root).string());
    return ExitCode::Success;
}

ExitCode run_merge(const config::MergeArgs& args) {
    std::vector<fs::path> files(args.files.begin(), args.files.end());
    if (args.cache) return merge_into_cache(files);
    // In report mode the first path is the output and at least one input must follow; in cache
    // mode every path is an input.
    if (files.size() < 2) return fail({"merge needs the merged report's path and at least one report to merge"});
    fs::path out = files.front();
    files.erase(files.begin());
    return merge_reports(out, files);
}

}  // namespace velmora::merge
