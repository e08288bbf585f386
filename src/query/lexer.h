#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "query/dsl_error.h"
#include "query/token.h"

namespace velmora::query {

// Splits an expression into tokens. Fails on an unterminated string or regex, or on a character
// that cannot start a token.
std::expected<std::vector<Token>, DslError> lex(std::string_view text);

}  // namespace velmora::query
