// Reading and writing the cache file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cache/test_cache.h"

namespace velmora::cache {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return entries;
}

OrderedJson item_json(const CachedItemData& item) {
    OrderedJson param_values = OrderedJson::array();
    for (const auto& [name, value] : item.param_values) param_values.push_back(OrderedJson::array({name, value}));
    OrderedJson out = OrderedJson::object();
    out["fn_name"] = item.fn_name;
    out["lineno"] = item.lineno;
    out["markers"] = item.markers;
    out["param_id"] = item.param_id ? OrderedJson(*item.param_id) : OrderedJson(nullptr);
    out["param_values"] = std::move(param_values);
    out["is_async"] = item.is_async;
    out["fixture_names"] = item.fixture_names;
    out["fixref_names"] = item.fixref_names;
    return out;
}

// Strict readers: the wrong JSON type or an out-of-range number makes the file unreadable.
template <class T>
bool read_unsigned(const Json& value, T& out) {
    if (!value.is_number_unsigned()) return false;
    auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
    return true;
}

bool read_strings(const Json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return false;
    for (const auto& element : value) {
        if (!element.is_string()) return false;
        out.push_back(element.get<std::string>());
    }
    return true;
}

const Json* find(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool read_item(const Json& json, CachedItemData& item) {
    if (!json.is_object()) return false;
    const Json* fn_name = find(json, "fn_name");
    const Json* lineno = find(json, "lineno");
    const Json* markers = find(json, "markers");
    const Json* param_values = find(json, "param_values");
    if (!fn_name || !fn_name->is_string() || !lineno || !read_unsigned(*lineno, item.lineno) || !markers ||
        !read_strings(*markers, item.markers) || !param_values || !param_values->is_array()) {
        return false;
    }
    item.fn_name = fn_name->get<std::string>();
    for (const auto& pair : *param_values) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return false;
        item.param_values.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    if (const Json* param_id = find(json, "param_id"); param_id && !param_id->is_null()) {
        if (!param_id->is_string()) return false;
        item.param_id = param_id->get<std::string>();
    }
    if (const Json* is_async = find(json, "is_async")) {
        if (!is_async->is_boolean()) return false;
        item.is_async = is_async->get<bool>();
    }
    if (const Json* names = find(json, "fixture_names"); names && !read_strings(*names, item.fixture_names)) return false;
    if (const Json* names = find(json, "fixref_names"); names && !read_strings(*names, item.fixref_names)) return false;
    return true;
}

bool read_entry(const Json& json, CacheEntry& entry) {
    if (!json.is_object()) return false;
    const Json* duration = find(json, "duration_ms");
    const Json* age = find(json, "age");
    if (!duration || !duration->is_number() || !age || !read_unsigned(*age, entry.age)) return false;
    entry.duration_ms = duration->get<double>();
    if (const Json* outcome = find(json, "last_outcome"); outcome && !outcome->is_null()) {
        if (!outcome->is_string()) return false;
        entry.last_outcome = parse_outcome_kind(outcome->get<std::string>());
    }
    if (const Json* flaky = find(json, "flaky_count"); flaky && !read_unsigned(*flaky, entry.flaky_count)) return false;
    return true;
}

bool read_module(const Json& json, ModuleCacheEntry& entry) {
    if (!json.is_object()) return false;
    const Json* mtime = find(json, "mtime_secs");
    const Json* items = find(json, "items");
    if (!mtime || !read_unsigned(*mtime, entry.mtime_secs) || !items || !items->is_array()) return false;
    // Entries without a stamp (written by older versions) load, but are never served.
    const Json* mtime_ns = find(json, "mtime_ns");
    const Json* size = find(json, "size");
    const Json* fixtures = find(json, "fixture_names");
    if (mtime_ns && size && fixtures) {
        FileStamp stamp;
        if (!read_unsigned(*mtime_ns, stamp.mtime_ns) || !read_unsigned(*size, stamp.size) ||
            !read_strings(*fixtures, entry.fixture_names)) {
            return false;
        }
        entry.stamp = stamp;
    }
    for (const auto& item_json : *items) {
        CachedItemData item;
        if (!read_item(item_json, item)) return false;
        entry.items.push_back(std::move(item));
    }
    return true;
}

bool write_all(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::filesystem::path TestCache::file_path(const std::filesystem::path& root) {
    return root / ".velmora_cache" / "timings.json";
}

std::string TestCache::serialize() const {
    OrderedJson file = OrderedJson::object();
    file["version"] = version;
    OrderedJson timings_json = OrderedJson::object();
    for (const auto* entry : sorted_entries(timings)) {
        const CacheEntry& e = entry->second;
        OrderedJson json = OrderedJson::object();
        json["duration_ms"] = e.duration_ms;
        json["age"] = e.age;
        json["last_outcome"] = e.last_outcome ? OrderedJson(outcome_kind_name(*e.last_outcome)) : OrderedJson(nullptr);
        json["flaky_count"] = e.flaky_count;
        timings_json[entry->first] = std::move(json);
    }
    file["timings"] = std::move(timings_json);
    OrderedJson modules_json = OrderedJson::object();
    for (const auto* entry : sorted_entries(modules)) {
        OrderedJson json = OrderedJson::object();
        json["mtime_secs"] = entry->second.mtime_secs;
        if (const auto& stamp = entry->second.stamp) {
            json["mtime_ns"] = stamp->mtime_ns;
            json["size"] = stamp->size;
            json["fixture_names"] = entry->second.fixture_names;
        }
        OrderedJson items = OrderedJson::array();
        for (const auto& item : entry->second.items) items.push_back(item_json(item));
        json["items"] = std::move(items);
        modules_json[entry->first] = std::move(json);
    }
    file["modules"] = std::move(modules_json);
    // Invalid UTF-8 in a name is replaced rather than failing the whole write.
    return file.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::optional<TestCache> TestCache::parse(std::string_view text) {
    Json json = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    std::uint32_t file_version = 0;
    const Json* version_json = find(json, "version");
    if (!version_json || !read_unsigned(*version_json, file_version) || file_version != 1) return std::nullopt;
    const Json* timings_json = find(json, "timings");
    if (!timings_json || !timings_json->is_object()) return std::nullopt;

    TestCache cache;
    for (const auto& [id, entry_json] : timings_json->items()) {
        CacheEntry entry;
        if (!read_entry(entry_json, entry)) return std::nullopt;
        cache.timings.emplace(id, entry);
    }
    if (const Json* modules_json = find(json, "modules")) {
        if (!modules_json->is_object()) return std::nullopt;
        for (const auto& [path, module_json] : modules_json->items()) {
            ModuleCacheEntry entry;
            if (!read_module(module_json, entry)) return std::nullopt;
            cache.modules.emplace(path, std::move(entry));
        }
    }
    return cache;
}

TestCache TestCache::load(const std::filesystem::path& root) {
    std::ifstream in(file_path(root), std::ios::binary);
    if (!in) return empty();
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return empty();
    auto cache = parse(text.str());
    return cache ? std::move(*cache) : empty();
}

void TestCache::save(const std::filesystem::path& root) {
    if (!dirty) return;
    std::error_code ec;
    std::filesystem::path target = file_path(root);
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return;
    std::string text = serialize();
    // Write a temporary file next to the target, then rename over it.
    std::string tmp = target.string() + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return;
    }
    dirty = false;
}

} // namespace velmora::cache
