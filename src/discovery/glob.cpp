/*
 * Compiles glob patterns into a small nondeterministic automaton and matches text against it. A
 * Parser turns the pattern into a tree of Nodes and appends each bracket class to the Glob's class
 * table; GlobCompiler then builds states back to front into the Glob's state vector, starting from
 * one Accept state, and records a fast shape when the pattern is only literal units around at most
 * one star run. Glob::matches answers the Never, Literal and PrefixSuffix shapes directly and
 * falls back to a Thompson simulation for General. FileName parse faults are returned as errors,
 * while a Gitignore pattern that fails to parse becomes Never; GlobSet ORs its globs.
 */
#include "discovery/glob.h"

#include <optional>

#include <fmt/format.h>

#include "types/utf8.h"

namespace velmora::discovery {

namespace {

// The dialect decides how units are decoded (bytes for Gitignore, UTF-8 scalars for FileName),
// whether braces form alternations, whether faults are reported, and whether `?`, `*` and classes
// may match '/'.
enum class Dialect { FileName, Gitignore };

// Bits of Glob::CharClass::named, one per [:name:] class (ASCII only, as in the C locale).
enum NamedClass : std::uint16_t {
    alnum = 1 << 0,
    alpha = 1 << 1,
    blank = 1 << 2,
    cntrl = 1 << 3,
    digit = 1 << 4,
    graph = 1 << 5,
    lower = 1 << 6,
    print = 1 << 7,
    punct = 1 << 8,
    space = 1 << 9,
    upper = 1 << 10,
    xdigit = 1 << 11,
};

// A linear lookup over the twelve names; any other name yields nullopt, which parse_class reports
// as an unknown class name.
std::optional<std::uint16_t> named_class(std::string_view name) {
    static constexpr std::pair<std::string_view, std::uint16_t> table[] = {
        {"alnum", alnum}, {"alpha", alpha}, {"blank", blank}, {"cntrl", cntrl}, {"digit", digit}, {"graph", graph},
        {"lower", lower}, {"print", print}, {"punct", punct}, {"space", space}, {"upper", upper}, {"xdigit", xdigit},
    };
    for (auto [n, bit] : table) {
        if (n == name) return bit;
    }
    return std::nullopt;
}

// Units above 0x7F belong to no named class, so a negated class such as "[![:alpha:]]" matches
// every non-ASCII unit.
bool in_named_class(std::uint16_t set, std::uint32_t u) {
    if (u > 0x7F) return false;
    bool is_upper = u >= 'A' && u <= 'Z', is_lower = u >= 'a' && u <= 'z', is_digit = u >= '0' && u <= '9';
    bool is_print = u >= 0x20 && u <= 0x7E;
    // git's own ctype: space is exactly " \t\n\r".
    bool is_space = u == ' ' || u == '\t' || u == '\n' || u == '\r';
    bool is_alpha = is_upper || is_lower;
    auto has = [&](std::uint16_t bit) { return (set & bit) != 0; };
    // Each requested bit is tested on its own and the results are ORed: for set = alpha|digit, '_'
    // fails both, while punct accepts it because '_' is printable, not a space and not
    // alphanumeric.
    return (has(alnum) && (is_alpha || is_digit)) || (has(alpha) && is_alpha) ||
        (has(blank) && (u == ' ' || u == '\t')) || (has(cntrl) && (u < 0x20 || u == 0x7F)) ||
        (has(digit) && is_digit) || (has(graph) && is_print && u != ' ') || (has(lower) && is_lower) ||
        (has(print) && is_print) || (has(punct) && is_print && u != ' ' && !is_alpha && !is_digit) ||
        (has(space) && is_space) || (has(upper) && is_upper) ||
        (has(xdigit) && (is_digit || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')));
}

// The parsed pattern: a sequence of nodes, alternations holding sequences of their own.
struct Node;
using Sequence = std::vector<Node>;
// For Unit, arg is the unit value (a byte or a scalar, depending on the dialect); for Class it is
// the index into the class table; alternatives is filled only for Alt.
struct Node {
    enum class Kind {
        Unit,  // one literal unit
        AnyOne,  // `?`
        Class,  // `[...]`, arg indexes the class table
        Star,  // `*`: a run of AnyOne
        AnyRun,  // `**` across directories: a run of any unit, '/' included
        DirPrefix,  // `**/`: nothing, or an AnyRun ending in '/'
        Alt,  // `{a,b}`
    };
    Kind kind;
    std::uint32_t arg = 0;
    std::vector<Sequence> alternatives = {};
};

// Why parsing stopped. FileName patterns report it; Gitignore patterns then match nothing.
struct Fault {
    std::string text;
};

// A recursive descent parser with a single cursor pos_. Classes go straight into the caller's
// vector, which must outlive the parser, and Class nodes refer to them by index.
class Parser {
public:
    Parser(std::string_view pattern, Dialect dialect, std::vector<Glob::CharClass>& classes)
        : p_(pattern), dialect_(dialect), classes_(classes) {}

    std::expected<Sequence, Fault> parse() {
        auto seq = parse_sequence(false);
        if (!seq) return seq;
        // The top-level parse_sequence is called with in_alternation false, so ',' never stops it;
        // only a FileName '}' can end it before the end of the pattern.
        if (pos_ < p_.size()) {  // only a stray '}' stops the top level early
            return std::unexpected(
                Fault{fmt::format("unopened alternation (the '}}' at position {} closes no '{{')", position(pos_))});
        }
        return seq;
    }

private:
    bool file_name() const { return dialect_ == Dialect::FileName; }
    bool at_end() const { return pos_ >= p_.size(); }
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < p_.size() ? p_[pos_ + ahead] : '\0'; }

    // 1-based count of units up to byte offset `at`, for messages.
    std::size_t position(std::size_t at) const {
        // Decodes units from the start up to `at`: for "test_[.py", the '[' at byte 5 is reported
        // as position 6.
        std::size_t count = 0;
        for (std::size_t i = 0; i < at;) {
            utf8::next_unit(p_, i);
            ++count;
        }
        return count + 1;
    }

    std::uint32_t take_unit() {
        // In Gitignore every byte is one unit, matching how run_automaton reads the text when
        // byte_units_ is set; in FileName a UTF-8 scalar is decoded and pos_ moves past it.
        if (!file_name()) return static_cast<unsigned char>(p_[pos_++]);
        return utf8::next_unit(p_, pos_);
    }

    // `**` spans directories only between separators (or the ends of the pattern); for
    // file-name globs the start and end of an alternative count as ends too.
    bool star_run_starts_at_boundary(std::size_t run_start, bool sequence_start) const {
        if (run_start == 0 || p_[run_start - 1] == '/') return true;
        return file_name() && sequence_start;
    }
    bool star_run_ends_at_boundary(bool in_alternation) const {
        char next = peek();
        if (at_end() || next == '/') return true;
        // An escaped slash after the run also counts as a boundary, but DirPrefix is chosen only
        // on an unescaped '/', so "**\/x" compiles to AnyRun followed by a literal '/'.
        if (next == '\\' && peek(1) == '/') return true;
        return file_name() && in_alternation && (next == ',' || next == '}');
    }

    std::expected<Sequence, Fault> parse_sequence(bool in_alternation) {
        Sequence seq;
        std::size_t sequence_begin = pos_;
        while (!at_end()) {
            char c = peek();
            // Inside braces, ',' and '}' end the branch and are left for parse_alternation to
            // consume; in Gitignore they are ordinary units.
            if (file_name() && in_alternation && (c == ',' || c == '}')) break;
            if (file_name() && c == '}') break;  // stray: reported by parse()
            if (c == '*') {
                std::size_t run_start = pos_;
                while (peek() == '*') ++pos_;
                // A run of two or more stars, "***" included, is a double star only with a
                // boundary on both sides; "a**b" becomes a single Star, exactly like '*'.
                bool double_star = pos_ - run_start >= 2 &&
                    star_run_starts_at_boundary(run_start, run_start == sequence_begin) &&
                    star_run_ends_at_boundary(in_alternation);
                if (!double_star) {
                    seq.push_back({Node::Kind::Star});
                } else if (peek() == '/') {
                    ++pos_;
                    seq.push_back({Node::Kind::DirPrefix});
                } else {
                    seq.push_back({Node::Kind::AnyRun});
                }
            } else if (c == '?') {
                ++pos_;
                seq.push_back({Node::Kind::AnyOne});
            } else if (c == '[') {
                auto index = parse_class();
                if (!index) return std::unexpected(std::move(index.error()));
                seq.push_back({Node::Kind::Class, *index});
            } else if (c == '\\') {
                // The escaped unit is literal whatever it is, including '*', '[' and '{'.
                ++pos_;
                if (at_end()) {
                    return std::unexpected(
                        Fault{"dangling escape (the pattern ends with a '\\' that escapes nothing)"});
                }
                seq.push_back({Node::Kind::Unit, take_unit()});
            } else if (c == '{' && file_name()) {
                auto alt = parse_alternation();
                if (!alt) return std::unexpected(std::move(alt.error()));
                seq.push_back(std::move(*alt));
            } else {
                seq.push_back({Node::Kind::Unit, take_unit()});
            }
        }
        return seq;
    }

    std::expected<Node, Fault> parse_alternation() {
        // open keeps the offset of '{' for messages. Each branch is parsed, and then the ',' or
        // '}' that stopped it is consumed; nested braces recurse through parse_sequence, and empty
        // branches such as in "{,x}" are allowed.
        std::size_t open = pos_++;
        Node node{Node::Kind::Alt};
        while (true) {
            auto branch = parse_sequence(true);
            if (!branch) return std::unexpected(std::move(branch.error()));
            node.alternatives.push_back(std::move(*branch));
            // Running out of pattern means the brace was never closed: "{a,b" reports the '{' at
            // position 1.
            if (at_end()) {
                return std::unexpected(Fault{
                    fmt::format("unclosed alternation (the '{{' at position {} has no closing '}}')", position(open))});
            }
            if (p_[pos_++] == '}') return node;
        }
    }

    // Class syntax follows git's wildmatch: '!' or '^' negates, a ']' right after the opening
    // (or the negation) is literal, '-' between two units is a range, '\' escapes, and
    // "[:name:]" names an ASCII class.
    std::expected<std::uint32_t, Fault> parse_class() {
        std::size_t open = pos_++;
        auto unclosed = [&] {
            return std::unexpected(Fault{
                fmt::format("unclosed character class (the '[' at position {} has no closing ']')", position(open))});
        };
        Glob::CharClass cls;
        // In Gitignore, CharClass::matches rejects '/' before checking membership, so even "[!a]"
        // never matches '/'.
        cls.excludes_slash = !file_name();
        if (peek() == '!' || peek() == '^') {
            cls.negated = true;
            ++pos_;
        }
        // The last member unit, which may start a range; none after a range or a [:name:].
        std::uint32_t previous = 0;
        bool has_previous = false;
        bool first = true;
        while (true) {
            if (at_end()) return unclosed();
            char c = peek();
            // A ']' directly after the opening (or after the negation) is a member, so "[]a]"
            // holds ']' and 'a', while "[]" alone is unclosed.
            if (c == ']' && !first) {
                ++pos_;
                break;
            }
            first = false;
            if (c == '\\') {
                ++pos_;
                if (at_end()) return unclosed();
                std::uint32_t u = take_unit();
                cls.ranges.emplace_back(u, u);
                previous = u;
                has_previous = true;
            } else if (c == '-' && has_previous && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
                std::size_t range_at = pos_;
                ++pos_;
                if (peek() == '\\') {
                    ++pos_;
                    if (at_end()) return unclosed();
                }
                std::uint32_t high = take_unit();
                // A reversed range such as "[z-a]" is an error in FileName; in Gitignore it adds
                // nothing and parsing continues. Either way, clearing has_previous makes "[a-c-e]"
                // hold a..c, '-' and 'e'.
                if (high >= previous) {
                    cls.ranges.emplace_back(previous, high);
                } else if (file_name()) {
                    std::string text;
                    utf8::append_unit(text, previous);
                    text += '-';
                    utf8::append_unit(text, high);
                    return std::unexpected(Fault{fmt::format(
                        "invalid range '{}' in character class at position {} (its start comes after its end)", text,
                        position(range_at))});
                }
                has_previous = false;
            } else if (c == '[' && peek(1) == ':') {
                // close is the first ']' after "[:"; the member is a named class only when that
                // ']' follows a ':'. "[[:digit:]x]" holds digits and 'x', while "[[:a]" holds '[',
                // ':' and 'a'.
                std::size_t name_begin = pos_ + 2;
                std::size_t close = p_.find(']', name_begin);
                if (close == std::string_view::npos) return unclosed();
                if (close < name_begin + 1 || p_[close - 1] != ':') {
                    // No ":]": the '[' is an ordinary member.
                    ++pos_;
                    cls.ranges.emplace_back('[', '[');
                    previous = '[';
                    has_previous = true;
                    continue;
                }
                std::string_view name = p_.substr(name_begin, close - 1 - name_begin);
                auto bit = named_class(name);
                if (!bit) {
                    return std::unexpected(Fault{fmt::format("unknown character class name '[:{}:]'", name)});
                }
                cls.named |= *bit;
                pos_ = close + 1;
                has_previous = false;
            } else {
                std::uint32_t u = take_unit();
                cls.ranges.emplace_back(u, u);
                previous = u;
                has_previous = true;
            }
        }
        classes_.push_back(std::move(cls));
        // The index is stored as the Class node's arg and later as the Class state's arg.
        return static_cast<std::uint32_t>(classes_.size() - 1);
    }

    std::string_view p_;
    Dialect dialect_;
    std::vector<Glob::CharClass>& classes_;
    std::size_t pos_ = 0;
};

}  // namespace

// Turns a parsed pattern into the automaton and picks a fast shape when one applies.
class GlobCompiler {
public:
    // The Glob owns a copy of the pattern. A FileName fault becomes a GlobError; a Gitignore fault
    // leaves a Glob with no states, its classes cleared and shape Never, so it matches nothing.
    static std::expected<Glob, GlobError> compile(std::string_view pattern, Dialect dialect) {
        Glob glob;
        glob.pattern_ = std::string(pattern);
        glob.byte_units_ = dialect == Dialect::Gitignore;
        Parser parser(pattern, dialect, glob.classes_);
        auto seq = parser.parse();
        if (!seq) {
            if (dialect == Dialect::FileName) {
                return std::unexpected(GlobError{std::string(pattern), std::move(seq.error().text)});
            }
            glob.shape_ = Glob::Shape::Never;
            glob.classes_.clear();
            return glob;
        }
        GlobCompiler compiler(glob);
        // Accept is state 0 and compile_sequence returns the entry state. For "a*" this gives 0
        // Accept, 1 Split (out 2, out1 0), 2 the single-unit wildcard (out 1) and 3 Unit 'a' (out
        // 1), so start_ is 3.
        std::uint32_t accept = compiler.add({Glob::StateKind::Accept});
        glob.start_ = compiler.compile_sequence(*seq, 0, accept);
        choose_shape(glob, *seq);
        return glob;
    }

private:
    explicit GlobCompiler(Glob& glob) : glob_(glob) {}

    std::uint32_t add(Glob::State state) {
        glob_.states_.push_back(state);
        return static_cast<std::uint32_t>(glob_.states_.size() - 1);
    }

    // Builds back to front: each piece is given the state that follows it.
    std::uint32_t compile_sequence(const Sequence& seq, std::size_t from, std::uint32_t next) {
        // Working back to front means each node already knows the id of its successor when its own
        // states are added.
        for (std::size_t i = seq.size(); i > from; --i) next = compile_node(seq[i - 1], next);
        return next;
    }

    std::uint32_t any_one_kind() const {
        // Gitignore `?` and `*` must not cross '/'; FileName ones match any unit.
        return static_cast<std::uint32_t>(glob_.byte_units_ ? Glob::StateKind::AnyButSlash : Glob::StateKind::Any);
    }

    std::uint32_t loop(Glob::StateKind over, std::uint32_t next) {
        std::uint32_t split = add({Glob::StateKind::Split, 0, 0, next});
        std::uint32_t step = add({over, 0, split});
        // The Split's out is set through its index once the step's id exists: zero or more steps
        // and then next. A reference taken before the second add could be invalidated by
        // push_back.
        glob_.states_[split].out = step;
        return split;
    }

    std::uint32_t compile_node(const Node& node, std::uint32_t next) {
        using K = Glob::StateKind;
        K any_one = static_cast<K>(any_one_kind());
        switch (node.kind) {
            case Node::Kind::Unit: return add({K::Unit, node.arg, next});
            case Node::Kind::AnyOne: return add({any_one, 0, next});
            case Node::Kind::Class: return add({K::Class, node.arg, next});
            case Node::Kind::Star: return loop(any_one, next);
            case Node::Kind::AnyRun: return loop(K::Any, next);
            case Node::Kind::DirPrefix: {
                std::uint32_t slash = add({K::Unit, '/', next});
                std::uint32_t run = loop(K::Any, slash);
                return add({K::Split, 0, run, next});
            }
            // The alternatives chain through Splits whose out is one branch and whose out1 is the
            // rest, and every branch continues to the same next. "{a,b,c}" becomes Split(a,
            // Split(b, c)).
            case Node::Kind::Alt: {
                std::uint32_t entry = compile_sequence(node.alternatives.back(), 0, next);
                for (std::size_t i = node.alternatives.size() - 1; i > 0; --i) {
                    std::uint32_t branch = compile_sequence(node.alternatives[i - 1], 0, next);
                    entry = add({K::Split, 0, branch, entry});
                }
                return entry;
            }
        }
        return next;
    }

    // Literal text, or literal text around one run of `*` (or `**`).
    static void choose_shape(Glob& glob, const Sequence& seq) {
        // General stays when any node other than a Unit or a first Star or AnyRun appears: `?`, a
        // class, DirPrefix, an alternation or a second run.
        glob.shape_ = Glob::Shape::General;
        std::string before, after;
        int runs = 0;
        bool run_holds_slash = true;
        for (const Node& node : seq) {
            if (node.kind == Node::Kind::Unit) {
                // In Gitignore the units are appended as raw bytes, so prefix_ and suffix_ compare
                // byte for byte with the text; FileName scalars are encoded back to UTF-8.
                if (glob.byte_units_) {
                    (runs ? after : before) += static_cast<char>(node.arg);
                } else {
                    utf8::append_unit(runs ? after : before, node.arg);
                }
            } else if ((node.kind == Node::Kind::Star || node.kind == Node::Kind::AnyRun) && runs == 0) {
                ++runs;
                // A FileName `*` may hold '/', so "test_*.py" matches "test_a/b.py"; a Gitignore
                // `*` may not, so "*.log" rejects "a/b.log", while AnyRun allows it in both
                // dialects.
                run_holds_slash = node.kind == Node::Kind::AnyRun || !glob.byte_units_;
            } else {
                return;
            }
        }
        glob.prefix_ = std::move(before);
        glob.suffix_ = std::move(after);
        glob.run_holds_slash_ = run_holds_slash;
        glob.shape_ = runs == 0 ? Glob::Shape::Literal : Glob::Shape::PrefixSuffix;
    }

    Glob& glob_;
};

// The pattern is quoted and followed by the fault, as in the example on the header's declaration.
std::string GlobError::text() const { return fmt::format("\"{}\": {}", pattern, fault); }

std::expected<Glob, GlobError> Glob::compile(std::string_view pattern) {
    return GlobCompiler::compile(pattern, Dialect::FileName);
}

// The Gitignore path of GlobCompiler::compile never returns an error, so the dereference always
// holds a value.
Glob Glob::compile_gitignore(std::string_view pattern) { return *GlobCompiler::compile(pattern, Dialect::Gitignore); }

bool Glob::CharClass::matches(std::uint32_t unit) const {
    if (excludes_slash && unit == '/') return false;
    bool member = in_named_class(named, unit);
    for (std::size_t i = 0; !member && i < ranges.size(); ++i) {
        member = unit >= ranges[i].first && unit <= ranges[i].second;
    }
    // member != negated flips the result for negated classes: "[!a]" on 'b' gives member false and
    // negated true, so it matches.
    return member != negated;
}

bool Glob::matches(std::string_view text) const {
    switch (shape_) {
        case Shape::Never: return false;
        case Shape::Literal: return text == prefix_;
        case Shape::PrefixSuffix: {
            // The length check keeps prefix and suffix from overlapping: "ab*ba" needs at least
            // four bytes, so "aba" is rejected even though it starts with "ab" and ends with "ba".
            if (text.size() < prefix_.size() + suffix_.size()) return false;
            if (!text.starts_with(prefix_) || !text.ends_with(suffix_)) return false;
            if (run_holds_slash_) return true;
            std::string_view run = text.substr(prefix_.size(), text.size() - prefix_.size() - suffix_.size());
            return run.find('/') == std::string_view::npos;
        }
        case Shape::General: return run_automaton(text);
    }
    return false;
}

// Thompson simulation: the set of live states advances one unit at a time.
bool Glob::run_automaton(std::string_view text) const {
    // The buffers are reused across calls on the same thread. seen holds a generation stamp per
    // state, so a state counts as marked only when its stamp equals the current generation.
    struct Scratch {
        std::vector<std::uint32_t> current, next, stack, seen;
        std::uint32_t generation = 0;
    };
    thread_local Scratch s;
    // seen only grows, to the largest automaton run on this thread; entries left over from older
    // generations never equal the current stamp.
    if (s.seen.size() < states_.size()) s.seen.assign(states_.size(), 0);
    auto next_generation = [&] {
        // Stamps replace clearing seen on every step. Wrapping to 0 would confuse old marks with
        // new ones, so every mark is reset and counting restarts at 1.
        if (++s.generation == 0) {  // wrapped: forget every old mark
            std::fill(s.seen.begin(), s.seen.end(), 0);
            s.generation = 1;
        }
    };
    // Adds `from` and every state reachable from it without consuming a unit.
    auto add_closure = [&](std::vector<std::uint32_t>& set, std::uint32_t from) {
        s.stack.push_back(from);
        while (!s.stack.empty()) {
            std::uint32_t id = s.stack.back();
            s.stack.pop_back();
            // The per-step marks let each state enter a set at most once and stop Split cycles.
            // Split states themselves never enter a set; only states that consume a unit, and
            // Accept, do.
            if (s.seen[id] == s.generation) continue;
            s.seen[id] = s.generation;
            const State& st = states_[id];
            if (st.kind == StateKind::Split) {
                s.stack.push_back(st.out1);
                // out1 is pushed first so that out is explored first; the order changes only the
                // order of the set, not the result.
                s.stack.push_back(st.out);
            } else {
                set.push_back(id);
            }
        }
    };

    s.current.clear();
    next_generation();
    add_closure(s.current, start_);
    for (std::size_t i = 0; i < text.size();) {
        // Units are read in the same way the pattern was parsed, bytes for Gitignore and UTF-8
        // scalars for FileName.
        std::uint32_t unit = byte_units_ ? static_cast<unsigned char>(text[i++]) : utf8::next_unit(text, i);
        s.next.clear();
        // A fresh generation for the next set lets a state that was live in current join next
        // again.
        next_generation();
        for (std::uint32_t id : s.current) {
            const State& st = states_[id];
            bool step = false;
            switch (st.kind) {
                case StateKind::Unit: step = unit == st.arg; break;
                case StateKind::Any: step = true; break;
                case StateKind::AnyButSlash: step = unit != '/'; break;
                case StateKind::Class: step = classes_[st.arg].matches(unit); break;
                case StateKind::Split:
                case StateKind::Accept: break;
            }
            if (step) add_closure(s.next, st.out);
        }
        std::swap(s.current, s.next);
        // With no live state left, no later unit can lead to Accept, so the rest of the text is
        // skipped.
        if (s.current.empty()) return false;
    }
    // The text matches only if Accept is live after the last unit; Accept consumes nothing, so it
    // drops out while text remains.
    for (std::uint32_t id : s.current) {
        if (states_[id].kind == StateKind::Accept) return true;
    }
    return false;
}

// Globs are tried in order and the first match wins; an empty set matches nothing.
bool GlobSet::matches(std::string_view name) const {
    for (const Glob& glob : globs_) {
        if (glob.matches(name)) return true;
    }
    return false;
}

// Returns the first failing pattern's error and discards the globs compiled before it; an empty
// span gives an empty set.
std::expected<GlobSet, GlobError> build_glob_set(std::span<const std::string> patterns) {
    GlobSet set;
    for (const std::string& pattern : patterns) {
        auto glob = Glob::compile(pattern);
        if (!glob) return std::unexpected(std::move(glob.error()));
        set.globs_.push_back(std::move(*glob));
    }
    return set;
}

}  // namespace velmora::discovery
