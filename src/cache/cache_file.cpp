// Reading and writing the cache file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_map>

#include <fmt/compile.h>
#include <fmt/format.h>
#include <simdjson.h>

#include "cache/json_bytes.h"
#include "cache/test_cache.h"
#include "support/file_text.h"
#include "types/utf8.h"

namespace velmora::cache {

namespace {

namespace dom = simdjson::dom;

// ---------------------------------------------------------------------------------------------
// Writing: the text is built directly, pretty-printed with two spaces per level.

// The text being written. Every write first makes room for its longest possible form, then copies
// without further checks: a cache file is millions of bytes written in small pieces.
//
// The text goes to a string, or through one to a file: then the string holds at most about
// `kFileChunkBytes` at a time, so that saving a large cache needs no copy of the whole file.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out, int fd = -1) : out_(out), fd_(fd) {
        grow(fd_ < 0 ? out_.capacity() : kFileChunkBytes);
    }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // Ends the text: the string keeps just what was written, or the file receives the rest.
    // False when writing to the file failed.
    bool finish() {
        std::size_t used = static_cast<std::size_t>(at_ - out_.data());
        if (fd_ >= 0) {
            flush(used);
            out_.clear();
        } else {
            out_.resize(used);
        }
        at_ = end_ = out_.data();
        return !failed_;
    }

    void newline(int level) {
        level = std::min(level, kDeepestLevel);
        copy(kIndent.substr(0, 1 + 2 * static_cast<std::size_t>(level)));
    }
    // A key of the map being written: any text, escaped as needed.
    void key(std::string_view name, int level) {
        newline(level);
        string(name);
        copy(": ");
    }
    // A field of a record: one of the format's own names, which never need escaping.
    void field(std::string_view name, int level) {
        newline(level);
        room(name.size() + 4);
        *at_++ = '"';
        put(name);
        put("\": ");
    }
    void raw(std::string_view text) { copy(text); }
    // The bytes of `span` of the text read; a failure to read them fails the write.
    void raw(const ReadText& source, TextSpan span) {
        room(span.size);
        if (!source.copy(span, at_)) failed_ = true;
        at_ += span.size;
    }
    void number(std::uint64_t value) {
        fmt::format_int text(value);
        copy({text.data(), text.size()});
    }
    // The shortest text that reads back as the same double, always with a fraction or an
    // exponent; a value JSON cannot carry is written as 0.
    void number(double value) {
        if (!std::isfinite(value)) value = 0.0;
        room(32 + 2);  // the longest shortest form is 24 characters
        char* start = at_;
        at_ = fmt::format_to(at_, FMT_COMPILE("{}"), value);
        if (std::none_of(start, at_, [](char c) { return c == '.' || c == 'e'; })) put(".0");
    }
    void boolean(bool value) { copy(value ? std::string_view("true") : std::string_view("false")); }

    // A JSON string; bytes that are not UTF-8 become U+FFFD rather than failing the write.
    void string(std::string_view text) {
        room(6 * text.size() + 2);  // the longest escape, \u001f, is six bytes for one
        *at_++ = '"';
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t plain = first_needing_care(text, i);
            put(text.substr(i, plain - i));
            i = plain;
            if (i == text.size()) break;
            auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80) {
                std::size_t length = utf8::sequence_length(text, i);
                if (length == 0) {
                    put("\xEF\xBF\xBD");
                    ++i;
                } else {
                    put(text.substr(i, length));
                    i += length;
                }
                continue;
            }
            switch (c) {
                case '"': put("\\\""); break;
                case '\\': put("\\\\"); break;
                case '\b': put("\\b"); break;
                case '\f': put("\\f"); break;
                case '\n': put("\\n"); break;
                case '\r': put("\\r"); break;
                case '\t': put("\\t"); break;
                default: at_ = fmt::format_to(at_, "\\u{:04x}", c); break;
            }
            ++i;
        }
        *at_++ = '"';
    }

    // A JSON array, one element per line one level in; `write_one(element)` writes each.
    template <class Range, class WriteOne>
    void array(const Range& values, int level, WriteOne write_one) {
        if (std::empty(values)) {
            copy("[]");
            return;
        }
        copy("[");
        bool first = true;
        for (const auto& value : values) {
            if (!first) copy(",");
            first = false;
            newline(level + 1);
            write_one(value);
        }
        newline(level);
        copy("]");
    }

    template <class Range>
    void strings(const Range& values, int level) {
        array(values, level, [this](std::string_view text) { string(text); });
    }

private:
    // Makes room for `bytes` more bytes at the cursor.
    void room(std::size_t bytes) {
        if (static_cast<std::size_t>(end_ - at_) < bytes) grow(bytes);
    }
    void grow(std::size_t bytes) {
        std::size_t used = at_ == nullptr ? 0 : static_cast<std::size_t>(at_ - out_.data());
        if (fd_ >= 0 && used > 0) {  // the file takes what is written, and the string is reused
            flush(used);
            used = 0;
        }
        if (used + bytes > out_.size()) {
            std::size_t size = std::max({std::size_t{4096}, 2 * out_.size(), used + bytes});
            // The bytes past `used` are written before they are read: no need to clear them.
            out_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
        }
        at_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }
    // Writes the first `used` bytes of the string to the file.
    void flush(std::size_t used) {
        std::size_t written = 0;
        while (!failed_ && written < used) {
            ssize_t n = ::write(fd_, out_.data() + written, used - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) failed_ = true;
            if (n > 0) written += static_cast<std::size_t>(n);
        }
    }
    // Copies `text` into room already made.
    void put(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    void copy(std::string_view text) {
        room(text.size());
        put(text);
    }

    static constexpr std::size_t kFileChunkBytes = 256 * 1024;

    std::string& out_;
    int fd_;
    bool failed_ = false;
    char* at_ = nullptr;
    char* end_ = nullptr;
};

// The entries of a map in the order of their keys.
//
// Node ids repeat their module's path, so comparing whole keys spends most of a sort on equal
// prefixes. Keys are ordered instead by their part up to the first "::" (the groups are sorted
// once), then by the rest within each group: the same order, since such a part never extends
// another (it would hold an earlier "::").
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
    struct Keyed {
        std::uint32_t group;
        std::string_view rest;
        const typename Map::value_type* entry;
    };
    std::unordered_map<std::string_view, std::uint32_t> group_of;
    std::vector<std::string_view> groups;
    std::vector<Keyed> keyed;
    keyed.reserve(map.size());
    for (const auto& entry : map) {
        std::string_view key = entry.first;
        std::size_t split = key.find("::");
        split = split == std::string_view::npos ? key.size() : split + 2;
        auto [it, added] = group_of.try_emplace(key.substr(0, split), static_cast<std::uint32_t>(groups.size()));
        if (added) groups.push_back(it->first);
        keyed.push_back({it->second, key.substr(split), &entry});
    }
    std::vector<std::uint32_t> order(groups.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return groups[a] < groups[b]; });
    // Where each group's run starts once the groups are in order; then every entry is placed in
    // its group's run, and each (short) run is sorted by the rest of its keys.
    std::vector<std::size_t> start(groups.size() + 1, 0);
    for (const Keyed& k : keyed) ++start[k.group + 1];
    std::vector<std::size_t> run_start(groups.size());
    std::size_t at = 0;
    for (std::uint32_t group : order) {
        run_start[group] = at;
        at += start[group + 1];
    }
    std::vector<std::size_t> next = run_start;
    std::vector<Keyed> placed(keyed.size());
    for (const Keyed& k : keyed) placed[next[k.group]++] = k;
    for (std::uint32_t group : order) {
        auto first = placed.begin() + static_cast<std::ptrdiff_t>(run_start[group]);
        auto last = placed.begin() + static_cast<std::ptrdiff_t>(next[group]);
        std::sort(first, last, [](const Keyed& a, const Keyed& b) { return a.rest < b.rest; });
    }
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(placed.size());
    for (const auto& k : placed) entries.push_back(k.entry);
    return entries;
}

void write_entry(JsonWriter& w, const CacheEntry& entry, int level) {
    w.raw("{");
    w.field("duration_ms", level + 1);
    w.number(entry.duration_ms);
    w.raw(",");
    w.field("age", level + 1);
    w.number(std::uint64_t{entry.age});
    w.raw(",");
    w.field("last_outcome", level + 1);
    if (entry.last_outcome) {
        w.string(outcome_kind_name(*entry.last_outcome));
    } else {
        w.raw("null");
    }
    w.raw(",");
    w.field("flaky_count", level + 1);
    w.number(std::uint64_t{entry.flaky_count});
    w.newline(level);
    w.raw("}");
}

void write_item(JsonWriter& w, const CachedItemData& item, int level) {
    w.raw("{");
    w.field("fn_name", level + 1);
    w.string(item.fn_name);
    w.raw(",");
    w.field("lineno", level + 1);
    w.number(item.lineno);
    w.raw(",");
    w.field("markers", level + 1);
    w.strings(item.markers, level + 1);
    w.raw(",");
    w.field("param_id", level + 1);
    if (item.param_id) {
        w.string(*item.param_id);
    } else {
        w.raw("null");
    }
    w.raw(",");
    w.field("param_values", level + 1);
    w.array(item.param_values, level + 1, [&](const auto& pair) {
        w.strings(std::array<std::string_view, 2>{pair.first, pair.second}, level + 2);
    });
    w.raw(",");
    w.field("is_async", level + 1);
    w.boolean(item.is_async);
    w.raw(",");
    w.field("fixture_names", level + 1);
    w.strings(item.fixture_names, level + 1);
    w.raw(",");
    w.field("fixref_names", level + 1);
    w.strings(item.fixref_names, level + 1);
    w.newline(level);
    w.raw("}");
}

void write_module(JsonWriter& w, const ReadText* read, const ModuleCacheEntry& module, int level) {
    if (read && !module.as_read.empty()) {
        w.raw(*read, module.as_read);
        return;
    }
    w.raw("{");
    w.field("mtime_secs", level + 1);
    w.number(module.mtime_secs);
    w.raw(",");
    if (module.stamp) {
        w.field("mtime_ns", level + 1);
        w.number(module.stamp->mtime_ns);
        w.raw(",");
        w.field("size", level + 1);
        w.number(module.stamp->size);
        w.raw(",");
        w.field("fixture_names", level + 1);
        w.strings(module.fixture_names, level + 1);
        w.raw(",");
    }
    w.field("items", level + 1);
    w.array(module.items, level + 1, [&](const CachedItemData& item) { write_item(w, item, level + 2); });
    w.newline(level);
    w.raw("}");
}

template <class Map, class WriteValue>
void write_map(JsonWriter& w, const Map& map, int level, WriteValue write_value) {
    if (map.empty()) {
        w.raw("{}");
        return;
    }
    w.raw("{");
    bool first = true;
    for (const auto* entry : sorted_entries(map)) {
        if (!first) w.raw(",");
        first = false;
        w.key(entry->first, level + 1);
        write_value(w, entry->second, level + 1);
    }
    w.newline(level);
    w.raw("}");
}

// ---------------------------------------------------------------------------------------------
// Reading: simdjson parses the text (picking the fastest kernel for the processor at run time),
// then one walk over its tape fills the store.
// Strict about types and required keys (a violation makes the whole file unreadable), tolerant of
// unknown keys; a key given twice in one object is a violation too.

// The unknown keys of one record object seen so far, to refuse a key given twice (maps refuse
// duplicates when inserting).
class Fields {
public:
    bool first_time(std::string_view key) {
        if (std::find(seen_.begin(), seen_.begin() + count_, key) != seen_.begin() + count_) return false;
        if (count_ < seen_.size()) seen_[count_++] = key;
        return true;
    }

private:
    std::array<std::string_view, 16> seen_;  // beyond these, unknown keys pass unchecked
    std::size_t count_ = 0;
};

template <class T>
bool read_unsigned(dom::element value, T& out) {
    std::uint64_t n = 0;
    if (value.get_uint64().get(n) != simdjson::SUCCESS || n > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
    return true;
}

bool read_string(dom::element value, std::string& out) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) return false;
    out.assign(text);
    return true;
}

bool read_strings(dom::element value, std::vector<std::string>& out) {
    dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    out.reserve(array.size());
    for (dom::element element : array) {
        if (!read_string(element, out.emplace_back())) return false;
    }
    return true;
}

// Runs `on_field(index, value)` for every field of a record object, `index` being the field's
// position in `names` (`names.size()` for a key the format does not know); false on any error.
// This program writes the fields in the order of `names`, so the next name is tried first.
template <std::size_t N, class OnField>
bool for_each_field(dom::element value, const std::array<std::string_view, N>& names, OnField on_field) {
    static_assert(N <= 32);
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    std::uint32_t seen = 0;
    Fields unknown;
    std::size_t next = 0;
    for (dom::key_value_pair field : object) {
        std::size_t index = next < N && names[next] == field.key
            ? next
            : static_cast<std::size_t>(std::find(names.begin(), names.end(), field.key) - names.begin());
        if (index < N) {
            std::uint32_t bit = std::uint32_t{1} << index;
            if (seen & bit) return false;
            seen |= bit;
            next = index + 1;
        } else if (!unknown.first_time(field.key)) {
            return false;
        }
        if (!on_field(index, field.value)) return false;
    }
    return true;
}

// Runs `on_entry(key, value)` for every entry of a map object; `on_entry` refuses duplicates.
template <class OnEntry>
bool for_each_entry(dom::element value, OnEntry on_entry) {
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    for (dom::key_value_pair field : object) {
        if (!on_entry(field.key, field.value)) return false;
    }
    return true;
}

constexpr std::array<std::string_view, 8> kItemFields = {"fn_name",      "lineno",   "markers",       "param_id",
                                                         "param_values", "is_async", "fixture_names", "fixref_names"};

bool read_param_values(dom::element value, std::vector<std::pair<std::string, std::string>>& out) {
    dom::array pairs;
    if (value.get_array().get(pairs) != simdjson::SUCCESS) return false;
    out.reserve(pairs.size());
    for (dom::element pair : pairs) {
        dom::array parts;
        if (pair.get_array().get(parts) != simdjson::SUCCESS || parts.size() != 2) return false;
        auto& [name, text] = out.emplace_back();
        if (!read_string(parts.at(0).value_unsafe(), name) || !read_string(parts.at(1).value_unsafe(), text)) {
            return false;
        }
    }
    return true;
}

bool read_item(dom::element value, CachedItemData& item) {
    bool fn_name = false, lineno = false, markers = false, param_values = false;
    bool ok = for_each_field(value, kItemFields, [&](std::size_t field, dom::element v) {
        switch (field) {
            case 0: return fn_name = read_string(v, item.fn_name);
            case 1: return lineno = read_unsigned(v, item.lineno);
            case 2: return markers = read_strings(v, item.markers);
            case 3: return v.is_null() || read_string(v, item.param_id.emplace());
            case 4: return param_values = read_param_values(v, item.param_values);
            case 5: return v.get_bool().get(item.is_async) == simdjson::SUCCESS;
            case 6: return read_strings(v, item.fixture_names);
            case 7: return read_strings(v, item.fixref_names);
            default: return true;
        }
    });
    return ok && fn_name && lineno && markers && param_values;
}

constexpr std::array<std::string_view, 4> kEntryFields = {"duration_ms", "age", "last_outcome", "flaky_count"};

bool read_entry(dom::element value, CacheEntry& entry) {
    bool duration = false, age = false;
    bool ok = for_each_field(value, kEntryFields, [&](std::size_t field, dom::element v) {
        switch (field) {
            case 0: return duration = v.get_double().get(entry.duration_ms) == simdjson::SUCCESS;
            case 1: return age = read_unsigned(v, entry.age);
            case 2: {
                if (v.is_null()) return true;
                std::string_view name;
                if (v.get_string().get(name) != simdjson::SUCCESS) return false;
                entry.last_outcome = parse_outcome_kind(name);
                return true;
            }
            case 3: return read_unsigned(v, entry.flaky_count);
            default: return true;
        }
    });
    return ok && duration && age;
}

constexpr std::array<std::string_view, 5> kModuleFields = {"mtime_secs", "mtime_ns", "size", "fixture_names", "items"};

bool read_module(dom::element value, ModuleCacheEntry& entry) {
    bool mtime = false, items = false;
    std::optional<std::uint64_t> mtime_ns, size;
    std::optional<std::vector<std::string>> fixtures;
    bool ok = for_each_field(value, kModuleFields, [&](std::size_t field, dom::element v) {
        switch (field) {
            case 0: return mtime = read_unsigned(v, entry.mtime_secs);
            case 1: return read_unsigned(v, mtime_ns.emplace());
            case 2: return read_unsigned(v, size.emplace());
            case 3: return read_strings(v, fixtures.emplace());
            case 4: {
                dom::array array;
                if (v.get_array().get(array) != simdjson::SUCCESS) return false;
                entry.items.reserve(array.size());
                for (dom::element item : array) {
                    if (!read_item(item, entry.items.emplace_back())) return false;
                }
                return items = true;
            }
            default: return true;
        }
    });
    if (!ok || !mtime || !items) return false;
    // Entries without a stamp (written by older versions) load, but are never served.
    if (mtime_ns && size && fixtures) {
        entry.stamp = FileStamp{*mtime_ns, *size};
        entry.fixture_names = std::move(*fixtures);
    }
    return true;
}

std::size_t object_size(dom::element value) {
    dom::object object;
    return value.get_object().get(object) == simdjson::SUCCESS ? object.size() : 0;
}

constexpr std::array<std::string_view, 3> kDocumentFields = {"version", "timings", "modules"};

std::optional<TestCache> parse_document(dom::element document) {
    TestCache cache;
    bool version_ok = false, timings_seen = false;
    bool ok = for_each_field(document, kDocumentFields, [&](std::size_t field, dom::element value) {
        if (field == 0) {
            std::uint32_t version = 0;
            version_ok = read_unsigned(value, version) && version == 1;
            return true;
        }
        if (field == 1) {
            timings_seen = true;
            cache.timings.reserve(object_size(value));
            return for_each_entry(value, [&](std::string_view id, dom::element v) {
                auto [it, inserted] = cache.timings.try_emplace(std::string(id));
                return inserted && read_entry(v, it->second);
            });
        }
        if (field == 2) {
            cache.modules.reserve(object_size(value));
            return for_each_entry(value, [&](std::string_view path, dom::element v) {
                auto [it, inserted] = cache.modules.try_emplace(std::string(path));
                return inserted && read_module(v, it->second);
            });
        }
        return true;
    });
    if (!ok || !version_ok || !timings_seen) return std::nullopt;
    return cache;
}

}  // namespace

std::filesystem::path TestCache::file_path(const std::filesystem::path& root) {
    return root / ".velmora_cache" / "timings.json";
}

namespace {

void write_cache(JsonWriter& w, const TestCache& cache) {
    w.raw("{");
    w.field("version", 1);
    w.number(std::uint64_t{cache.version});
    w.raw(",");
    w.field("timings", 1);
    write_map(w, cache.timings, 1, write_entry);
    w.raw(",");
    w.field("modules", 1);
    write_map(w, cache.modules, 1, [read = cache.text_read.get()](JsonWriter& w, const auto& module, int level) {
        write_module(w, read, module, level);
    });
    w.newline(0);
    w.raw("}");
}

}  // namespace

std::string TestCache::serialize() const {
    std::string out;
    std::size_t items = 0;
    for (const auto& [path, module] : modules) items += module.items.size();
    out.reserve(256 * (timings.size() + 1) + 512 * (modules.size() + items));
    JsonWriter w(out);
    write_cache(w, *this);
    w.finish();
    return out;
}

namespace {

std::optional<TestCache> parse_padded(const simdjson::padded_string& padded) {
    dom::parser parser;
    dom::element document;
    if (parser.parse(padded).get(document) != simdjson::SUCCESS) return std::nullopt;
    return parse_document(document);
}

std::optional<TestCache> parse_owned(std::shared_ptr<const std::string> text) {
    if (auto cache = TestCache::read_quickly(text)) return cache;
    return TestCache::read_fully(*text);
}

}  // namespace

std::optional<TestCache> TestCache::read_fully(std::string_view text) {
    return parse_padded(simdjson::padded_string(text));
}

std::optional<TestCache> TestCache::parse(std::string_view text) {
    return parse_owned(std::make_shared<const std::string>(text));
}

TestCache TestCache::load(const std::filesystem::path& root) {
    auto file = support::OpenFile::open(file_path(root));
    if (!file) return empty();
    std::optional<std::string> text = file->read_all();
    if (!text) return empty();
    auto cache = parse_owned(std::make_shared<const std::string>(std::move(*text)));
    if (!cache) return empty();
    // The entries written back as read come from the file from now on, not from its text.
    if (cache->text_read) cache->text_read = std::make_shared<const ReadText>(std::move(*file));
    return std::move(*cache);
}

bool ReadText::copy(TextSpan span, char* to) const {
    if (const auto* text = std::get_if<std::shared_ptr<const std::string>>(&source_)) {
        if (span.offset > (*text)->size() || span.size > (*text)->size() - span.offset) return false;
        std::memcpy(to, (*text)->data() + span.offset, span.size);
        return true;
    }
    return std::get<support::OpenFile>(source_).read_at(span.offset, span.size, to);
}

bool ReadText::intact() const {
    const auto* file = std::get_if<support::OpenFile>(&source_);
    return !file || file->unchanged();
}

void TestCache::forget_text_read() {
    if (!text_read) return;
    // An entry whose items went to the run has nothing else to be written from: it is dropped,
    // and its module is collected again next time.
    std::erase_if(modules, [](const auto& entry) { return entry.second.items_taken; });
    for (auto& [path, module] : modules) module.as_read = {};
    text_read.reset();
}

void TestCache::save(const std::filesystem::path& root) {
    if (!dirty) return;
    if (text_read && !text_read->intact()) forget_text_read();
    std::error_code ec;
    std::filesystem::path target = file_path(root);
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return;
    // Write a temporary file next to the target, then rename over it.
    std::string tmp = target.string() + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::string chunk;
    JsonWriter w(chunk, fd);
    write_cache(w, *this);
    // No fsync: the rename makes the replacement atomic for every reader and for a crash of the
    // process; after a crash of the whole machine the file may be lost or cut short, which a load
    // treats as no cache. Waiting for the disk would cost every run milliseconds for that.
    bool ok = w.finish();
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return;
    }
    dirty = false;
}

}  // namespace velmora::cache
