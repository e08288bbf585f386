// Logging: leveled events with a target (the emitting code's module path) and structured fields.
//
// The filter comes from VELMORA_LOG ("warn" when unset or unreadable): a comma-separated list of
// a default level and `target=level` directives, e.g. "info,_velmora::parallel=debug". A
// directive applies to its target and every target below it ("a::b" covers "a::b::c"); the
// longest matching directive wins. Lines go through PbWriter, so they never tear a progress bar.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::support::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

struct Field {
    std::string_view key;
    std::string value;
};

class Filter {
public:
    // Nothing when a level word or a directive does not parse.
    static std::optional<Filter> parse(std::string_view spec);
    static Filter default_filter();  // "warn"

    bool enabled(Level level, std::string_view target) const;

private:
    Level default_level_ = Level::Warn;
    std::vector<std::pair<std::string, Level>> directives_;
};

// Installs the global subscriber once; later calls keep the first one.
void install();
// Replaces the active filter (tests use this instead of the environment).
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);

// "LEVEL target: message key=value ..." (the writer adds the time stamp in front).
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Debug, target)) emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Info, target)) emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Warn, target)) emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Error, target)) emit(Level::Error, target, message, fields);
}

}  // namespace velmora::support::log
