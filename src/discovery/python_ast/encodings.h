#pragma once
// Coding declarations (PEP 263): which encoding names CPython accepts.

#include <optional>
#include <string>
#include <string_view>

#include "discovery/python_ast/tokenizer.h"

namespace velmora::discovery::python_ast {

// `name` lower-cased, with every run of characters other than ASCII letters, digits and "."
// turned into one "_" (leading and trailing runs dropped).
std::string normalize_encoding_name(std::string_view name);

// Whether CPython's codec registry knows `name` as a text encoding / as ASCII.
bool is_known_text_encoding(std::string_view name);
bool is_ascii_encoding(std::string_view name);

// Checks the coding declaration of the first two lines the way CPython does before it decodes a
// file: an unknown or non-text encoding, or any encoding other than UTF-8 after a UTF-8 byte
// order mark, is an error, and so is a byte above 127 under an ASCII declaration. Files are
// read as UTF-8 whatever they declare: a declared single-byte encoding is not applied.
std::optional<SyntaxError> check_coding_declaration(std::string_view source);

}  // namespace velmora::discovery::python_ast
