/*
 * Splits Python source into a flat array of Token ranges, or stops at the first syntax error and
 * records its message and offset. Lexer holds the scan position and three stacks. The indentation
 * stack turns leading whitespace into Indent and Dedent, and the bracket stack tracks nesting and
 * supplies error offsets. The top of the mode stack decides whether next_token scans regular
 * tokens or f-string literal text, and each replacement field switches back to regular scanning
 * until its closing brace. lex adds a final line end when the source lacks one and clamps offsets
 * back into the original text. tokenize and tokenize_reusing differ only in who owns the token
 * buffer.
 */
#include "discovery/python_ast/tokenizer.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "discovery/python_ast/unicode_xid.h"

namespace velmora::discovery::python_ast {

namespace {

// Returned by nextc at the end of input; backup ignores it, so backing up after the end moves
// nothing.
constexpr int kEof = -1;
// A tab moves the indentation column to the next multiple of 8, so from column 3 it goes to 8.
constexpr int kTabSize = 8;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_xdigit(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Any byte of 128 or more may begin an identifier here; verify_identifier later decodes the UTF-8
// and checks the XID properties.
bool is_potential_identifier_start(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128;
}
bool is_potential_identifier_char(int c) { return is_potential_identifier_start(c) || is_digit(c); }

// Keywords by first letter and length, built from the token table: a few candidates to compare.
struct KeywordIndex {
    // Long enough for the longest hard keywords in the table, "continue" and "nonlocal". A longer
    // keyword makes the constexpr constructor throw, which fails the build.
    static constexpr size_t kMaxLength = 8;
    static constexpr size_t kSlots = 3;
    // Indexed by first byte, then by length. Each cell lists up to kSlots keywords, with EndMarker
    // in the unused slots. For example "async" and "await" share the cell for 'a' and length 5.
    std::array<std::array<std::array<Tok, kSlots>, kMaxLength + 1>, 128> candidates{};  // EndMarker: none

    constexpr KeywordIndex() {
        for (const TokFacts& row : kTokFacts) {
            if (!row.keyword) continue;
            if (row.spelling.size() > kMaxLength) throw "a keyword is longer than KeywordIndex::kMaxLength";
            auto& slots = candidates[static_cast<unsigned char>(row.spelling[0])][row.spelling.size()];
            size_t free = 0;
            while (free < kSlots && slots[free] != Tok::EndMarker) free++;
            if (free == kSlots) throw "too many keywords share a first letter and length";
            slots[free] = row.kind;
        }
    }
};
constexpr KeywordIndex kKeywords;

// `s` is an ASCII identifier.
Tok keyword_or_name(std::string_view s) {
    if (s.size() > KeywordIndex::kMaxLength) return Tok::Name;
    // The mask keeps the index inside the 128 rows, and s must be non-empty. "while" finds KwWhile
    // in the cell for 'w' and length 5, while "whilst" finds no candidate and stays a Name.
    for (Tok candidate : kKeywords.candidates[static_cast<unsigned char>(s[0]) & 127][s.size()]) {
        if (candidate == Tok::EndMarker) break;
        if (facts(candidate).spelling == s) return candidate;
    }
    return Tok::Name;
}

// Character classes of ASCII bytes, for the hot scanning loops.
struct CharTable {
    // Letters, digits, underscore and every byte of 128 or more, so a UTF-8 identifier is scanned
    // as one run and validated afterwards.
    bool identifier[256] = {};
    constexpr CharTable() {
        for (int c = 0; c < 256; c++) {
            identifier[c] =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 128;
        }
    }
};
constexpr CharTable kChars;

// Operators and delimiters by their characters, built from the token table.
struct OperatorIndex {
    static constexpr size_t kSlots = 3;
    struct Second {
        char c = 0;
        Tok kind = Tok::EndMarker;
    };
    // Indexed by the character, so '+' gives Plus; unused entries hold EndMarker.
    std::array<Tok, 128> one{};  // EndMarker: not an operator
    // Up to three second characters per first character; '<' uses all three, for "<<", "<=" and
    // "<>".
    std::array<std::array<Second, kSlots>, 128> two{};  // by first character
    // Holds the rows of the three-character spellings "...", "//=", "**=", "<<=" and ">>="; unused
    // entries have an empty spelling.
    std::array<TokFacts, 8> three{};  // operators of three characters

    // Fills the tables from every non-keyword row that has a spelling, sorted by spelling length.
    // Overflowing a table throws during constant evaluation and so fails the build.
    constexpr OperatorIndex() {
        size_t threes = 0;
        for (const TokFacts& row : kTokFacts) {
            if (row.keyword || row.spelling.empty()) continue;
            std::string_view s = row.spelling;
            if (s.size() == 1) {
                one[static_cast<unsigned char>(s[0])] = row.kind;
            } else if (s.size() == 2) {
                auto& slots = two[static_cast<unsigned char>(s[0])];
                size_t free = 0;
                while (free < kSlots && slots[free].kind != Tok::EndMarker) free++;
                if (free == kSlots) throw "too many two-character operators share a first character";
                slots[free] = Second{s[1], row.kind};
            } else {
                if (threes == three.size()) throw "OperatorIndex::three is too small";
                three[threes++] = row;
            }
        }
    }
};
constexpr OperatorIndex kOperators;

// Values outside 0..127, kEof included, are never operators.
Tok one_char(int c) { return c >= 0 && c < 128 ? kOperators.one[static_cast<size_t>(c)] : Tok::EndMarker; }

Tok two_chars(int c1, int c2) {
    if (c1 < 0 || c1 >= 128) return Tok::EndMarker;
    for (const OperatorIndex::Second& second : kOperators.two[static_cast<size_t>(c1)]) {
        if (second.kind == Tok::EndMarker) break;
        if (second.c == c2) return second.kind;
    }
    return Tok::EndMarker;
}

// Searches the few three-character rows in order; the empty-spelling check skips unused entries
// before s[1] and s[2] are read.
Tok three_chars(int c1, int c2, int c3) {
    for (const TokFacts& row : kOperators.three) {
        std::string_view s = row.spelling;
        if (!s.empty() && s[0] == c1 && s[1] == c2 && s[2] == c3) return row.kind;
    }
    return Tok::EndMarker;
}

// Skips string body bytes eight at a time while none of them is the quote, a backslash or a
// line end; returns where the byte-wise scan should continue.
size_t skip_plain_string_bytes(const char* text, size_t p, size_t n, char quote) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    // XOR with b repeated in every byte turns each matching byte into zero, and the expression
    // then has a high bit set exactly when some byte is zero. The break leaves p at the start of
    // the word that holds the match, and the caller's byte loop finds it.
    auto has_byte = [](uint64_t word, unsigned char b) {
        uint64_t v = word ^ (kOnes * b);
        return (v - kOnes) & ~v & kHigh;
    };
    while (p + 8 <= n) {
        uint64_t word;
        // memcpy reads the eight bytes with no alignment requirement.
        std::memcpy(&word, text + p, 8);
        if (has_byte(word, static_cast<unsigned char>(quote)) | has_byte(word, '\\') | has_byte(word, '\n') |
            has_byte(word, '\r')) {
            break;
        }
        p += 8;
    }
    return p;
}

// Decodes one UTF-8 sequence (already validated) at `p`.
char32_t decode_utf8(const unsigned char* p, int* len) {
    unsigned char b = p[0];
    if (b < 0x80) {
        *len = 1;
        return b;
    }
    // Lead bytes below 0xE0 start two-byte sequences: "é" is C3 A9, giving (0x03 << 6) | 0x29 =
    // 0xE9.
    if (b < 0xE0) {
        *len = 2;
        return ((b & 0x1F) << 6) | (p[1] & 0x3F);
    }
    if (b < 0xF0) {
        *len = 3;
        return ((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    }
    *len = 4;
    return ((b & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

// One entry of the lexer's mode stack: the regular mode at the bottom, one f-string mode per
// f-string being scanned above it.
struct Mode {
    bool fstring_kind = false;  // currently scanning f-string literal text (else regular tokens)
    // The quote character, with quote_size 1, or 3 for a triple quote; the f-string ends at that
    // many of these quotes in a row.
    char quote = 0;
    int quote_size = 0;
    // Set by an r prefix; a raw f-string does not treat "\N{" as an escape.
    bool raw = false;
    // Brackets of any kind opened and not yet closed inside this f-string's replacement fields.
    int curly_bracket_depth = 0;
    // -1 in literal text and raised by one for each replacement field opened. It is compared with
    // curly_bracket_depth to tell whether a ':' or '}' belongs to the field itself or to a nested
    // bracket.
    int curly_bracket_expr_start_depth = -1;
    // Set when a top-level ':' begins a format spec; literal scanning then treats every '{' as a
    // nested field and accepts a newline.
    bool in_format_spec = false;
    // Set by a lone '=' inside a field, as in f"{x=}", and cleared when the field closes.
    bool debug = false;
    // Offset of the f-string's first character, used for unterminated f-string errors.
    uint32_t start = 0;
};

class Lexer {
public:
    // A leading UTF-8 byte order mark is skipped, and offsets still count from the start of the
    // text.
    Lexer(std::string_view text, std::vector<Token>* out) : src_(text), n_(text.size()) {
        out_ = out;
        modes_.push_back(Mode{});
        if (n_ >= 3 && std::memcmp(src_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
    }

    // Tokenizes the whole source into *out_; sets *count to the number of tokens written.
    bool run(size_t* count, SyntaxError* error) {
        // The buffer is sized rather than reserved, so emit can write by index. The guess of one
        // token per three bytes plus 64 seldom needs growing, and a buffer that is already larger
        // is left as it is.
        if (out_->size() < n_ / 3 + 64) out_->resize(n_ / 3 + 64);
        buffer_ = out_->data();
        capacity_ = out_->size();
        for (;;) {
            if (!next_token()) {
                *error = std::move(error_);
                *count = count_;
                return false;
            }
            // Each successful next_token call emits one token, so the loop ends right after
            // EndMarker.
            if (last_kind_ == Tok::EndMarker) break;
        }
        *count = count_;
        return true;
    }

private:
    // Reads one character; "\r\n" and a lone "\r" read as "\n" (CPython translates line ends).
    int nextc() {
        if (pos_ >= n_) return kEof;
        unsigned char c = static_cast<unsigned char>(src_[pos_++]);
        if (c == '\r') {
            if (pos_ < n_ && src_[pos_] == '\n') pos_++;
            return '\n';
        }
        return c;
    }

    // Undoes one nextc that returned c. A '\n' read from "\r\n" steps back over both bytes, and a
    // lone '\r' or '\n' over one.
    void backup(int c) {
        if (c == kEof) return;
        if (c == '\n' && pos_ >= 2 && src_[pos_ - 1] == '\n' && src_[pos_ - 2] == '\r') {
            pos_ -= 2;
        } else {
            pos_ -= 1;
        }
    }

    // Records the error and returns false, so callers can write return fail(...); offsets past the
    // end are clamped to the text size.
    bool fail(std::string message, size_t offset) {
        error_.message = std::move(message);
        error_.offset = static_cast<uint32_t>(offset > n_ ? n_ : offset);
        return false;
    }

    // Offsets are stored as uint32_t; last_kind_ lets run notice EndMarker.
    void emit(Tok kind, size_t start, size_t end) {
        if (count_ == capacity_) [[unlikely]]
            grow_tokens();
        buffer_[count_++] = Token{kind, static_cast<uint32_t>(start), static_cast<uint32_t>(end)};
        last_kind_ = kind;
    }

    // Kept out of line so emit stays small. buffer_ and capacity_ are refreshed because resize may
    // reallocate.
    [[gnu::noinline]] void grow_tokens() {
        out_->resize(out_->size() * 2 + 64);
        buffer_ = out_->data();
        capacity_ = out_->size();
    }

    // The bottom mode is the regular one, so more than one entry means an f-string is open.
    bool inside_fstring() const { return modes_.size() > 1; }
    // True from the '{' of a replacement field until its closing '}'.
    static bool inside_fstring_expr(const Mode& m) { return m.curly_bracket_expr_start_depth >= 0; }

    // The top mode alone decides how the next characters are read.
    bool next_token() {
        Mode& current = modes_.back();
        if (current.fstring_kind) return next_fstring_token();
        return next_regular_token();
    }

    // A backslash at `pos_ - 1`: it must be followed by a line end and then more text.
    bool continuation_line() {
        // Any character other than a line end after the backslash is an error, and so is end of
        // input right after it; the first character of the next line is given back.
        int c = nextc();
        if (c != '\n') return fail("unexpected character after line continuation character", pos_ - 1);
        c = nextc();
        if (c == kEof) return fail("unexpected EOF while parsing", pos_);
        backup(c);
        return true;
    }

    // Measures the new line's indentation twice and compares both values with the stacks: col
    // counts tabs to multiples of 8, and altcol counts a tab as 1. The two must agree in order, or
    // the line mixes tabs and spaces ambiguously; for example "\t x" gives col 9 and altcol 2.
    // Changes go to pendin_ and are paid out as one Indent or Dedent per call. Blank lines,
    // comment-only lines and lines inside brackets leave the stacks as they are.
    bool handle_indentation(bool* blankline) {
        int col = 0;
        int altcol = 0;
        int cont_line_col = 0;
        at_bol_ = false;
        int c;
        for (;;) {
            c = nextc();
            if (c == ' ') {
                col++, altcol++;
            } else if (c == '\t') {
                col = (col / kTabSize + 1) * kTabSize;
                altcol = altcol + 1;
            } else if (c == '\014') {
                col = altcol = 0;
            } else if (c == '\\') {
                // After a backslash continuation inside the indentation, the column where the
                // first backslash stood is used.
                cont_line_col = cont_line_col ? cont_line_col : col;
                if (!continuation_line()) return false;
            } else {
                break;
            }
        }
        backup(c);
        if (c == '#' || c == '\n') *blankline = true;
        if (*blankline || level_ != 0) return true;
        col = cont_line_col ? cont_line_col : col;
        altcol = cont_line_col ? cont_line_col : altcol;
        if (col == indstack_[indent_]) {
            if (altcol != altindstack_[indent_]) return fail_tab();
        } else if (col > indstack_[indent_]) {
            // The stacks hold kMaxIndentLevel + 1 entries, with entry 0 as the column 0 base.
            if (indent_ + 1 >= kMaxIndentLevel) return fail("too many levels of indentation", pos_);
            if (altcol <= altindstack_[indent_]) return fail_tab();
            pendin_++;
            indstack_[++indent_] = col;
            altindstack_[indent_] = altcol;
        } else {
            // With the stack at 0, 4, 8 and col 4, one level is popped and pendin_ becomes -1,
            // giving one Dedent. With col 2 the stack pops down to 0, which does not match, so the
            // line fails.
            while (indent_ > 0 && col < indstack_[indent_]) {
                pendin_--;
                indent_--;
            }
            if (col != indstack_[indent_]) {
                return fail("unindent does not match any outer indentation level", pos_);
            }
            if (altcol != altindstack_[indent_]) return fail_tab();
        }
        return true;
    }

    bool fail_tab() { return fail("inconsistent use of tabs and spaces in indentation", pos_); }

    bool next_regular_token() {
        Mode& current = modes_.back();
        bool blankline = false;
    // Re-entered after a line end that produces no Newline, so the next line's indentation is
    // measured.
    nextline:
        blankline = false;
        if (at_bol_) {
            if (!handle_indentation(&blankline)) return false;
        }
        // Pending indentation tokens come out one per call, before anything else on the line.
        if (pendin_ != 0) {
            if (pendin_ < 0) {
                pendin_++;
                emit(Tok::Dedent, pos_, pos_);
            } else {
                pendin_--;
                emit(Tok::Indent, pos_, pos_);
            }
            return true;
        }

    // Skips blanks and any comment, leaving pos_ at the line end so the next nextc returns "\n";
    // comments produce no token.
    again : {
        // Local copies keep the position in a register (char reads may alias members).
        const char* text = src_.data();
        size_t p = pos_;
        const size_t n = n_;
        while (p < n && (text[p] == ' ' || text[p] == '\t' || text[p] == '\014')) p++;
        if (p < n && text[p] == '#') {
            // A comment runs to the line end: find it with memchr, then look for a lone
            // "\r" before it.
            const void* nl = std::memchr(text + p, '\n', n - p);
            size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text) : n;
            // The comment also stops at a "\r" before the "\n", because nextc reads a lone "\r" as
            // a line end.
            const void* cr = std::memchr(text + p, '\r', end - p);
            p = cr ? static_cast<size_t>(static_cast<const char*>(cr) - text) : end;
        }
        pos_ = p;
    }
        int c = nextc();
        // The byte before pos_, or an empty range at the end of input.
        size_t start = c == kEof ? pos_ : pos_ - 1;

        if (c == kEof) {
            // An open bracket at the end of input is reported at the innermost opener; for "f(x"
            // the message is "'(' was never closed".
            if (level_)
                return fail(fmt::format("'{}' was never closed", paren_stack_[level_ - 1]), paren_offset_[level_ - 1]);
            emit(Tok::EndMarker, pos_, pos_);
            return true;
        }

        // Outside f-strings, delimiters that never begin a longer operator need no lookahead.
        // (Errors and f-string braces take the general path below.)
        if (modes_.size() == 1) {
            // Bracket overflow and mismatched closers break out to the general switch below, which
            // reports the error. Inside f-strings every bracket goes there so that
            // curly_bracket_depth stays right.
            switch (c) {
                case ',': emit(Tok::Comma, start, pos_); return true;
                case ';': emit(Tok::Semi, start, pos_); return true;
                case '(':
                case '[':
                case '{':
                    if (level_ < kMaxParenLevel) {
                        paren_stack_[level_] = static_cast<char>(c);
                        paren_offset_[level_] = static_cast<uint32_t>(start);
                        level_++;
                        emit(c == '(' ? Tok::LPar : c == '[' ? Tok::LSqb : Tok::LBrace, start, pos_);
                        return true;
                    }
                    break;
                case ')':
                case ']':
                case '}': {
                    char opening = c == ')' ? '(' : c == ']' ? '[' : '{';
                    if (level_ > 0 && paren_stack_[level_ - 1] == opening) {
                        level_--;
                        emit(c == ')' ? Tok::RPar : c == ']' ? Tok::RSqb : Tok::RBrace, start, pos_);
                        return true;
                    }
                    break;
                }
                default: break;
            }
        }

        // Only ASCII letters that cannot start a prefix skip the prefix check; b, r, u, f and
        // non-ASCII starts take the longer path.
        if (is_potential_identifier_start(c)) {
            if (c < 128 && !is_string_prefix_letter(c)) return scan_plain_identifier(start);
            return scan_identifier_or_prefixed_string(c, start);
        }

        if (c == '\n') {
            at_bol_ = true;
            // Inside brackets, or after a blank or comment-only line, the line end is dropped and
            // scanning continues on the next line.
            if (blankline || level_ > 0) goto nextline;
            emit(Tok::Newline, start, start + 1);
            return true;
        }

        // ".5" is a number. For ".." both characters read after the first dot are given back, so
        // this call yields a Dot and the second dot is read on the next call.
        if (c == '.') {
            c = nextc();
            if (is_digit(c)) return scan_fraction(c, start);
            if (c == '.') {
                c = nextc();
                if (c == '.') {
                    emit(Tok::Ellipsis, start, pos_);
                    return true;
                }
                backup(c);
                backup('.');
            } else {
                backup(c);
            }
            emit(Tok::Dot, start, pos_);
            return true;
        }

        if (is_digit(c)) return scan_number(c, start);

        if (c == '"' || c == '\'') return scan_string(c, start);

        // A backslash continuation joins lines without a Newline; the next line's leading blanks
        // are skipped without indentation processing.
        if (c == '\\') {
            if (!continuation_line()) return false;
            goto again;
        }

        // In a replacement field, a ':' at the field's own bracket level starts the format spec.
        // In f"{d[1:2]}" the field's '{' leaves depth 1 and start depth 0, and the '[' raises
        // depth to 2. That ':' then gives cursor 1 and stays an ordinary Colon. This check comes
        // before the two-character lookup, so ":=" at the top level also begins a spec.
        bool is_punctuation = c == ':' || c == '}' || c == '!' || c == '{';
        if (is_punctuation && inside_fstring() && inside_fstring_expr(current)) {
            int cursor = current.curly_bracket_depth - (c != '{');
            if (c == ':' && cursor == current.curly_bracket_expr_start_depth) {
                current.fstring_kind = true;
                current.in_format_spec = true;
                emit(Tok::Colon, start, pos_);
                return true;
            }
        }

        {
            // Tries two characters, then three. Each three-character operator extends a
            // two-character one, so "**=" is found by way of "**". When neither matches, the
            // second character is given back.
            int c2 = nextc();
            Tok two = two_chars(c, c2);
            if (two != Tok::EndMarker) {
                int c3 = nextc();
                Tok three = three_chars(c, c2, c3);
                if (three != Tok::EndMarker) {
                    two = three;
                } else {
                    backup(c3);
                }
                emit(two, start, pos_);
                return true;
            }
            backup(c2);
        }

        switch (c) {
            case '(':
            case '[':
            case '{':
                // Reached for brackets inside f-strings or past the nesting limit.
                if (level_ >= kMaxParenLevel) return fail("too many nested parentheses", start);
                paren_stack_[level_] = static_cast<char>(c);
                paren_offset_[level_] = static_cast<uint32_t>(start);
                level_++;
                if (inside_fstring()) current.curly_bracket_depth++;
                break;
            case ')':
            case ']':
            case '}': {
                // A '}' with no bracket open in the current f-string's fields has no '{' to close.
                if (inside_fstring() && !current.curly_bracket_depth && c == '}') {
                    return fail("f-string: single '}' is not allowed", start);
                }
                if (!level_) return fail(fmt::format("unmatched '{}'", static_cast<char>(c)), start);
                level_--;
                int opening = paren_stack_[level_];
                if (!((opening == '(' && c == ')') || (opening == '[' && c == ']') || (opening == '{' && c == '}'))) {
                    // A mismatch exactly at the level of a replacement field's own brace is
                    // reported as an unmatched f-string brace.
                    if (inside_fstring() && opening == '{' &&
                        current.curly_bracket_depth - 1 == current.curly_bracket_expr_start_depth) {
                        return fail(fmt::format("f-string: unmatched '{}'", static_cast<char>(c)), start);
                    }
                    return fail(fmt::format("closing parenthesis '{}' does not match opening parenthesis '{}'",
                                            static_cast<char>(c), static_cast<char>(opening)),
                                start);
                }
                if (inside_fstring()) {
                    current.curly_bracket_depth--;
                    if (current.curly_bracket_depth < 0) {
                        return fail(fmt::format("f-string: unmatched '{}'", static_cast<char>(c)), start);
                    }
                    // Closing the field's own brace brings depth back to the start depth, for
                    // example from 1 to 0. The mode then returns to literal text, so the next call
                    // scans FStringMiddle.
                    if (c == '}' && current.curly_bracket_depth == current.curly_bracket_expr_start_depth) {
                        current.curly_bracket_expr_start_depth--;
                        current.fstring_kind = true;
                        current.in_format_spec = false;
                        current.debug = false;
                    }
                }
                break;
            }
            default: break;
        }

        // Any character left without a token is invalid; control characters are named by code
        // point in the message.
        Tok kind = one_char(c);
        if (kind == Tok::EndMarker) {
            if (c < 32 || c == 127) return fail(fmt::format("invalid non-printable character U+{:04X}", c), start);
            return fail(fmt::format("invalid character '{}'", static_cast<char>(c)), start);
        }
        // Only a lone '=' gets here, because "==" matched above.
        if (c == '=' && inside_fstring_expr(current)) current.debug = true;
        emit(kind, start, pos_);
        return true;
    }

    static bool is_string_prefix_letter(int c) {
        switch (c) {
            case 'b':
            case 'B':
            case 'r':
            case 'R':
            case 'u':
            case 'U':
            case 'f':
            case 'F': return true;
            default: return false;
        }
    }

    // The common case: an ASCII identifier that cannot be a string prefix. Its first character
    // (at `start`) was read.
    bool scan_plain_identifier(size_t start) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(src_.data());
        size_t p = pos_;
        const size_t n = n_;
        // OR-ing every byte of the run shows whether any byte is 128 or more. Only then is the run
        // checked as UTF-8; otherwise it may be a keyword.
        unsigned char high = 0;
        while (p < n && kChars.identifier[bytes[p]]) {
            high |= bytes[p];
            p++;
        }
        pos_ = p;
        if (high >= 128) {
            if (!verify_identifier(start, p)) return false;
            emit(Tok::Name, start, p);
            return true;
        }
        emit(keyword_or_name(src_.substr(start, p - start)), start, p);
        return true;
    }

    // Accepts, in either case, one of b, r, u or f, or the pairs br, rb, fr and rf; u combines
    // with nothing. For "rb'x'" r and then b are taken, and the quote starts a string. For "ub'x'"
    // the b is refused, so "ub" is scanned as a name. Once a letter is refused, the scan goes on
    // as a plain identifier from that letter.
    bool scan_identifier_or_prefixed_string(int c, size_t start) {
        bool saw_b = false, saw_r = false, saw_u = false, saw_f = false;
        for (;;) {
            if (!(saw_b || saw_u || saw_f) && (c == 'b' || c == 'B')) {
                saw_b = true;
            } else if (!(saw_b || saw_u || saw_r || saw_f) && (c == 'u' || c == 'U')) {
                saw_u = true;
            } else if (!(saw_r || saw_u) && (c == 'r' || c == 'R')) {
                saw_r = true;
            } else if (!(saw_f || saw_b || saw_u) && (c == 'f' || c == 'F')) {
                saw_f = true;
            } else {
                break;
            }
            c = nextc();
            if (c == '"' || c == '\'') {
                // An f prefix hands over to f-string mode; b, r and u prefixes go to scan_string,
                // whose token includes them.
                if (saw_f) return start_fstring(c, start, saw_r);
                return scan_string(c, start);
            }
        }
        bool nonascii = c >= 128;
        // Gives back the first character that is not a prefix letter, so the identifier scan below
        // starts with it.
        if (c != kEof) backup(c);
        {
            const auto* bytes = reinterpret_cast<const unsigned char*>(src_.data());
            size_t p = pos_;
            const size_t n = n_;
            unsigned char high = 0;
            while (p < n && kChars.identifier[bytes[p]]) {
                high |= bytes[p];
                p++;
            }
            if (high >= 128) nonascii = true;
            pos_ = p;
        }
        if (nonascii && !verify_identifier(start, pos_)) return false;
        std::string_view text = src_.substr(start, pos_ - start);
        emit(nonascii ? Tok::Name : keyword_or_name(text), start, pos_);
        return true;
    }

    // Checks code point by code point: the first must be an identifier start and the rest
    // identifier characters. ASCII code points use the simple tests and others the XID properties.
    // The error points at the first failing code point.
    bool verify_identifier(size_t start, size_t end) {
        const auto* p = reinterpret_cast<const unsigned char*>(src_.data());
        size_t i = start;
        bool first = true;
        while (i < end) {
            int len = 1;
            char32_t cp = decode_utf8(p + i, &len);
            bool ok;
            if (cp < 128) {
                ok = first ? is_potential_identifier_start(static_cast<int>(cp))
                           : is_potential_identifier_char(static_cast<int>(cp));
            } else {
                ok = first ? is_xid_start(cp) : is_xid_continue(cp);
            }
            if (!ok) {
                return fail(
                    fmt::format("invalid character '{}' (U+{:04X})", src_.substr(i, len), static_cast<uint32_t>(cp)),
                    i);
            }
            first = false;
            i += len;
        }
        return true;
    }

    // Checks what follows a number: a few keywords may follow directly (with a warning in
    // CPython), any other identifier character is an error.
    bool verify_end_of_number(int c, const char* kind) {
        // The lookahead accepts "1if x else y" and "1or 2" without consuming anything. An ASCII
        // identifier character right after the number, as in "1abc", fails as "invalid decimal
        // literal", while a non-ASCII one is left for the next token.
        bool r = false;
        auto lookahead = [&](std::string_view rest) {
            // c was consumed; check that `rest` follows and then a non identifier character.
            size_t p = pos_;
            for (char ch : rest) {
                if (p >= n_ || src_[p] != ch) return false;
                p++;
            }
            int after = p < n_ ? static_cast<unsigned char>(src_[p]) : kEof;
            return !is_potential_identifier_char(after);
        };
        if (c == 'a') {
            r = lookahead("nd");
        } else if (c == 'e') {
            r = lookahead("lse");
        } else if (c == 'f') {
            r = lookahead("or");
        } else if (c == 'i') {
            int c2 = pos_ < n_ ? static_cast<unsigned char>(src_[pos_]) : kEof;
            r = c2 == 'f' || c2 == 'n' || c2 == 's';
        } else if (c == 'o') {
            r = lookahead("r");
        } else if (c == 'n') {
            r = lookahead("ot");
        }
        if (r) return true;
        if (c != kEof && c < 128 && is_potential_identifier_char(c)) {
            return fail(fmt::format("invalid {} literal", kind), pos_ - 1);
        }
        return true;
    }

    // Reads the rest of a run of decimal digits with single underscores; returns the first
    // character after it, or 0 after an error.
    int decimal_tail() {
        int c;
        for (;;) {
            do {
                c = nextc();
            } while (is_digit(c));
            // A single underscore must be followed by a digit: "1_000" passes, while "1__0" and
            // "1_" fail.
            if (c != '_') break;
            c = nextc();
            if (!is_digit(c)) {
                backup(c);
                fail("invalid decimal literal", pos_);
                // 0 signals the error to callers, which return false at once.
                return 0;
            }
        }
        return c;
    }

    bool finish_number(int c, size_t start) {
        // The lookahead character is given back, so the token ends at the last character of the
        // number.
        backup(c);
        emit(Tok::Number, start, pos_);
        return true;
    }

    // Entered with c at the x, o or b after the leading 0. An underscore may follow the prefix or
    // separate runs of digits, as in "0x_ff". "0x" alone is an error, and so is a decimal digit
    // out of range, as in "0o78".
    bool scan_radix(int c, size_t start, int radix) {
        const char* kind = radix == 16 ? "hexadecimal" : radix == 8 ? "octal" : "binary";
        auto in_radix = [radix](int ch) {
            if (radix == 16) return is_xdigit(ch);
            if (radix == 8) return ch >= '0' && ch < '8';
            return ch == '0' || ch == '1';
        };
        c = nextc();
        do {
            if (c == '_') c = nextc();
            if (!in_radix(c)) {
                if (radix != 16 && is_digit(c)) {
                    return fail(fmt::format("invalid digit '{}' in {} literal", static_cast<char>(c), kind), pos_ - 1);
                }
                backup(c);
                return fail(fmt::format("invalid {} literal", kind), pos_);
            }
            do {
                c = nextc();
            } while (in_radix(c));
        } while (c == '_');
        if (radix != 16 && is_digit(c)) {
            return fail(fmt::format("invalid digit '{}' in {} literal", static_cast<char>(c), kind), pos_ - 1);
        }
        if (!verify_end_of_number(c, kind)) return false;
        return finish_number(c, start);
    }

    // A leading zero may be followed by more zeros only, unless a '.', an exponent or a 'j' comes
    // next. So "00" is accepted and "012" fails, while "012.5" is a float and "09j" is imaginary.
    bool scan_number(int c, size_t start) {
        if (c == '0') {
            c = nextc();
            if (c == 'x' || c == 'X') return scan_radix(c, start, 16);
            if (c == 'o' || c == 'O') return scan_radix(c, start, 8);
            if (c == 'b' || c == 'B') return scan_radix(c, start, 2);
            bool nonzero = false;
            for (;;) {
                if (c == '_') {
                    c = nextc();
                    if (!is_digit(c)) {
                        backup(c);
                        return fail("invalid decimal literal", pos_);
                    }
                }
                if (c != '0') break;
                c = nextc();
            }
            if (is_digit(c)) {
                nonzero = true;
                c = decimal_tail();
                if (c == 0) return false;
            }
            if (c == '.') {
                c = nextc();
                return scan_fraction(c, start);
            }
            if (c == 'e' || c == 'E') return scan_exponent(c, start);
            if (c == 'j' || c == 'J') return scan_imaginary(start);
            if (nonzero) {
                return fail(
                    "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers",
                    start);
            }
            if (!verify_end_of_number(c, "decimal")) return false;
            return finish_number(c, start);
        }
        c = decimal_tail();
        if (c == 0) return false;
        if (c == '.') {
            c = nextc();
            return scan_fraction(c, start);
        }
        return scan_after_fraction(c, start);
    }

    // After the '.' of a float; `c` is the first character after it.
    bool scan_fraction(int c, size_t start) {
        if (is_digit(c)) {
            c = decimal_tail();
            if (c == 0) return false;
        }
        return scan_after_fraction(c, start);
    }

    bool scan_after_fraction(int c, size_t start) {
        if (c == 'e' || c == 'E') return scan_exponent(c, start);
        if (c == 'j' || c == 'J') return scan_imaginary(start);
        if (!verify_end_of_number(c, "decimal")) return false;
        return finish_number(c, start);
    }

    // e is the 'e' or 'E' just read. When neither a sign nor a digit follows, the 'e' is left to
    // begin the next token, so "1else" lexes as "1" then "else". After a sign a digit is required,
    // so "1e+" fails.
    bool scan_exponent(int e, size_t start) {
        int c = nextc();
        if (c == '+' || c == '-') {
            c = nextc();
            if (!is_digit(c)) {
                backup(c);
                return fail("invalid decimal literal", pos_);
            }
        } else if (!is_digit(c)) {
            backup(c);
            if (!verify_end_of_number(e, "decimal")) return false;
            backup(e);
            emit(Tok::Number, start, pos_);
            return true;
        }
        c = decimal_tail();
        if (c == 0) return false;
        if (c == 'j' || c == 'J') return scan_imaginary(start);
        if (!verify_end_of_number(c, "decimal")) return false;
        return finish_number(c, start);
    }

    // The 'j' belongs to the token; whatever follows it is checked like any other number end.
    bool scan_imaginary(size_t start) {
        int c = nextc();
        if (!verify_end_of_number(c, "imaginary")) return false;
        return finish_number(c, start);
    }

    // A plain (non f-) string whose opening quote `quote` was just read.
    bool scan_string(int quote, size_t start) {
        int quote_size = 1;
        // Counts closing quotes seen in a row. For "''" it starts at 1, which already equals
        // quote_size and gives the empty string.
        int end_quote_size = 0;
        int c = nextc();
        if (c == quote) {
            c = nextc();
            if (c == quote) {
                quote_size = 3;
            } else {
                end_quote_size = 1;  // empty string
            }
        }
        if (c != quote) backup(c);
        while (end_quote_size != quote_size) {
            // Skip plain characters in bulk.
            {
                const char* text = src_.data();
                size_t p = skip_plain_string_bytes(text, pos_, n_, static_cast<char>(quote));
                const size_t n = n_;
                while (p < n) {
                    char ch = text[p];
                    if (ch == quote || ch == '\\' || ch == '\n' || ch == '\r') break;
                    p++;
                }
                // Bytes skipped in bulk are not quotes, so any run of quotes seen before them
                // stops counting. In '''a''b''' the two quotes after a are cancelled by b.
                if (p != pos_) end_quote_size = 0;
                pos_ = p;
            }
            c = nextc();
            if (c == kEof || (quote_size == 1 && c == '\n')) {
                // Inside an f-string, a string that uses the enclosing f-string's quotes and runs
                // out of input reports the field's missing '}' instead.
                if (inside_fstring()) {
                    const Mode& m = modes_.back();
                    if (m.quote == quote && m.quote_size == quote_size) return fail("f-string: expecting '}'", start);
                }
                if (quote_size == 3) return fail("unterminated triple-quoted string literal", start);
                return fail("unterminated string literal", start);
            }
            if (c == quote) {
                end_quote_size += 1;
            } else {
                end_quote_size = 0;
                // A backslash takes the next character with it, so an escaped quote does not close
                // the string and an escaped line end does not end a one-quote string in error.
                if (c == '\\') nextc();
            }
        }
        emit(Tok::String, start, pos_);
        return true;
    }

    // Reads past the opening quote(s). For "f''" both characters read after the first quote are
    // given back, so quote_size stays 1 and the next call finds the closing quote and emits
    // FStringEnd. The nesting limit counts the bottom mode too.
    bool start_fstring(int quote, size_t start, bool saw_r) {
        int quote_size = 1;
        int after = nextc();
        if (after == quote) {
            int after2 = nextc();
            if (after2 == quote) {
                quote_size = 3;
            } else {
                backup(after2);
                backup(after);
            }
        } else {
            backup(after);
        }
        if (static_cast<int>(modes_.size()) >= kMaxFStringLevel) return fail("too many nested f-strings", start);
        Mode m;
        m.fstring_kind = true;
        m.quote = static_cast<char>(quote);
        m.quote_size = quote_size;
        m.raw = saw_r;
        m.start = static_cast<uint32_t>(start);
        modes_.push_back(m);
        emit(Tok::FStringStart, start, pos_);
        return true;
    }

    // Produces the next token inside an f-string. That is a FStringMiddle ending before a field's
    // '{', ending before a field-closing '}', or ending before the closing quotes. It is
    // FStringEnd when the quotes come first, or the expression's first regular token when a field
    // opens right here.
    bool next_fstring_token() {
        Mode& current = modes_.back();
        size_t start = pos_;
        int end_quote_size = 0;
        bool unicode_escape = false;

        int start_char = nextc();
        if (start_char == '{') {
            int peek = nextc();
            backup(peek);
            backup(start_char);
            if (peek != '{') {
                // Opening a field: the '{' is given back and lexed by the regular path as LBrace,
                // which raises curly_bracket_depth to one above the start depth.
                current.curly_bracket_expr_start_depth++;
                if (current.curly_bracket_expr_start_depth >= kMaxFStringExprNesting) {
                    return fail("f-string: expressions nested too deeply", start);
                }
                current.fstring_kind = false;
                return next_regular_token();
            }
        } else {
            backup(start_char);
        }

        // The closing quote(s)?
        {
            // Tries to read quote_size closing quotes, restoring the position if they are not all
            // there.
            size_t save = pos_;
            int i = 0;
            for (; i < current.quote_size; i++) {
                int q = nextc();
                if (q != current.quote) break;
            }
            if (i == current.quote_size) {
                emit(Tok::FStringEnd, start, pos_);
                modes_.pop_back();
                return true;
            }
            pos_ = save;
        }

        while (end_quote_size != current.quote_size) {
            int c = nextc();
            bool in_format_spec = current.in_format_spec && inside_fstring_expr(current);
            if (c == kEof || (current.quote_size == 1 && c == '\n')) {
                // A newline in a one-quote f-string is accepted only inside a format spec, where
                // it ends the spec text and returns to the expression.
                if (in_format_spec && c == '\n') {
                    backup(c);
                    current.fstring_kind = false;
                    current.in_format_spec = false;
                    emit(Tok::FStringMiddle, start, pos_);
                    return true;
                }
                if (current.quote_size == 3) return fail("unterminated triple-quoted f-string literal", current.start);
                return fail("unterminated f-string literal", current.start);
            }
            if (c == current.quote) {
                end_quote_size += 1;
                continue;
            }
            end_quote_size = 0;
            if (c == '{') {
                int peek = nextc();
                // "{{" is an escaped brace except inside a format spec, where every '{' opens a
                // nested field, as in f"{x:{w}}". For a field, the text before the '{' is emitted
                // and the mode switches to regular scanning.
                if (peek != '{' || in_format_spec) {
                    backup(peek);
                    backup(c);
                    current.curly_bracket_expr_start_depth++;
                    if (current.curly_bracket_expr_start_depth >= kMaxFStringExprNesting) {
                        return fail("f-string: expressions nested too deeply", pos_);
                    }
                    current.fstring_kind = false;
                    current.in_format_spec = false;
                    emit(Tok::FStringMiddle, start, pos_);
                } else {
                    // "{{": the range covers both braces (the text stands for one).
                    emit(Tok::FStringMiddle, start, pos_);
                }
                return true;
            }
            // After "\N{", this '}' ends the character name, and the text up to and including it
            // is emitted. "}}" outside a spec and outside nested brackets is an escaped brace. Any
            // other '}' is given back so the regular path can close the field.
            if (c == '}') {
                if (unicode_escape) {
                    emit(Tok::FStringMiddle, start, pos_);
                    return true;
                }
                int peek = nextc();
                if (peek == '}' && !in_format_spec && current.curly_bracket_depth == 0) {
                    emit(Tok::FStringMiddle, start, pos_);
                } else {
                    backup(peek);
                    backup(c);
                    current.fstring_kind = false;
                    current.in_format_spec = false;
                    emit(Tok::FStringMiddle, start, pos_);
                }
                return true;
            }
            if (c == '\\') {
                int peek = nextc();
                // A backslash before a brace leaves the brace for the next iteration, which still
                // handles it as a brace.
                if (peek == '{' || peek == '}') {
                    backup(peek);
                    continue;
                }
                // Any other character after a backslash is consumed with it, so an escaped quote
                // does not count toward the end.
                if (!current.raw && peek == 'N') {
                    peek = nextc();
                    if (peek == '{') {
                        unicode_escape = true;
                    } else {
                        backup(peek);
                    }
                }
            }
        }
        // Give the quotes back so that the next call produces FStringEnd.
        for (int i = 0; i < current.quote_size; i++) backup(current.quote);
        emit(Tok::FStringMiddle, start, pos_);
        return true;
    }

    std::string_view src_;
    size_t n_;
    size_t pos_ = 0;
    std::vector<Token>* out_;
    Token* buffer_ = nullptr;  // out_->data(), kept at hand for emit
    size_t capacity_ = 0;
    size_t count_ = 0;
    // Starts as Newline so run does not stop before the first token.
    Tok last_kind_ = Tok::Newline;
    SyntaxError error_;

    // True at the start so the first line's indentation is checked.
    bool at_bol_ = true;
    // Positive for Indent tokens still owed, negative for Dedents.
    int pendin_ = 0;
    // Index of the top entry of indstack_ and altindstack_; entry 0 is column 0.
    int indent_ = 0;
    std::array<int, kMaxIndentLevel + 1> indstack_{};
    std::array<int, kMaxIndentLevel + 1> altindstack_{};

    // The number of open brackets. paren_stack_ and paren_offset_ hold each opener and its offset,
    // used for matching and for "never closed" errors.
    int level_ = 0;
    std::array<char, kMaxParenLevel> paren_stack_{};
    std::array<uint32_t, kMaxParenLevel> paren_offset_{};

    // Never empty: the constructor pushes the regular mode, and only f-string modes are popped.
    std::vector<Mode> modes_;
};

}  // namespace

namespace {

// Tokenizes into `buffer`, which keeps its size between calls (only the first `count` entries
// are meaningful) so that repeated use costs no allocation or clearing.
bool lex(std::string_view source, std::vector<Token>& buffer, size_t* count, SyntaxError* error) {
    // CPython reads the source as if it ended with a line end; give it one when it does not.
    if (!source.empty() && source.back() != '\n' && source.back() != '\r') {
        // The padded copy lives until the lexer is done, which matters because Lexer keeps only a
        // view of it.
        std::string padded;
        padded.reserve(source.size() + 1);
        padded.append(source);
        padded.push_back('\n');
        Lexer lexer(padded, &buffer);
        bool ok = lexer.run(count, error);
        // Tokens for the added line end, such as the last Newline and EndMarker, are clamped to
        // the source size. For "x" the Newline at 1..2 becomes 1..1.
        uint32_t limit = static_cast<uint32_t>(source.size());
        for (size_t i = 0; i < *count; i++) {
            if (buffer[i].start > limit) buffer[i].start = limit;
            if (buffer[i].end > limit) buffer[i].end = limit;
        }
        if (error->offset > limit) error->offset = limit;
        return ok;
    }
    // An empty source, or one already ending in a line end, is lexed in place.
    Lexer lexer(source, &buffer);
    return lexer.run(count, error);
}

}  // namespace

// The vector is cut to the tokens written. On failure the tokens before the error remain and ok is
// false.
TokenizeResult tokenize(std::string_view source) {
    TokenizeResult result;
    size_t count = 0;
    result.ok = lex(source, result.tokens, &count, &result.error);
    result.tokens.resize(count);
    return result;
}

// buffer is never shrunk, and only its first *count entries belong to this source.
bool tokenize_reusing(std::string_view source, std::vector<Token>& buffer, size_t* count, SyntaxError* error) {
    return lex(source, buffer, count, error);
}

}  // namespace velmora::discovery::python_ast
