#include "query/entry.h"

#include <algorithm>

namespace velmora::query {

QueryEntry::QueryEntry(std::initializer_list<Field> fields) {
    fields_.reserve(fields.size());
    for (const Field& f : fields) set(f.first, f.second);
}

void QueryEntry::set(std::string name, std::string value) {
    auto at = std::lower_bound(fields_.begin(), fields_.end(), name,
                               [](const Field& f, const std::string& n) { return f.first < n; });
    if (at != fields_.end() && at->first == name) {
        at->second = std::move(value);
    } else {
        fields_.emplace(at, std::move(name), std::move(value));
    }
}

const std::string* QueryEntry::get(std::string_view name) const {
    // A linear scan: with a handful of short names it is faster than a binary search.
    for (const Field& f : fields_) {
        if (f.first.size() == name.size() && f.first == name) return &f.second;
    }
    return nullptr;
}

}  // namespace velmora::query
