/*
 * Reports a run to GitHub Actions. GithubReporter::test_completed builds one GithubFailure per
 * failure-like result, keyed by the project-relative node id, and drops earlier entries for a test
 * that later comes back flaky. finish then prints one "::error" workflow command per remaining
 * failure to out_. When a step summary path is configured, it also appends the Markdown from
 * github_summary to that file. from_environment fills the settings. The escape helpers keep each
 * message and property inside a single command.
 */
#include "reporter/github.h"
#include "support/print.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "types/overloaded.h"

namespace velmora::reporter {

namespace {

// Workflow commands end at a line break, and properties at ":" and ",".
std::string escape_data(std::string_view text) {
    // "%" is escaped too, so a literal "%0A" in the text is not read back as a line break.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '%': out += "%25"; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            default: out += c;
        }
    }
    return out;
}

std::string escape_property(std::string_view text) {
    std::string out;
    // This runs after escape_data, so properties get the line-break escapes as well. A title
    // "a.py::t" becomes "a.py%3A%3At".
    for (char c : escape_data(text)) {
        if (c == ':') {
            out += "%3A";
        } else if (c == ',') {
            out += "%2C";
        } else {
            out += c;
        }
    }
    return out;
}

std::string relative_name(const TestItem& item, const std::filesystem::path& root) {
    const std::string& id = item.id.str();
    const std::string path = item.path.string();
    // With no root, or an id that does not start with the item's path, the id is returned as it
    // is. Otherwise only the path part is replaced, and the rest, such as "::t", is kept.
    if (root.empty() || !id.starts_with(path)) return id;
    return project_relative(item.path, root) + id.substr(path.size());
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and an empty one both give "".
    return value ? value : "";
}

// Markdown code span text: backticks would end it.
std::string code(std::string_view text) {
    std::string out(text);
    // A code span has no escape for a backtick, so each one becomes a single quote.
    std::replace(out.begin(), out.end(), '`', '\'');
    return fmt::format("`{}`", out);
}

// With no line break, npos takes the whole text.
std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

}  // namespace

GithubSettings GithubSettings::from_environment(std::filesystem::path root) {
    GithubSettings settings;
    settings.root = std::move(root);
    // An empty GITHUB_STEP_SUMMARY counts as unset, so no summary is written.
    if (std::string path = env("GITHUB_STEP_SUMMARY"); !path.empty()) settings.step_summary = path;
    std::string server = env("GITHUB_SERVER_URL"), repository = env("GITHUB_REPOSITORY"), sha = env("GITHUB_SHA");
    // All three variables are needed to form a link. If any is missing, blob_url stays empty and
    // the summary shows plain code spans.
    if (!server.empty() && !repository.empty() && !sha.empty()) {
        settings.blob_url = fmt::format("{}/{}/blob/{}", server, repository, sha);
    }
    return settings;
}

std::string github_annotation(const GithubFailure& f) {
    std::string properties = fmt::format("file={}", escape_property(f.file));
    if (f.line != 0) properties += fmt::format(",line={}", f.line);
    properties += fmt::format(",title={}", escape_property(fmt::format("{} {}", f.label, f.id)));
    // An empty message falls back to the label, so the command always carries text.
    return fmt::format("::error {}::{}", properties, escape_data(f.message.empty() ? f.label : f.message));
}

std::string github_summary(const std::vector<GithubFailure>& failures, const ReporterSession& s,
                           const std::string& blob_url, const std::filesystem::path& root) {
    // root / "" adds a trailing separator, so "/p" becomes "/p/", which is then stripped from the
    // slowest tests' ids.
    const std::string prefix = root.empty() ? std::string() : (root / "").string();
    std::vector<std::string> counts;
    auto add = [&](std::uint64_t n, std::string_view what) {
        if (n != 0) counts.push_back(fmt::format("{} {}", n, what));
    };
    add(s.failed, "failed");
    add(s.errors, s.errors == 1 ? "error" : "errors");
    add(s.timeouts, s.timeouts == 1 ? "timeout" : "timeouts");
    // Warned tests count as passed here, unlike the terminal summary, which lists them separately.
    add(s.passed + s.warned, "passed");
    add(s.flaky, "flaky");
    add(s.skipped, "skipped");
    add(s.xfailed, "xfailed");
    add(s.xpassed, "xpassed");
    std::string out = fmt::format("## velmora: {}\n\n",
                                  counts.empty() ? "no tests ran" : fmt::format("{}", fmt::join(counts, " · ")));
    if (!failures.empty()) {
        out += "### Failures\n\n";
        for (const GithubFailure& f : failures) {
            std::string where = f.line != 0 ? fmt::format("{}:{}", f.file, f.line) : f.file;
            // Without blob_url the location is a code span. With it, the location links to the
            // file at that commit, with a "#L" anchor when the line is known.
            std::string place = blob_url.empty() ? code(where)
                                                 : fmt::format("[{}]({}/{}{})", code(where), blob_url, f.file,
                                                               f.line != 0 ? fmt::format("#L{}", f.line) : "");
            out += fmt::format("- **{}** {} at {}: {}\n", f.label, code(f.id), place, code(first_line(f.message)));
        }
        out += "\n";
    }
    auto slowest = s.slowest(5);
    // When the session reports no slowest tests, the table is left out entirely.
    if (!slowest.empty()) {
        out += "### Slowest tests\n\n| Test | Duration |\n|---|---:|\n";
        for (const TestDuration& t : slowest) {
            std::string_view id = t.id.view();
            if (!prefix.empty() && id.starts_with(prefix)) id.remove_prefix(prefix.size());
            // The duration is rounded to whole milliseconds.
            out += fmt::format("| {} | {:.0f} ms |\n", code(id), t.duration);
        }
        out += "\n";
    }
    return out;
}

void GithubReporter::test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext*,
                                    DurationMs) {
    std::string id = relative_name(item, settings_.root);
    // A flaky result means a retry passed, so failures recorded earlier under the same id are
    // removed and nothing is added.
    if (std::holds_alternative<outcome::Flaky>(outcome)) {
        std::erase_if(failures_, [&](const GithubFailure& f) { return f.id == id; });
        return;
    }
    if (!is_failure_like(outcome)) return;
    // The defaults point at the test's definition with the label FAILED and an empty message.
    GithubFailure failure{id, project_relative(item.path, settings_.root), item.lineno, "FAILED", ""};
    // The failing line when the failure has one in the project, else the test's definition.
    auto at = [&](const std::string& file, std::uint64_t line, const std::string& message) {
        // The captured output is split off, so only the failure text becomes the annotation.
        failure.message = std::string(split_captured_output(message).message);
        if (!file.empty() && line != 0) {
            std::string relative = project_relative(file, settings_.root);
            // A relative result that still starts with "/" is not used, so the failure stays at
            // the test's definition.
            if (!relative.starts_with('/')) {
                failure.file = std::move(relative);
                failure.line = line;
            }
        }
    };
    std::visit(
        overloaded{
            [&](const outcome::Failed& o) { at(o.file, o.lineno, o.message); },
            [&](const outcome::Error& o) {
                failure.label = "ERROR";
                at(o.file, o.lineno, o.message);
            },
            [&](const outcome::Timeout& o) {
                failure.label = "TIMEOUT";
                // A timeout's message is used whole, and its location stays the test's definition.
                failure.message = o.message;
            },
            [&](const outcome::XPassed&) { failure.message = "expected failure but test passed (strict xfail)"; },
            [](const auto&) {},
        },
        outcome);
    failures_.push_back(std::move(failure));
}

std::optional<ExitCode> GithubReporter::finish(std::span<const CollectError>, bool, const ReporterSession& session) {
    // Annotations are printed only at the end, so a later flaky retry can still withdraw an
    // earlier failure.
    for (const GithubFailure& failure : failures_) support::print(out_, "{}\n", github_annotation(failure));
    // The flush makes the annotations appear before any stderr warning below.
    std::fflush(out_);
    if (settings_.step_summary) {
        // Append mode keeps whatever earlier steps already wrote to the summary file.
        std::ofstream summary(*settings_.step_summary, std::ios::app);
        if (summary) {
            summary << github_summary(failures_, session, settings_.blob_url, settings_.root);
        } else {
            // A summary that cannot be opened only produces a warning; the run's exit status is
            // unaffected.
            support::print(stderr, "warning: cannot append to GITHUB_STEP_SUMMARY {}\n",
                           settings_.step_summary->string());
        }
    }
    return std::nullopt;
}

}  // namespace velmora::reporter
