/*
 * Converts an owned TOML table into compact JSON text. table_to_json and to_json call each other
 * down the tree: each variant alternative maps to its JSON counterpart, and arrays and tables
 * recurse.
 */
#include "config/toml_value.h"

#include <nlohmann/json.hpp>

#include "types/overloaded.h"

namespace velmora::config {

namespace {

// Declared ahead because table_to_json needs it and it in turn calls table_to_json for nested
// tables.
nlohmann::json to_json(const TomlValue& value);

nlohmann::json table_to_json(const TomlTable& table) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, item] : table) object[key] = to_json(item);
    return object;
}

nlohmann::json to_json(const TomlValue& value) {
    return std::visit(overloaded{
                          [](const std::string& s) { return nlohmann::json(s); },
                          [](std::int64_t i) { return nlohmann::json(i); },
                          [](double d) { return nlohmann::json(d); },
                          [](bool b) { return nlohmann::json(b); },
                          [](const TomlDatetime& dt) { return nlohmann::json(dt.text); },
                          [](const TomlArray& array) {
                              nlohmann::json list = nlohmann::json::array();
                              for (const auto& item : array) list.push_back(to_json(item));
                              return list;
                          },
                          [](const TomlTable& table) { return table_to_json(table); },
                      },
                      value.value);
}

}  // namespace

std::string toml_table_to_json(const TomlTable& table) {
    // Strings come from validated UTF-8, so replacement never happens; it only rules out a throw.
    return table_to_json(table).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora::config
