// An owned TOML value, independent of the TOML reader: what "plugin_settings" keeps, so later code
// can turn it into Python objects or JSON without touching the reader's types.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velmora::config {

struct TomlValue;

using TomlArray = std::vector<TomlValue>;
// Keys in sorted order (TOML tables are unordered; a sorted map makes every rendering stable).
using TomlTable = std::map<std::string, TomlValue, std::less<>>;

// An offset date-time, local date-time, local date or local time, kept as its RFC 3339 text
// (e.g. "1979-05-27T07:32:00Z", "1979-05-27", "07:32:00").
struct TomlDatetime {
    std::string text;
    bool operator==(const TomlDatetime&) const = default;
};

struct TomlValue {
    std::variant<std::string, std::int64_t, double, bool, TomlDatetime, TomlArray, TomlTable> value;

    bool operator==(const TomlValue&) const = default;
};

// JSON text of a table: strings, integers, floats and booleans as themselves, date-times as
// strings, arrays and tables nested; keys in the table's order. Non-finite floats become null
// (JSON has no spelling for them).
std::string toml_table_to_json(const TomlTable& table);

}  // namespace velmora::config
