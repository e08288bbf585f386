#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::query {

// One queried thing (a test, fixture, mark, helper or plugin) as named text fields, for example
// {"name": "tests/test_a.py::test_x", "mark": "slow,db", "async": "false"}. A list is stored as
// its elements joined by ",".
//
// A map from field name to value, kept as one sorted array: entries have a handful of fields and
// are built and scanned by the ten thousand, so one contiguous block beats a node per field.
class QueryEntry {
public:
    using Field = std::pair<std::string, std::string>;

    QueryEntry() = default;
    QueryEntry(std::initializer_list<Field> fields);  // a later duplicate name wins

    // Adds the field, or replaces the value of the field with that name.
    void set(std::string name, std::string value);

    // The field's value, or nullptr when the entry has no such field.
    const std::string* get(std::string_view name) const;

    // Fields in byte order of their names.
    std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
    std::vector<Field>::const_iterator end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

    bool operator==(const QueryEntry&) const = default;

private:
    std::vector<Field> fields_;
};

}  // namespace velmora::query
