// The selection options users of other test runners type by habit, as query-language text:
// -k EXPR (name substrings with and/or/not) and -m MARKEXPR (mark names with and/or/not).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/args.h"

namespace velmora::query {

// -k: each word matches, ignoring case, a test whose file name, class, function or case id
// contains it, or one of whose marks contains it. `not`, `and`, `or` (binding in that order, as
// in Python) and parentheses combine them. The error names the column and what was expected there.
std::expected<std::string, std::string> keyword_expression(std::string_view text);

// -m: each word is a mark name the test must carry; combined as for -k.
std::expected<std::string, std::string> mark_expression(std::string_view text);

// The -E, -k and -m selections of one command as one expression, all of them required; nothing
// when none was given. An invalid -k or -m is left out (validation reports it before any run).
std::optional<std::string> combined_expression(const config::FilteringArgs& filtering);

// The usage error of an invalid -k or -m, or nothing.
std::optional<std::string> habit_option_error(const config::FilteringArgs& filtering);

}  // namespace velmora::query
