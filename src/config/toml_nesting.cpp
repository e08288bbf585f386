#include "config/toml_nesting.h"

#include <vector>

#include <fmt/format.h>

namespace velmora::config {

namespace {

// One pass over the text that tracks the current nesting level: the parts of the last table
// header, plus the parts of the key being defined, plus one per open array, plus the parts of the
// keys of each open inline table. Only the structure that changes the level is recognised.
class NestingScan {
public:
    NestingScan(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

    std::optional<std::string> run() {
        while (!error_ && pos_ < text_.size()) step();
        return error_;
    }

private:
    struct Open {
        char closer;  // ']' for an array, '}' for an inline table
        std::size_t level_before;  // the level restored when it closes
        std::size_t inner;  // the level of its elements (or of its keys)
    };

    void step() {
        const char c = text_[pos_];
        switch (c) {
            case '\n':
                ++pos_;
                ++line_;
                if (open_.empty()) {  // a new top-level line: a header or a key follows
                    level_ = table_level_;
                    expect_key_ = true;
                    at_line_start_ = true;
                }
                return;
            case ' ':
            case '\t':
            case '\r': ++pos_; return;
            case '#': skip_comment(); return;
            case ']':
            case '}': close(); return;
            default: break;
        }
        const bool line_start = at_line_start_;
        at_line_start_ = false;
        if (expect_key_) {
            if (c == '[' && open_.empty() && line_start) {
                header();
            } else {
                key();
            }
            return;
        }
        switch (c) {
            case '"':
            case '\'': skip_string(); return;
            case '[': open(']'); return;
            case '{': open('}'); return;
            case ',': separator(); return;
            default: ++pos_; return;
        }
    }

    void raise_level(std::size_t level) {
        level_ = level;
        if (level_ > limit_ && !error_) {
            error_ = fmt::format("TOML nesting deeper than {} levels at line {}", limit_, line_);
        }
    }

    // An array is one level more; an inline table is the value of its key, and its own keys add
    // their parts.
    void open(char closer) {
        ++pos_;
        const std::size_t inner = closer == ']' ? level_ + 1 : level_;
        open_.push_back({closer, level_, inner});
        raise_level(inner);
        expect_key_ = closer == '}';
    }

    void close() {
        ++pos_;
        if (open_.empty()) return;  // unbalanced: the parser will say so
        level_ = open_.back().level_before;
        open_.pop_back();
        expect_key_ = false;
    }

    void separator() {
        ++pos_;
        if (open_.empty()) return;
        level_ = open_.back().inner;
        expect_key_ = open_.back().closer == '}';
    }

    // "[a.b]" or "[[a.b]]": the header's parts, one more for an array of tables.
    void header() {
        ++pos_;
        std::size_t levels = 0;
        if (pos_ < text_.size() && text_[pos_] == '[') {
            ++pos_;
            levels = 1;
        }
        levels += key_parts();
        while (pos_ < text_.size() && text_[pos_] == ']') ++pos_;
        table_level_ = levels;
        raise_level(levels);
        expect_key_ = false;
    }

    // A key before "=": each dotted part is a level below the current one.
    void key() {
        const std::size_t parts = key_parts();
        if (pos_ < text_.size() && text_[pos_] == '=') ++pos_;
        raise_level(level_ + parts);
        expect_key_ = false;
    }

    // Counts the parts of a dotted key ("a", "a.b", "'x.y'.z") and stops after it. Always moves on
    // by at least one character, so a malformed key cannot stall the scan.
    std::size_t key_parts() {
        std::size_t parts = 0;
        const std::size_t start = pos_;
        while (pos_ < text_.size()) {
            skip_blanks();
            if (pos_ >= text_.size()) break;
            const char c = text_[pos_];
            if (c == '"' || c == '\'') {
                skip_string();
            } else if (is_bare_key_char(c)) {
                while (pos_ < text_.size() && is_bare_key_char(text_[pos_])) ++pos_;
            } else {
                break;
            }
            ++parts;
            skip_blanks();
            if (pos_ < text_.size() && text_[pos_] == '.') {
                ++pos_;
                continue;
            }
            break;
        }
        if (pos_ == start) ++pos_;
        return parts;
    }

    // Anything that is not structure belongs to a bare key here: the scan does not validate.
    static bool is_bare_key_char(char c) {
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
            case '\n':
            case '.':
            case '=':
            case '#':
            case '"':
            case '\'':
            case '[':
            case ']':
            case '{':
            case '}':
            case ',': return false;
            default: return true;
        }
    }

    void skip_blanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }

    void skip_comment() {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    }

    // A basic ("...", with escapes) or literal ('...') string, single-line or triple-quoted.
    void skip_string() {
        const char quote = text_[pos_];
        const bool escapes = quote == '"';
        const bool triple = text_.substr(pos_, 3) == std::string(3, quote);
        pos_ += triple ? 3 : 1;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (escapes && c == '\\') {
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++line_;
                pos_ += 2;
                continue;
            }
            if (c == '\n') {
                if (!triple) return;  // unterminated: the newline is handled by the caller
                ++line_;
            }
            if (c == quote && (!triple || text_.substr(pos_, 3) == std::string(3, quote))) {
                pos_ += triple ? 3 : 1;
                // Up to two more quotes may end a triple-quoted string ("""a"""" is a + '"').
                while (triple && pos_ < text_.size() && text_[pos_] == quote) ++pos_;
                return;
            }
            ++pos_;
        }
    }

    std::string_view text_;
    std::size_t limit_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t table_level_ = 0;
    std::size_t level_ = 0;
    bool expect_key_ = true;
    bool at_line_start_ = true;
    std::vector<Open> open_;
    std::optional<std::string> error_;
};

}  // namespace

std::optional<std::string> toml_nesting_error(std::string_view text, std::size_t limit) {
    return NestingScan(text, limit).run();
}

}  // namespace velmora::config
