#pragma once

#include <string>
#include <string_view>

#include "query/dsl_error.h"

namespace velmora::query {

// The error as a boxed report over the expression it was found in:
//
//   × unterminated string literal
//    ╭────
//  1 │ name("foo
//    ·      ──┬─
//    ·        ╰── string starts here
//    ╰────
//   help: close the string with a matching quote character
//
// Every line ends with a newline. With `color`, terminal styles mark the message, the label and
// the help.
std::string render_diagnostic(std::string_view expression, const DslError& error, bool color);

}  // namespace velmora::query
