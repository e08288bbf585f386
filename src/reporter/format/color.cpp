/*
 * Wraps text in one ANSI SGR escape sequence followed by a reset, through a single helper that
 * every named style calls with its own parameter list. When the color flag is off, each style
 * returns a plain copy of its text.
 */
#include "reporter/format/color.h"

namespace velmora::reporter::format {

namespace {

// `sgr` is the parameter list of one Select Graphic Rendition sequence, e.g. "1;31".
std::string styled(std::string_view text, bool color, std::string_view sgr) {
    if (!color) return std::string(text);
    std::string out;
    // The 7 extra bytes are the fixed escape parts: 2 for ESC "[", 1 for "m" and 4 for the reset
    // ESC "[0m". With them the string needs only one allocation.
    out.reserve(text.size() + sgr.size() + 7);
    out += "\x1b[";
    out += sgr;
    out += 'm';
    out += text;
    // The reset clears every attribute, so the style never reaches text printed afterwards. An
    // inner styled string inside an outer one also ends the outer style at that point.
    out += "\x1b[0m";
    return out;
}

}  // namespace

// The styles differ only in their SGR parameters; a new style is one more line passing its own
// list to styled.
std::string color_fail(std::string_view text, bool color) { return styled(text, color, "1;31"); }
std::string color_pass(std::string_view text, bool color) { return styled(text, color, "1;32"); }
std::string color_skip(std::string_view text, bool color) { return styled(text, color, "1;33"); }
std::string color_warn(std::string_view text, bool color) { return styled(text, color, "33"); }
std::string color_timeout(std::string_view text, bool color) { return styled(text, color, "93"); }
std::string color_error_token(std::string_view text, bool color) { return styled(text, color, "1;35"); }
std::string color_dim(std::string_view text, bool color) { return styled(text, color, "2"); }
std::string color_blue(std::string_view text, bool color) { return styled(text, color, "34"); }
std::string color_cyan(std::string_view text, bool color) { return styled(text, color, "36"); }
std::string color_dim_cyan(std::string_view text, bool color) { return styled(text, color, "2;36"); }
std::string color_bold_cyan(std::string_view text, bool color) { return styled(text, color, "1;36"); }
std::string color_green(std::string_view text, bool color) { return styled(text, color, "32"); }
std::string color_dim_green(std::string_view text, bool color) { return styled(text, color, "2;32"); }
std::string color_bold_white(std::string_view text, bool color) { return styled(text, color, "1;37"); }

}  // namespace velmora::reporter::format
