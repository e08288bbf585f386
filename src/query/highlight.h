// Terminal syntax highlighting of Python source for the inspect view.
#pragma once

#include <string>
#include <string_view>

namespace velmora::query {

// `source` with terminal styles around its tokens: keywords (soft keywords only where they open a
// `match`, `case` or `type` statement) and True/False/None bold cyan, numbers blue, strings
// (an f-string as a whole) green, a decorator's "@" and first name dim cyan. Comments, white space
// and everything else are copied unchanged. Colour off returns `source` as it is; from a
// tokenizer error on, the rest of the text is copied unchanged.
std::string highlight_python(std::string_view source, bool color);

}  // namespace velmora::query
