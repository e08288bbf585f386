// JSON parsing that refuses an object key given twice (the usual readers keep the last one).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::parallel {

// The document, or the reader's error text: "duplicate field `{}`" for a repeated key, otherwise
// the parser's own message.
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

}  // namespace velmora::parallel
