/*
 * Describes every Python token kind in one constexpr table indexed by the Tok value. Each TokFacts
 * row holds the kind's spelling together with the flags and operator mappings that the lexer and
 * the parser read. facts() finds a row in constant time by casting the kind to an index. The
 * static_assert after the table makes the build fail unless row i describes kind i, so a new kind
 * needs its row at the same position.
 */
#pragma once
// The kinds of Python tokens, and everything the tokenizer and the parser know about each kind,
// in one table: how an operator or keyword is spelled, whether the kind can begin an expression
// or a compound statement, and which tree operator it stands for as a binary, augmented, unary
// or comparison operator. The lexer's keyword and operator lookups and the parser's operator
// decisions are all read from this table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "discovery/python_ast/ast.h"

namespace velmora::discovery::python_ast {

// The order of these values is the order of the kTokFacts rows and must stay in step with it; one
// byte per kind keeps tokens small.
enum class Tok : uint8_t {
    // Value 0. Besides ending the input, it marks empty slots in the lexer's keyword and operator
    // lookup arrays, which are value-initialized to it.
    EndMarker,
    // Identifiers, including soft keywords such as match and case.
    Name,
    // Integer, float and imaginary literals alike, underscores included, as one token.
    Number,
    // A whole non-f string literal, prefix and quotes included.
    String,
    // The prefix and opening quote(s) of an f-string. Its literal text then comes as FStringMiddle
    // tokens and its replacement fields as regular tokens, until FStringEnd covers the closing
    // quote(s).
    FStringStart,
    FStringMiddle,
    FStringEnd,
    // Ends a logical line; the lexer emits none for blank lines or for line ends inside brackets.
    Newline,
    // Indent and Dedent carry an empty source range; one Dedent comes for each indentation level
    // closed.
    Indent,
    Dedent,
    // Operators and delimiters.
    LPar,
    RPar,
    LSqb,
    RSqb,
    LBrace,
    RBrace,
    Colon,
    Comma,
    Semi,
    Dot,
    // Emitted for three consecutive dots; two dots are two Dot tokens.
    Ellipsis,
    // Both the decorator marker, hence starts_compound_statement, and the matrix multiplication
    // operator.
    At,
    Arrow,
    ColonEqual,
    // A lone "!"; when followed by "=" it lexes as NotEqual instead.
    Exclamation,
    Plus,
    Minus,
    // Also starts expressions because of starred unpacking such as *args.
    Star,
    Slash,
    DoubleSlash,
    Percent,
    // Has no binary precedence in the table; see the comment on its row.
    DoubleStar,
    VBar,
    Amper,
    Circumflex,
    Tilde,
    LeftShift,
    RightShift,
    Less,
    Greater,
    EqEqual,
    NotEqual,
    LessEqual,
    GreaterEqual,
    LessGreater,  // "<>": only valid under "from __future__ import barry_as_FLUFL", never here
    Equal,
    PlusEqual,
    MinusEqual,
    StarEqual,
    SlashEqual,
    DoubleSlashEqual,
    PercentEqual,
    DoubleStarEqual,
    VBarEqual,
    AmperEqual,
    CircumflexEqual,
    LeftShiftEqual,
    RightShiftEqual,
    AtEqual,
    // Hard keywords (soft keywords stay Name).
    KwFalse,
    KwNone,
    KwTrue,
    KwAnd,
    KwAs,
    KwAssert,
    // Flagged as starting a compound statement because it comes before def, for and with.
    KwAsync,
    KwAwait,
    KwBreak,
    KwClass,
    KwContinue,
    KwDef,
    KwDel,
    KwElif,
    KwElse,
    KwExcept,
    KwFinally,
    KwFor,
    KwFrom,
    KwGlobal,
    KwIf,
    KwImport,
    // In and Is map to comparisons on their own; "not in" and "is not" are read as two tokens.
    KwIn,
    KwIs,
    KwLambda,
    KwNonlocal,
    // Starts an expression as the unary not; in "not in" it follows a comparison operand instead.
    KwNot,
    KwOr,
    KwPass,
    KwRaise,
    KwReturn,
    KwTry,
    KwWhile,
    KwWith,
    KwYield,
};

// The number of kinds, correct only while KwYield is the last enumerator.
inline constexpr size_t kTokKindCount = static_cast<size_t>(Tok::KwYield) + 1;

// Everything known about one token kind; a field left at its default means the kind plays no such
// role.
struct TokFacts {
    Tok kind;
    // The exact source text of an operator, delimiter or keyword; empty for kinds whose text
    // varies (names, numbers, strings) or that have none (indentation, end of file).
    std::string_view spelling{};
    bool keyword = false;  // a hard keyword: never a name
    // True for kinds that may be the first token of an expression, such as names, literals,
    // opening brackets, unary operators, await, not and lambda.
    bool starts_expression = false;
    // True for the kinds that may open a compound statement: def, class, if, for, while, with,
    // try, async and the decorator "@".
    bool starts_compound_statement = false;
    // Binary operators: precedence (higher binds tighter; 0 for tokens that are not one) and the
    // operator.
    uint8_t binary_precedence = 0;
    // Read only when binary_precedence is nonzero; rows that are not binary operators leave it at
    // Add. The table gives precedence 1 to "|", 2 to "^", 3 to "&", 4 to the shifts, 5 to "+" and
    // "-", and 6 to "*", "/", "//", "%" and "@". So "a | b & c" groups as "a | (b & c)".
    Operator binary = Operator::Add;
    // Set only on the augmented assignment kinds, to the operator they apply. For example "**="
    // gives Pow even though "**" itself has no binary entry here.
    std::optional<Operator> augmented{};  // "+=" and the like
    // Set only for "+", "-" and "~" in the table.
    std::optional<UnaryOperator> unary{};
    // Comparison operators of one token; "not in" and "is not" take two.
    std::optional<CmpOperator> comparison{};
};

// One row per kind, in the order of Tok.
inline constexpr std::array<TokFacts, kTokKindCount> kTokFacts = {{
    {.kind = Tok::EndMarker},
    {.kind = Tok::Name, .starts_expression = true},
    {.kind = Tok::Number, .starts_expression = true},
    {.kind = Tok::String, .starts_expression = true},
    {.kind = Tok::FStringStart, .starts_expression = true},
    {.kind = Tok::FStringMiddle},
    {.kind = Tok::FStringEnd},
    {.kind = Tok::Newline},
    {.kind = Tok::Indent},
    {.kind = Tok::Dedent},

    {.kind = Tok::LPar, .spelling = "(", .starts_expression = true},
    {.kind = Tok::RPar, .spelling = ")"},
    {.kind = Tok::LSqb, .spelling = "[", .starts_expression = true},
    {.kind = Tok::RSqb, .spelling = "]"},
    {.kind = Tok::LBrace, .spelling = "{", .starts_expression = true},
    {.kind = Tok::RBrace, .spelling = "}"},
    {.kind = Tok::Colon, .spelling = ":"},
    {.kind = Tok::Comma, .spelling = ","},
    {.kind = Tok::Semi, .spelling = ";"},
    {.kind = Tok::Dot, .spelling = "."},
    {.kind = Tok::Ellipsis, .spelling = "...", .starts_expression = true},
    {.kind = Tok::At,
     .spelling = "@",
     .starts_compound_statement = true,
     .binary_precedence = 6,
     .binary = Operator::MatMult},
    {.kind = Tok::Arrow, .spelling = "->"},
    {.kind = Tok::ColonEqual, .spelling = ":="},
    {.kind = Tok::Exclamation, .spelling = "!"},

    {.kind = Tok::Plus,
     .spelling = "+",
     .starts_expression = true,
     .binary_precedence = 5,
     .binary = Operator::Add,
     .unary = UnaryOperator::UAdd},
    {.kind = Tok::Minus,
     .spelling = "-",
     .starts_expression = true,
     .binary_precedence = 5,
     .binary = Operator::Sub,
     .unary = UnaryOperator::USub},
    {.kind = Tok::Star, .spelling = "*", .starts_expression = true, .binary_precedence = 6, .binary = Operator::Mult},
    {.kind = Tok::Slash, .spelling = "/", .binary_precedence = 6, .binary = Operator::Div},
    {.kind = Tok::DoubleSlash, .spelling = "//", .binary_precedence = 6, .binary = Operator::FloorDiv},
    {.kind = Tok::Percent, .spelling = "%", .binary_precedence = 6, .binary = Operator::Mod},
    // "**" binds tighter than the unary operators on its left: the parser reads it in `power`.
    {.kind = Tok::DoubleStar, .spelling = "**"},
    {.kind = Tok::VBar, .spelling = "|", .binary_precedence = 1, .binary = Operator::BitOr},
    {.kind = Tok::Amper, .spelling = "&", .binary_precedence = 3, .binary = Operator::BitAnd},
    {.kind = Tok::Circumflex, .spelling = "^", .binary_precedence = 2, .binary = Operator::BitXor},
    {.kind = Tok::Tilde, .spelling = "~", .starts_expression = true, .unary = UnaryOperator::Invert},
    {.kind = Tok::LeftShift, .spelling = "<<", .binary_precedence = 4, .binary = Operator::LShift},
    {.kind = Tok::RightShift, .spelling = ">>", .binary_precedence = 4, .binary = Operator::RShift},
    {.kind = Tok::Less, .spelling = "<", .comparison = CmpOperator::Lt},
    {.kind = Tok::Greater, .spelling = ">", .comparison = CmpOperator::Gt},
    {.kind = Tok::EqEqual, .spelling = "==", .comparison = CmpOperator::Eq},
    {.kind = Tok::NotEqual, .spelling = "!=", .comparison = CmpOperator::NotEq},
    {.kind = Tok::LessEqual, .spelling = "<=", .comparison = CmpOperator::LtE},
    {.kind = Tok::GreaterEqual, .spelling = ">=", .comparison = CmpOperator::GtE},
    {.kind = Tok::LessGreater, .spelling = "<>"},
    {.kind = Tok::Equal, .spelling = "="},
    {.kind = Tok::PlusEqual, .spelling = "+=", .augmented = Operator::Add},
    {.kind = Tok::MinusEqual, .spelling = "-=", .augmented = Operator::Sub},
    {.kind = Tok::StarEqual, .spelling = "*=", .augmented = Operator::Mult},
    {.kind = Tok::SlashEqual, .spelling = "/=", .augmented = Operator::Div},
    {.kind = Tok::DoubleSlashEqual, .spelling = "//=", .augmented = Operator::FloorDiv},
    {.kind = Tok::PercentEqual, .spelling = "%=", .augmented = Operator::Mod},
    {.kind = Tok::DoubleStarEqual, .spelling = "**=", .augmented = Operator::Pow},
    {.kind = Tok::VBarEqual, .spelling = "|=", .augmented = Operator::BitOr},
    {.kind = Tok::AmperEqual, .spelling = "&=", .augmented = Operator::BitAnd},
    {.kind = Tok::CircumflexEqual, .spelling = "^=", .augmented = Operator::BitXor},
    {.kind = Tok::LeftShiftEqual, .spelling = "<<=", .augmented = Operator::LShift},
    {.kind = Tok::RightShiftEqual, .spelling = ">>=", .augmented = Operator::RShift},
    {.kind = Tok::AtEqual, .spelling = "@=", .augmented = Operator::MatMult},

    {.kind = Tok::KwFalse, .spelling = "False", .keyword = true, .starts_expression = true},
    {.kind = Tok::KwNone, .spelling = "None", .keyword = true, .starts_expression = true},
    {.kind = Tok::KwTrue, .spelling = "True", .keyword = true, .starts_expression = true},
    {.kind = Tok::KwAnd, .spelling = "and", .keyword = true},
    {.kind = Tok::KwAs, .spelling = "as", .keyword = true},
    {.kind = Tok::KwAssert, .spelling = "assert", .keyword = true},
    {.kind = Tok::KwAsync, .spelling = "async", .keyword = true, .starts_compound_statement = true},
    {.kind = Tok::KwAwait, .spelling = "await", .keyword = true, .starts_expression = true},
    {.kind = Tok::KwBreak, .spelling = "break", .keyword = true},
    {.kind = Tok::KwClass, .spelling = "class", .keyword = true, .starts_compound_statement = true},
    {.kind = Tok::KwContinue, .spelling = "continue", .keyword = true},
    {.kind = Tok::KwDef, .spelling = "def", .keyword = true, .starts_compound_statement = true},
    {.kind = Tok::KwDel, .spelling = "del", .keyword = true},
    {.kind = Tok::KwElif, .spelling = "elif", .keyword = true},
    {.kind = Tok::KwElse, .spelling = "else", .keyword = true},
    {.kind = Tok::KwExcept, .spelling = "except", .keyword = true},
    {.kind = Tok::KwFinally, .spelling = "finally", .keyword = true},
    {.kind = Tok::KwFor, .spelling = "for", .keyword = true, .starts_compound_statement = true},
    {.kind = Tok::KwFrom, .spelling = "from", .keyword = true},
    {.kind = Tok::KwGlobal, .spelling = "global", .keyword = true},
    {.kind = Tok::KwIf, .spelling = "if", .keyword = true, .starts_compound_statement = true},
    {.kind = Tok::KwImport, .spelling = "import", .keyword = true},
    {.kind = Tok::KwIn, .spelling = "in", .keyword = true, .comparison = CmpOperator::In},
    {.kind = Tok::KwIs, .spelling = "is", .keyword = true, .comparison = CmpOperator::Is},
    {.kind = Tok::KwLambda, .spelling = "lambda", .keyword = true, .starts_expression = true},
    {.kind = Tok::KwNonlocal, .spelling = "nonlocal", .keyword = true},
    {.kind = Tok::KwNot, .spelling = "not", .keyword = true, .starts_expression = true},
    {.kind = Tok::KwOr, .spelling = "or", .keyword = true},
    {.kind = Tok::KwPass, .spelling = "pass", .keyword = true},
    {.kind = Tok::KwRaise, .spelling = "raise", .keyword = true},
    {.kind = Tok::KwReturn, .spelling = "return", .keyword = true},
    {.kind = Tok::KwTry, .spelling = "try", .keyword = true, .starts_compound_statement = true},
    {.kind = Tok::KwWhile, .spelling = "while", .keyword = true, .starts_compound_statement = true},
    {.kind = Tok::KwWith, .spelling = "with", .keyword = true, .starts_compound_statement = true},
    {.kind = Tok::KwYield, .spelling = "yield", .keyword = true},
}};

// Checks at compile time that each row's kind equals its index. A row left out at the end would be
// value-initialized with kind EndMarker, whose value 0 differs from its index, so that case fails
// the check too.
constexpr bool rows_follow_kind_order() {
    for (size_t i = 0; i < kTokFacts.size(); i++) {
        if (static_cast<size_t>(kTokFacts[i].kind) != i) return false;
    }
    return true;
}
static_assert(rows_follow_kind_order(), "kTokFacts needs one row per Tok, in order");

// Constant-time lookup by the kind's numeric value, valid for every Tok because the array has one
// row per kind.
[[gnu::always_inline]] constexpr const TokFacts& facts(Tok kind) { return kTokFacts[static_cast<size_t>(kind)]; }

}  // namespace velmora::discovery::python_ast
