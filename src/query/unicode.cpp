#include "query/unicode.h"

#include <string>

#include <re2/re2.h>

#include "types/utf8.h"

namespace velmora::query::unicode {

bool is_word_char(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == ':' || c == '_';
    }
    if (c == 0xFFFD) return false;  // what an invalid byte reads as
    // RE2 carries the Unicode category tables.
    static const RE2 letter_or_number(R"([\p{L}\p{N}\p{Mn}\p{Mc}])");
    std::string encoded;
    utf8::append_unit(encoded, c);
    return RE2::FullMatch(encoded, letter_or_number);
}

}  // namespace velmora::query::unicode
