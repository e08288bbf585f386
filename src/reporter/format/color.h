// Terminal styling for every text the reporters print. The caller's `color` flag decides: with
// the flag off a helper returns its text unchanged, with it on the text is wrapped in ANSI SGR
// escape sequences, whatever the terminal detection would say.
#pragma once

#include <string>
#include <string_view>

namespace velmora::reporter::format {

std::string color_fail(std::string_view text, bool color);  // bold red
std::string color_pass(std::string_view text, bool color);  // bold green
std::string color_skip(std::string_view text, bool color);  // bold yellow
std::string color_warn(std::string_view text, bool color);  // yellow
std::string color_timeout(std::string_view text, bool color);  // bright yellow
std::string color_error_token(std::string_view text, bool color);  // bold magenta
std::string color_dim(std::string_view text, bool color);  // dim
std::string color_blue(std::string_view text, bool color);  // blue
std::string color_cyan(std::string_view text, bool color);  // cyan
std::string color_dim_cyan(std::string_view text, bool color);  // dim cyan
std::string color_bold_cyan(std::string_view text, bool color);  // bold cyan
std::string color_green(std::string_view text, bool color);  // green
std::string color_dim_green(std::string_view text, bool color);  // dim green
std::string color_bold_white(std::string_view text, bool color);  // bold white

}  // namespace velmora::reporter::format
