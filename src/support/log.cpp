/*
 * Holds one process-wide filter and spdlog logger behind a shared mutex. install reads VELMORA_LOG
 * once and builds a logger whose sink adds a UTC time stamp and hands the line to PbWriter.
 * enabled checks the filter under a shared lock. emit formats the event and logs it through the
 * logger, or straight through PbWriter when install has not run.
 */
#include "support/log.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "support/pb_writer.h"

namespace velmora::support::log {

namespace {

std::optional<Level> parse_level(std::string_view word) {
    std::string lower;
    // Only ASCII letters are lowered, so "WARN" and "Warning" both give Warn.
    for (char c : word) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "a::b" matches "a::b" and "a::b::c" but not "a::bc".
bool target_matches(std::string_view target, std::string_view directive) {
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Labels are padded to five characters so messages line up.
std::string_view level_label(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
        case Level::Off: return "  OFF";
    }
    return "";
}

// spdlog supplies the time stamp; PbWriter does the writing.
class PbWriterSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    // Runs under base_sink's mutex; the formatter puts the time stamp before the already formatted
    // event text.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        PbWriter::write_event(std::string_view(formatted.data(), formatted.size()));
    }
    void flush_() override {}
};

struct State {
    std::shared_mutex mutex;
    Filter filter = Filter::default_filter();
    std::shared_ptr<spdlog::logger> logger;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

// Parts are split on commas and trimmed. Empty parts are skipped, a bare level sets the default
// (the last one wins), and any bad part rejects the whole spec. For "info, a::b = debug" the
// default is Info with one directive a::b at Debug; "," alone gives nothing.
std::optional<Filter> Filter::parse(std::string_view spec) {
    Filter filter;
    bool any = false;
    while (true) {
        auto comma = spec.find(',');
        std::string_view part = trim(spec.substr(0, comma));
        if (!part.empty()) {
            any = true;
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(part);
                if (!level) return std::nullopt;
                filter.default_level_ = *level;
            } else {
                auto target = trim(part.substr(0, eq));
                auto level = parse_level(trim(part.substr(eq + 1)));
                if (target.empty() || !level) return std::nullopt;
                filter.directives_.emplace_back(std::string(target), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        spec.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    return filter;
}

Filter Filter::default_filter() { return Filter(); }

// Ties in length go to the later directive because of >=. With a=debug and a::b=error, target
// "a::b::c" uses Error. Off on either side disables the event; otherwise levels compare by their
// order in the enum.
bool Filter::enabled(Level level, std::string_view target) const {
    Level threshold = default_level_;
    std::size_t best = 0;
    bool matched = false;
    for (const auto& [prefix, directive_level] : directives_) {
        if (target_matches(target, prefix) && (!matched || prefix.size() >= best)) {
            threshold = directive_level;
            best = prefix.size();
            matched = true;
        }
    }
    return level != Level::Off && threshold != Level::Off && level >= threshold;
}

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        Filter filter = Filter::default_filter();
        if (const char* spec = std::getenv("VELMORA_LOG")) {
            // An unset or unparseable variable leaves the default filter in place.
            if (auto parsed = Filter::parse(spec)) filter = std::move(*parsed);
        }
        auto sink = std::make_shared<PbWriterSink>();
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc, std::string("\n")));
        auto logger = std::make_shared<spdlog::logger>("velmora", std::move(sink));
        // spdlog passes everything; filtering is left to enabled(), which the inline helpers check
        // before calling emit.
        logger->set_level(spdlog::level::trace);
        // Filter and logger are published together under the exclusive lock.
        std::unique_lock lock(state().mutex);
        state().filter = std::move(filter);
        state().logger = std::move(logger);
    });
}

void set_filter(Filter filter) {
    std::unique_lock lock(state().mutex);
    state().filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(state().mutex);
    return state().filter.enabled(level, target);
}

std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
    std::string text = fmt::format("{} {}: {}", level_label(level), target, message);
    for (const auto& field : fields) {
        fmt::format_to(std::back_inserter(text), " {}={}", field.key, field.value);
    }
    return text;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    std::string text = format_event(level, target, message, fields);
    // The logger pointer is copied under the shared lock, so the logging itself runs without
    // holding it.
    std::shared_ptr<spdlog::logger> logger;
    {
        std::shared_lock lock(state().mutex);
        logger = state().logger;
    }
    if (logger) {
        // Logged at info whatever the level, since the level label is already part of the text.
        logger->log(spdlog::level::info, "{}", text);
    } else {
        PbWriter::write_event(text);  // before install(): still never lost
    }
}

}  // namespace velmora::support::log
