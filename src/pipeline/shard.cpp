/*
 * Splits a set of test ids over a number of shards. The split depends only on the ids and their
 * durations, not on the order the ids come in. plan_shards sorts the ids by module and then by id,
 * and weighs each by its recorded duration, or as 1 when no duration is known. It then cuts the
 * prefix sums near equal shares, preferring module boundaries, so each shard gets a contiguous run
 * of the sorted ids, and two hex digests name the ids and the assignment. durations_from_ctrf
 * reads weights from a CTRF report, and shard_line and balance_line describe a shard's part.
 */
#include "pipeline/shard.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora::pipeline {

namespace {

// What running one test costs beyond its own recorded duration (reporting, the cache, the worker
// protocol), so that a test recorded as 0 ms (CTRF durations are whole milliseconds) still
// weighs something and a thousand of them are not piled into one shard.
constexpr std::uint64_t kPerTestOverheadUs = 100;

// A cut between modules is preferred while it stays within this share of the ideal shard weight
// from where the exact cut would be; with both cuts of a shard within it, a shard stays within
// 2 / kModuleSlackDivisor (8 %) of the ideal.
constexpr std::uint64_t kModuleSlackDivisor = 25;

// Everything before the first "::", or the whole id when there is none: "tests/a.py::t" gives
// "tests/a.py".
std::string_view module_of(std::string_view id) { return id.substr(0, id.find("::")); }

std::uint64_t microseconds(double ms) {
    // The negated test also catches NaN, since every comparison with NaN is false; zero gives 0 as
    // well.
    if (!(ms > 0.0)) return 0;  // negative and NaN
    double us = std::round(ms * 1000.0);
    // 2.5 ms gives 2500 µs. Values of 1e15 µs or more are capped, so the cast stays defined and
    // sums stay far from overflow.
    return us >= 1e15 ? std::uint64_t{1'000'000'000'000'000} : static_cast<std::uint64_t>(us);
}

// Weights in canonical order and what they are based on.
std::pair<std::vector<std::uint64_t>, ShardBasis> weights_of(std::span<const std::string> ids,
                                                             const std::vector<std::size_t>& order,
                                                             const DurationMap* durations) {
    std::vector<std::optional<std::uint64_t>> known(order.size());
    std::uint64_t known_sum = 0;
    std::size_t known_count = 0;
    if (durations != nullptr) {
        for (std::size_t i = 0; i < order.size(); ++i) {
            auto found = durations->find(ids[order[i]]);
            if (found == durations->end()) continue;
            known[i] = microseconds(found->second);
            known_sum += *known[i];
            ++known_count;
        }
    }
    // When there is no map, or no id has a duration in it, every weight is 1 and the plan is
    // count-based.
    if (known_count == 0) return {std::vector<std::uint64_t>(order.size(), 1), ShardBasis::Counts};
    // Tests without a recorded duration take the integer mean of the known ones: known durations
    // of 1000 and 3000 µs give 2000, then 2100 with the overhead.
    const std::uint64_t mean = known_sum / known_count;
    std::vector<std::uint64_t> weights(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) weights[i] = known[i].value_or(mean) + kPerTestOverheadUs;
    return {std::move(weights), ShardBasis::Durations};
}

// The position (0..n) whose prefix weight is nearest to `target`; ties go to the earlier one.
std::size_t nearest_position(const std::vector<std::uint64_t>& prefix, std::uint64_t target) {
    auto above = std::lower_bound(prefix.begin(), prefix.end(), target);
    // A target beyond the total cuts after the last test.
    if (above == prefix.end()) return prefix.size() - 1;
    auto at = static_cast<std::size_t>(above - prefix.begin());
    if (at == 0 || *above == target) return at;
    std::size_t below = at - 1;
    // The first position with the lower prefix, so that zero-weight tests go after the cut.
    while (below > 0 && prefix[below - 1] == prefix[below]) --below;
    // With prefix 0, 5, 10 and target 7, above is 10 at position 2 and below is 5 at position 1; 3
    // is not less than 2, so 1 is picked. A tie also picks the lower side.
    return (*above - target) < (target - prefix[below]) ? at : below;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// The cut for `target`: the module boundary nearest to it when within `slack`, else the
// position between two tests nearest to it.
std::size_t cut_for(const std::vector<std::uint64_t>& prefix, const std::vector<std::size_t>& module_starts,
                    std::uint64_t target, std::uint64_t slack) {
    // module_starts is sorted by position and prefix never decreases, so this finds the first
    // boundary whose prefix reaches the target. Only that boundary and the one before it are
    // considered.
    auto above = std::lower_bound(module_starts.begin(), module_starts.end(), target,
                                  [&](std::size_t position, std::uint64_t t) { return prefix[position] < t; });
    std::optional<std::size_t> best;
    auto consider = [&](std::size_t position) {
        // The strict comparison keeps the earlier boundary on a tie.
        if (!best || distance(prefix[position], target) < distance(prefix[*best], target)) best = position;
    };
    if (above != module_starts.begin()) consider(*(above - 1));
    if (above != module_starts.end()) consider(*above);
    if (best && distance(prefix[*best], target) <= slack) return *best;
    return nearest_position(prefix, target);
}

}  // namespace

std::uint64_t ShardPlan::total() const { return std::accumulate(loads.begin(), loads.end(), std::uint64_t{0}); }

double ShardPlan::balance() const {
    const std::uint64_t sum = total();
    // An empty plan or a zero total counts as perfect balance. Otherwise the result is the
    // heaviest load over the mean: loads 30, 50, 20 give 50 / 33.3 = 1.5.
    if (sum == 0 || loads.empty()) return 1.0;
    const double ideal = static_cast<double>(sum) / static_cast<double>(loads.size());
    return static_cast<double>(*std::max_element(loads.begin(), loads.end())) / ideal;
}

// The result views the storage of `id`. The prefix test is textual: with root /repo,
// "/repo/t/a.py::x" becomes "t/a.py::x", and an id outside the root is returned unchanged.
std::string_view relative_id(std::string_view id, const std::filesystem::path& root) {
    std::string prefix = root.string();
    if (prefix.empty()) return id;
    if (!prefix.ends_with('/')) prefix += '/';
    if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
    return id;
}

std::string digest_hex(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Each byte is XORed into the hash, which is then multiplied; the result is written as 16
    // zero-padded hex digits.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", hash);
}

ShardPlan plan_shards(std::span<const std::string> ids, std::size_t count, const DurationMap* durations) {
    // A count of 0 is treated as 1.
    count = std::max<std::size_t>(count, 1);
    const std::size_t n = ids.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Equal ids are the only ones whose relative order comes from the input; stable_sort keeps
    // them as given.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        std::string_view ma = module_of(ids[a]), mb = module_of(ids[b]);
        return ma != mb ? ma < mb : ids[a] < ids[b];
    });

    auto [weights, basis] = weights_of(ids, order, durations);
    std::vector<std::uint64_t> prefix(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + weights[i];
    std::vector<std::size_t> module_starts;
    // These are the positions where the module changes, plus 0 and n: modules a, a, b give 0, 2,
    // 3.
    for (std::size_t i = 0; i <= n; ++i) {
        if (i == 0 || i == n || module_of(ids[order[i - 1]]) != module_of(ids[order[i]])) module_starts.push_back(i);
    }

    const std::uint64_t total = prefix[n];
    // For example, a total of 1000 over 4 shards gives a slack of 10.
    const std::uint64_t slack = total / count / kModuleSlackDivisor;
    std::vector<std::size_t> cuts{0};
    for (std::size_t k = 1; k < count; ++k) {
        // The product is taken in 128 bits so that total * k cannot overflow: a total of 1000 over
        // 4 shards gives targets 250, 500 and 750.
        auto target = static_cast<std::uint64_t>(static_cast<unsigned __int128>(total) * k / count);
        // Taking the max keeps the cuts non-decreasing, so no range is negative, though a shard
        // can still be empty.
        cuts.push_back(std::max(cut_for(prefix, module_starts, target, slack), cuts.back()));
    }
    cuts.push_back(n);

    ShardPlan plan;
    plan.basis = basis;
    plan.shard_of.assign(n, 0);
    // assignment is the count followed by each sorted test's shard, one per line; names lists the
    // sorted ids.
    std::string assignment = fmt::format("{}\n", count);
    std::string names;
    for (std::size_t k = 0; k < count; ++k) {
        plan.loads.push_back(prefix[cuts[k + 1]] - prefix[cuts[k]]);
        plan.sizes.push_back(cuts[k + 1] - cuts[k]);
        for (std::size_t i = cuts[k]; i < cuts[k + 1]; ++i) {
            plan.shard_of[order[i]] = k;
            names += ids[order[i]];
            names += '\n';
            assignment += fmt::format("{}\n", k);
        }
    }
    // suite_id depends only on the sorted ids; plan_id also depends on the shard count and the
    // assignment.
    plan.suite_id = digest_hex(names);
    plan.plan_id = digest_hex(plan.suite_id + assignment);
    return plan;
}

std::expected<DurationMap, std::string> durations_from_ctrf(const std::filesystem::path& path,
                                                            const std::filesystem::path& root) {
    std::ifstream in(path, std::ios::binary);
    // The error texts complete the warning that shard_durations prints after the path, as in
    // "--durations-from x.json cannot be read".
    if (!in) return std::unexpected(std::string("cannot be read"));
    std::stringstream text;
    text << in.rdbuf();
    // Parsing runs without exceptions: bad JSON gives a discarded value.
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded()) return std::unexpected(std::string("is not valid JSON (truncated?)"));
    const auto* tests =
        json.is_object() && json.contains("results") && json["results"].is_object() ? &json["results"] : nullptr;
    if (tests == nullptr || !tests->contains("tests") || !(*tests)["tests"].is_array()) {
        return std::unexpected(std::string("is not a CTRF report (no results.tests list)"));
    }
    DurationMap durations;
    for (const auto& test : (*tests)["tests"]) {
        if (!test.is_object() || !test.contains("name") || !test["name"].is_string() || !test.contains("duration") ||
            !test["duration"].is_number()) {
            // A single malformed entry rejects the whole report.
            return std::unexpected(std::string("is not a CTRF report (a test without a name or a duration)"));
        }
        // Names are made relative to root to match the planned ids; a repeated name keeps its last
        // duration.
        durations[std::string(relative_id(test["name"].get_ref<const std::string&>(), root))] =
            test["duration"].get<double>();
    }
    return durations;
}

std::string shard_line(const ShardRun& run) {
    if (run.kept == 0) {
        return fmt::format("shard {}/{}: no tests in this shard ({} selected over {} shards)", run.spec.index,
                           run.spec.count, run.selected, run.spec.count);
    }
    return fmt::format("shard {}/{}: {} of {} tests", run.spec.index, run.spec.count, run.kept, run.selected);
}

std::string balance_line(const config::ShardSpec& spec, const ShardPlan& plan) {
    const std::size_t k = spec.index - 1;
    // An index past the plan gives an empty line.
    if (k >= plan.loads.size()) return {};
    const double ideal = static_cast<double>(plan.total()) / static_cast<double>(plan.loads.size());
    const std::uint64_t slowest = plan.loads.empty() ? 0 : *std::max_element(plan.loads.begin(), plan.loads.end());
    // With a count basis each weight is 1, so a load is a number of tests.
    if (plan.basis == ShardBasis::Counts) {
        return fmt::format(
            "shard {}/{}: {} of {} tests; largest shard {} tests = {:.2f}x the ideal {:.1f} (by test "
            "counts: no recorded durations)",
            spec.index, spec.count, plan.loads[k], plan.total(), slowest, plan.balance(), ideal);
    }
    // Loads are in microseconds: 2500000 prints as "2.50s".
    auto secs = [](double us) { return fmt::format("{:.2f}s", us / 1e6); };
    return fmt::format("shard {}/{}: est. {} of {}; slowest shard {} = {:.2f}x the ideal {} (by recorded durations)",
                       spec.index, spec.count, secs(static_cast<double>(plan.loads[k])),
                       secs(static_cast<double>(plan.total())), secs(static_cast<double>(slowest)), plan.balance(),
                       secs(ideal));
}

}  // namespace velmora::pipeline
