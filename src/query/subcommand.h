// `velmora query RESOURCE`: list, filter, count or inspect the project's tests, fixtures, marks,
// helpers and plugins. Tests, marks and helpers are read from source; fixtures and plugins (and
// any filter on their fields) need the companion package's fixture session.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/fixture_session.h"
#include "config/args.h"
#include "config/config.h"
#include "pipeline/pipeline.h"
#include "query/entry.h"
#include "query/expr.h"

namespace velmora::query {

// Whether a predicate of the tree reads a field that only the fixture session knows.
bool expr_needs_python(const Expr& expr);

// Whether listing `resource` filtered by `expression` needs the fixture session. An expression
// that does not parse needs none: its error is reported without it.
bool needs_python(config::ResourceKind resource, const std::optional<std::string>& expression);

// The resource's entries, or the text of the error that stopped reading them. Fixtures and
// plugins without a session are empty.
std::expected<std::vector<QueryEntry>, std::string> collect_entries(
    config::ResourceKind resource, const std::vector<std::filesystem::path>& test_files,
    const std::vector<std::filesystem::path>& conftests, const bridge::FixtureSession* session,
    const config::Config& config);

// `query tests --shard K/N`: which of the listed test names the shard keeps, and the balance
// line that `--count` adds.
struct ShardFilter {
    config::ShardSpec spec;
    std::function<std::pair<std::vector<bool>, std::string>(std::span<const std::string>)> keep;
};

// The text a query prints (possibly empty), or its error text: entries filtered by the
// expression and the shard, then the inspected entry, the count, JSON lines, or columns —
// aligned on a terminal (`interactive`), tab-separated otherwise.
std::expected<std::string, std::string> run_query(const config::QueryArgs& args,
                                                  const std::vector<std::filesystem::path>& test_files,
                                                  const std::vector<std::filesystem::path>& conftests,
                                                  const bridge::FixtureSession* session, const config::Config& config,
                                                  bool interactive, bool color, const ShardFilter* shard = nullptr);

// The whole `query` command after the run driver's set-up; returns the exit code.
ExitCode query_flow(pipeline::PipelineShared shared);

}  // namespace velmora::query
