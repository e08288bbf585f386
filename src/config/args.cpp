/*
 * Parses and checks command-line values: a worker count, a shard given as "K/N", and the rules
 * that forbid some options from being used together. Each parser returns either the value or a
 * message for the user. Each validator returns the first conflict it finds, or nothing.
 * `RunArgs::validate` checks its own options first, then verbosity, then sharding, so only the
 * earliest problem is reported.
 */
#include "config/args.h"

#include <filesystem>
#include <limits>

#include <fmt/format.h>

namespace velmora::config {

std::expected<WorkerCount, std::string> parse_worker_count(std::string_view text) {
    auto invalid = [&] {
        return std::unexpected(fmt::format("expected \"auto\" or a positive integer, got \"{}\"", text));
    };
    // Only a four-byte text can be "auto", matched with ASCII letters folded to lower case, so
    // "AUTO" is accepted. Any other four-byte text goes on to the number parse and fails there
    // unless it is digits.
    if (text.size() == 4) {
        bool is_auto = true;
        for (std::size_t i = 0; i < 4; ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            is_auto = is_auto && c == "auto"[i];
        }
        if (is_auto) return WorkerCount::automatic();
    }
    // One leading plus is allowed. "+" alone leaves no digits and is invalid, and "++3" fails on
    // its second plus.
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (digits.empty()) return invalid();
    std::size_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return invalid();
        auto digit = static_cast<std::size_t>(c - '0');
        // The new value fits exactly when value <= (max - digit) / 10. With a 64-bit size_t,
        // 1844674407370955161 followed by 5 gives max itself, while followed by 6 it is rejected.
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return invalid();
        value = value * 10 + digit;
    }
    // Zero parses as a number but gets its own message.
    if (value == 0) return std::unexpected(std::string("worker count must be at least 1"));
    return WorkerCount::of(value);
}

namespace {

// Decimal digits only, fitting a machine word.
std::optional<std::size_t> parse_count(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::size_t>(c - '0');
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Both report options name one file ("r.xml" and "./r.xml" included): the second report would
// overwrite the first.
bool same_report_file(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return false;
    // Paths are compared by text only, without touching the filesystem, so "./r.xml" matches
    // "r.xml" but an absolute path to the same file does not.
    return std::filesystem::path(*a).lexically_normal() == std::filesystem::path(*b).lexically_normal();
}

}  // namespace

std::expected<ShardSpec, std::string> parse_shard(std::string_view text) {
    std::size_t slash = text.find('/');
    auto index = parse_count(text.substr(0, slash));
    // Without a slash there is no count, so "3" is malformed. "2/4/8" fails because "4/8" is not
    // digits.
    auto count = slash == std::string_view::npos ? std::nullopt : parse_count(text.substr(slash + 1));
    if (!index || !count) return std::unexpected(fmt::format("expected K/N, for example 2/4, got \"{}\"", text));
    if (*count == 0) return std::unexpected(std::string("the number of shards must be at least 1"));
    // For example, "5/4" is rejected as "K goes from 1 to 4".
    if (*index == 0 || *index > *count) {
        return std::unexpected(
            fmt::format("shard {} of {} does not exist: K goes from 1 to {}", *index, *count, *count));
    }
    return ShardSpec{*index, *count};
}

std::optional<std::string> ShardArgs::validate() const {
    if (durations_from && !shard) return "--durations-from requires --shard.";
    return std::nullopt;
}

std::optional<std::string> verbosity_conflict(const VerbosityArgs& verbosity, std::uint8_t quiet) {
    const bool verbose = verbosity.verbose_count > 0 || verbosity.verbose;
    if (verbosity.verbose_count > 0 && verbosity.verbose) return "use -v/-vv or --verbose=LEVEL, not both.";
    if (quiet > 0 && verbose) return "use -q/-qq or -v/--verbose, not both.";
    return std::nullopt;
}

std::optional<std::string> RunArgs::validate() const {
    // Only the Line and No styles block these options; every other style allows them.
    auto tb_not_detail = tb == TbStyle::Line || tb == TbStyle::No;
    if (exitfirst && maxfail) {
        return "-x and --maxfail both control when to stop after failures. Use one or the other.";
    }
    if (schedule && serial) {
        return "--schedule controls parallel worker ordering, which has no effect with --serial.";
    }
    if (show_locals && tb_not_detail) return "--show-locals requires --tb=detail.";
    if (show_internals && tb_not_detail) return "--show-internals requires --tb=detail.";
    if (cov_report && !cov) return "--cov-report requires --cov.";
    if (same_report_file(json, junit_xml))
        return "--json and --junit-xml name the same file; give each report its own path.";
    if (auto problem = verbosity_conflict(verbosity, quiet)) return problem;
    return sharding.validate();
}

}  // namespace velmora::config
