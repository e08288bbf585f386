// The INI dialect pytest reads its settings from (pytest.ini, tox.ini, setup.cfg).
//
// Read the way pytest reads them, not the way configparser does: a line whose first non-blank
// character is '#' or ';' is a comment, but those characters inside a value are kept; a line
// starting with white space continues the previous value (joined with "\n"; a value that was
// empty is replaced); `name = value` splits at the first '=', or at the first ':' when the name
// would hold one; lines have no length limit.
//
// Debian's inih is built to cut lines at 200 bytes and to end a value at " ;", neither of which
// pytest does: a long addopts line or a filter such as "ignore:a ;b" would be read differently.
// Hence this small reader.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::migrate {

struct IniValue {
    std::string name;
    std::string value;
    uint32_t line = 0;  // 1-based line of the name

    bool operator==(const IniValue&) const = default;
};

struct IniSection {
    std::string name;
    uint32_t line = 0;
    std::vector<IniValue> values;
};

struct IniError {
    uint32_t line = 0;
    std::string message;
};

std::expected<std::vector<IniSection>, IniError> read_ini(std::string_view text);

// The section of that name, or nothing.
const IniSection* find_section(const std::vector<IniSection>& sections, std::string_view name);

}  // namespace velmora::migrate
