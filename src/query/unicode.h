// Which characters form words in the query language. Decoding, white space and display widths are
// the shared ones of types/utf8.h and types/text_width.h.
#pragma once

namespace velmora::query::unicode {

// Letters, digits and the combining marks that are part of letters, plus "-", ".", ":" and "_".
bool is_word_char(char32_t c);

}  // namespace velmora::query::unicode
