// The quick reader of the cache file: it reads the file exactly as this program writes it and
// gives nothing for any other text, which the full reader then reads.
//
// What it accepts is a strict subset of what the full reader accepts, with the same meaning: the
// layout, key order and indentation of `TestCache::serialize`, strings of ASCII without escapes or
// control characters, numbers in JSON's own form that convert within range, every field present.
// Since it accepts only that layout, the text of a module entry it read is, byte for byte, what
// writing the entry again would give; the cache keeps it to write the entry back unchanged.
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "cache/json_bytes.h"
#include "cache/test_cache.h"

namespace velmora::cache {

namespace {

// The text that starts a record's field `name` at `Level`: a line break, the indentation, and
// `"name": `. Built at compile time, so that matching it is one comparison of a known size.
template <int Level, std::size_t NameSize>
consteval auto field_text(const char (&name)[NameSize]) {
    constexpr std::size_t indent = 2 * Level;
    std::array<char, 1 + indent + 1 + (NameSize - 1) + 3> text{};
    std::size_t at = 0;
    text[at++] = '\n';
    for (std::size_t i = 0; i < indent; ++i) text[at++] = ' ';
    text[at++] = '"';
    for (std::size_t i = 0; i + 1 < NameSize; ++i) text[at++] = name[i];
    for (char c : {'"', ':', ' '}) text[at++] = c;
    return text;
}

template <int Level>
consteval auto newline_text() {
    std::array<char, 1 + 2 * Level> text{};
    text[0] = '\n';
    for (std::size_t i = 1; i < text.size(); ++i) text[i] = ' ';
    return text;
}

class CanonicalText {
public:
    explicit CanonicalText(std::string_view text) : text_(text) {}

    bool at_end() const { return at_ == text_.size(); }
    std::size_t offset() const { return at_; }

    // The exact bytes given.
    template <std::size_t N>
    bool literal(const std::array<char, N>& expected) {
        return matches<N>(expected.data());
    }
    template <std::size_t N>
    bool literal(const char (&expected)[N]) {
        return matches<N - 1>(expected);
    }
    template <int Level>
    bool newline() {
        static constexpr auto kText = newline_text<Level>();
        return literal(kText);
    }

    // A string of ASCII without escapes or controls, as a view into the text.
    bool string(std::string_view& out) {
        if (at_ == text_.size() || text_[at_] != '"') return false;
        std::size_t start = at_ + 1;
        std::size_t end = first_needing_care(text_, start);
        if (end == text_.size() || text_[end] != '"') return false;
        out = text_.substr(start, end - start);
        at_ = end + 1;
        return true;
    }
    bool string(std::string& out) {
        std::string_view view;
        if (!string(view)) return false;
        out.assign(view);
        return true;
    }
    bool null_or_string(std::optional<std::string>& out) { return literal("null") || string(out.emplace()); }

    // A JSON integer (no sign, no leading zero) that fits `T`.
    template <class T>
    bool unsigned_number(T& out) {
        std::size_t start = at_;
        std::uint64_t value = 0;
        while (at_ < text_.size() && is_digit(text_[at_]) && at_ - start < 19) {
            value = 10 * value + static_cast<std::uint64_t>(text_[at_++] - '0');
        }
        if (at_ < text_.size() && is_digit(text_[at_])) {  // a twentieth digit, or more
            while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
            auto [end, error] = std::from_chars(text_.data() + start, text_.data() + at_, value);
            if (error != std::errc()) return false;
        }
        std::size_t digits = at_ - start;
        if (digits == 0 || (digits > 1 && text_[start] == '0') || value > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(value);
        return true;
    }

    // A non-negative JSON number with a fraction or an exponent, as durations are written, whose
    // value is a finite double.
    bool duration(double& out) {
        std::size_t start = at_;
        std::size_t whole = digits();
        if (whole == 0 || (whole > 1 && text_[start] == '0')) return false;
        bool fraction_or_exponent = false;
        if (next_is('.')) {
            ++at_;
            if (digits() == 0) return false;
            fraction_or_exponent = true;
        }
        if (next_is('e') || next_is('E')) {
            ++at_;
            if (next_is('+') || next_is('-')) ++at_;
            if (digits() == 0) return false;
            fraction_or_exponent = true;
        }
        if (!fraction_or_exponent) return false;
        auto [end, error] = std::from_chars(text_.data() + start, text_.data() + at_, out);
        return error == std::errc() && end == text_.data() + at_;
    }

    bool boolean(bool& out) {
        out = literal("true");
        return out || literal("false");
    }

    // An array as the writer writes it at `Level`: `[]`, or one element per line.
    template <int Level, class ReadOne>
    bool array(ReadOne read_one) {
        if (literal("[]")) return true;
        if (!literal("[")) return false;
        do {
            if (!newline<Level + 1>() || !read_one()) return false;
        } while (literal(","));
        return newline<Level>() && literal("]");
    }
    template <int Level>
    bool strings(std::vector<std::string>& out) {
        return array<Level>([&] { return string(out.emplace_back()); });
    }

    // A map as the writer writes it at `Level`: `{}`, or one `"key": value` per line.
    template <int Level, class ReadOne>
    bool map(ReadOne read_one) {
        if (literal("{}")) return true;
        if (!literal("{")) return false;
        do {
            std::string_view key;
            if (!newline<Level + 1>() || !string(key) || !literal(": ") || !read_one(key)) return false;
        } while (literal(","));
        return newline<Level>() && literal("}");
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool next_is(char c) const { return at_ < text_.size() && text_[at_] == c; }
    // Of a size known at compile time, so that the comparison is a few instructions.
    template <std::size_t Size>
    bool matches(const char* expected) {
        if (text_.size() - at_ < Size || std::memcmp(text_.data() + at_, expected, Size) != 0) return false;
        at_ += Size;
        return true;
    }
    std::size_t digits() {
        std::size_t first = at_;
        while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
        return at_ - first;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// The levels records are written at.
constexpr int kEntryLevel = 2;
constexpr int kModuleLevel = 2;
constexpr int kItemLevel = 4;

bool read_entry(CanonicalText& in, CacheEntry& entry) {
    constexpr int L = kEntryLevel + 1;
    static constexpr auto kDuration = field_text<L>("duration_ms");
    static constexpr auto kAge = field_text<L>("age");
    static constexpr auto kLastOutcome = field_text<L>("last_outcome");
    static constexpr auto kFlakyCount = field_text<L>("flaky_count");
    if (!in.literal("{") || !in.literal(kDuration) || !in.duration(entry.duration_ms) || !in.literal(",") ||
        !in.literal(kAge) || !in.unsigned_number(entry.age) || !in.literal(",") || !in.literal(kLastOutcome)) {
        return false;
    }
    if (!in.literal("null")) {
        std::string_view name;
        if (!in.string(name)) return false;
        entry.last_outcome = parse_outcome_kind(name);
    }
    return in.literal(",") && in.literal(kFlakyCount) && in.unsigned_number(entry.flaky_count) &&
        in.newline<kEntryLevel>() && in.literal("}");
}

bool read_item(CanonicalText& in, CachedItemData& item) {
    constexpr int L = kItemLevel + 1;
    static constexpr auto kFnName = field_text<L>("fn_name");
    static constexpr auto kLineno = field_text<L>("lineno");
    static constexpr auto kMarkers = field_text<L>("markers");
    static constexpr auto kParamId = field_text<L>("param_id");
    static constexpr auto kParamValues = field_text<L>("param_values");
    static constexpr auto kIsAsync = field_text<L>("is_async");
    static constexpr auto kFixtureNames = field_text<L>("fixture_names");
    static constexpr auto kFixrefNames = field_text<L>("fixref_names");
    // A pair of strings, as an array of two.
    auto pair = [&] {
        auto& [name, text] = item.param_values.emplace_back();
        return in.literal("[") && in.newline<L + 2>() && in.string(name) && in.literal(",") && in.newline<L + 2>() &&
            in.string(text) && in.newline<L + 1>() && in.literal("]");
    };
    return in.literal("{") && in.literal(kFnName) && in.string(item.fn_name) && in.literal(",") &&
        in.literal(kLineno) && in.unsigned_number(item.lineno) && in.literal(",") && in.literal(kMarkers) &&
        in.strings<L>(item.markers) && in.literal(",") && in.literal(kParamId) && in.null_or_string(item.param_id) &&
        in.literal(",") && in.literal(kParamValues) && in.array<L>(pair) && in.literal(",") && in.literal(kIsAsync) &&
        in.boolean(item.is_async) && in.literal(",") && in.literal(kFixtureNames) &&
        in.strings<L>(item.fixture_names) && in.literal(",") && in.literal(kFixrefNames) &&
        in.strings<L>(item.fixref_names) && in.newline<kItemLevel>() && in.literal("}");
}

bool read_module(CanonicalText& in, ModuleCacheEntry& entry) {
    constexpr int L = kModuleLevel + 1;
    static_assert(L + 1 == kItemLevel);
    static constexpr auto kMtimeSecs = field_text<L>("mtime_secs");
    static constexpr auto kMtimeNs = field_text<L>("mtime_ns");
    static constexpr auto kSize = field_text<L>("size");
    static constexpr auto kFixtureNames = field_text<L>("fixture_names");
    static constexpr auto kItems = field_text<L>("items");
    std::size_t start = in.offset();
    FileStamp stamp;
    bool ok = in.literal("{") && in.literal(kMtimeSecs) && in.unsigned_number(entry.mtime_secs) && in.literal(",") &&
        in.literal(kMtimeNs) && in.unsigned_number(stamp.mtime_ns) && in.literal(",") && in.literal(kSize) &&
        in.unsigned_number(stamp.size) && in.literal(",") && in.literal(kFixtureNames) &&
        in.strings<L>(entry.fixture_names) && in.literal(",") && in.literal(kItems) &&
        in.array<L>([&] { return read_item(in, entry.items.emplace_back()); }) && in.newline<kModuleLevel>() &&
        in.literal("}");
    if (!ok) return false;
    entry.stamp = stamp;
    entry.as_read = TextSpan{start, in.offset() - start};
    return true;
}

}  // namespace

std::optional<TestCache> TestCache::read_quickly(std::shared_ptr<const std::string> text) {
    static constexpr auto kVersion = field_text<1>("version");
    static constexpr auto kTimings = field_text<1>("timings");
    static constexpr auto kModules = field_text<1>("modules");
    CanonicalText in(*text);
    TestCache cache;
    // A timing entry takes well over a hundred bytes: room for them all, without growing.
    cache.timings.reserve(text->size() / 128);
    bool ok = in.literal("{") && in.literal(kVersion) && in.literal("1,") && in.literal(kTimings) &&
        in.map<1>([&](std::string_view id) {
            auto [it, inserted] = cache.timings.try_emplace(std::string(id));
            return inserted && read_entry(in, it->second);
        }) &&
        in.literal(",") && in.literal(kModules) && in.map<1>([&](std::string_view path) {
            auto [it, inserted] = cache.modules.try_emplace(std::string(path));
            return inserted && read_module(in, it->second);
        }) &&
        in.newline<0>() && in.literal("}") && in.at_end();
    if (!ok) return std::nullopt;
    cache.text_read = std::make_shared<const ReadText>(std::move(text));
    return cache;
}

}  // namespace velmora::cache
