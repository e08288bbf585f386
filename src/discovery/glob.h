// Glob patterns compiled to small automata.
//
// Two dialects share one compiler:
//   - FileName (python_files and other file-name globs): units are Unicode scalars, `*`, `?` and
//     classes match any unit, `{a,b}` alternatives nest, and a malformed pattern is an error.
//   - Gitignore (lines of .gitignore and .ignore files): matched exactly the way git's wildmatch
//     matches with its path flag: units are bytes, `*`, `?` and classes never match '/', braces
//     are literal, and a malformed pattern (unclosed class, unknown [:name:], trailing '\')
//     silently matches nothing.
// In both, `**` preceded by the start or '/' and followed by '/' or the end matches across
// directories: a leading or middle `**/` also matches no directory at all ("**/a" matches "a",
// "a/**/b" matches "a/b"), a trailing `/**` everything below. Elsewhere `**` is `*`.
//
// Matching simulates the automaton over all positions at once, so time is linear in the text
// times the pattern size: no backtracking blow-up on patterns such as "*a*a*a*b".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::discovery {

struct GlobError {
    std::string pattern;
    std::string fault;  // what is wrong and where, e.g. "unclosed character class (...)"

    // "\"test_[.py\": unclosed character class (the '[' at position 6 has no closing ']')"
    std::string text() const;
};

class Glob {
public:
    static std::expected<Glob, GlobError> compile(std::string_view pattern);  // FileName dialect
    static Glob compile_gitignore(std::string_view pattern);

    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

    // Automaton pieces; public only so the compiler in glob.cpp can build them.
    struct CharClass {
        bool negated = false;
        bool excludes_slash = false;
        std::uint16_t named = 0;  // bit set of [:name:] classes
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
        bool matches(std::uint32_t unit) const;
    };
    enum class StateKind : std::uint8_t { Unit, Any, AnyButSlash, Class, Split, Accept };
    struct State {
        StateKind kind;
        std::uint32_t arg = 0;  // the unit, or the class index
        std::uint32_t out = 0;
        std::uint32_t out1 = 0;  // Split only
    };
    // Common shapes answered without the automaton.
    enum class Shape : std::uint8_t { Never, Literal, PrefixSuffix, General };

private:
    friend class GlobCompiler;
    bool run_automaton(std::string_view text) const;

    std::string pattern_;
    bool byte_units_ = false;
    Shape shape_ = Shape::Never;
    std::string prefix_, suffix_;  // Literal: prefix_ is the whole text; PrefixSuffix: around one run
    bool run_holds_slash_ = true;  // PrefixSuffix: may the run between prefix and suffix hold '/'
    std::vector<State> states_;
    std::vector<CharClass> classes_;
    std::uint32_t start_ = 0;
};

// Any-of set of FileName globs, as python_files uses it.
class GlobSet {
public:
    bool matches(std::string_view name) const;
    std::size_t size() const { return globs_.size(); }

private:
    friend std::expected<GlobSet, GlobError> build_glob_set(std::span<const std::string> patterns);
    std::vector<Glob> globs_;
};

// Compiles every pattern; fails with the first one that does not compile.
std::expected<GlobSet, GlobError> build_glob_set(std::span<const std::string> patterns);

}  // namespace velmora::discovery
