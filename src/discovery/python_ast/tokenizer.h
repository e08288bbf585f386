#pragma once
// Python 3.13 tokenizer: turns UTF-8 source into a flat token array.
//
// Modelled on CPython's lexer: indentation with the tab consistency check, implicit line joining
// inside brackets, backslash continuations, every string prefix, PEP 701 f-strings (the lexer
// switches between "regular" and "f-string" modes on a stack), and the same nesting limits.
// Tokens hold byte offsets into the source; nothing is allocated per token.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/python_ast/token_kinds.h"

namespace velmora::discovery::python_ast {

struct Token {
    Tok kind;
    uint32_t start;  // byte offset of the first byte
    uint32_t end;  // byte offset one past the last byte
};

struct SyntaxError {
    std::string message;
    uint32_t offset = 0;  // byte offset into the source where the error was detected
};

struct TokenizeResult {
    std::vector<Token> tokens;  // ends with EndMarker when there is no error
    bool ok = true;
    SyntaxError error;
};

// Tokenizes a whole module. `source` must be valid UTF-8 without null bytes (the caller checks);
// a leading UTF-8 byte order mark is skipped.
TokenizeResult tokenize(std::string_view source);

// The same, writing into `buffer`, which is grown as needed and never shrunk: only its first
// `*count` tokens belong to this source. For callers that tokenize many files on one thread.
bool tokenize_reusing(std::string_view source, std::vector<Token>& buffer, size_t* count, SyntaxError* error);

// Limits shared with CPython's tokenizer.
inline constexpr int kMaxParenLevel = 200;  // "too many nested parentheses"
inline constexpr int kMaxIndentLevel = 100;  // "too many levels of indentation"
inline constexpr int kMaxFStringLevel = 150;  // "too many nested f-strings"
inline constexpr int kMaxFStringExprNesting = 3;  // "f-string: expressions nested too deeply"

}  // namespace velmora::discovery::python_ast
