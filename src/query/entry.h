#pragma once

#include <map>
#include <string>

namespace velmora::query {

// One queried thing (a test, fixture, mark, helper or plugin) as named text fields, for example
// {"name": "tests/test_a.py::test_x", "mark": "slow,db", "async": "false"}. A list is stored as
// its elements joined by ",". Ordered by field name, so listings come out sorted.
using QueryEntry = std::map<std::string, std::string, std::less<>>;

} // namespace velmora::query
