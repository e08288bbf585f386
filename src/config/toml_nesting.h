// How deeply a TOML text nests, measured before a TOML library parses it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::config {

// The deepest nesting a pyproject.toml may have. Real files stay far below it; the TOML library
// parses and destroys nested tables recursively, so a file some thousands of levels deep would
// overflow the stack before it could report anything.
inline constexpr std::size_t kMaxTomlNesting = 128;

// Nothing when no value of `text` nests deeper than `limit`, else a description of the first place
// that does ("TOML nesting deeper than 128 levels at line 3"). Every level counts: each part of a
// table header or of a dotted key (inline tables included) and each array. The scan knows strings
// and comments but does not validate anything else: a malformed text is left to the parser.
std::optional<std::string> toml_nesting_error(std::string_view text, std::size_t limit = kMaxTomlNesting);

}  // namespace velmora::config
