// pytest's settings moved into a [tool.velmora] table: read from the file pytest would read them
// from, translated key by key (addopts option by option), and written into pyproject.toml as
// text added to what is there, so every other byte of the file stays.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/pyproject.h"

namespace velmora::migrate {

// One setting as pytest sees it: the text of an INI value, or a TOML value (arrays of strings
// kept as lists, every other scalar as its text).
using PytestValue = std::variant<std::string, std::vector<std::string>>;

struct PytestSetting {
    std::string name;
    PytestValue value;
    uint32_t line = 0;
};

// The settings of the file pytest would use, with where they came from.
struct PytestSettings {
    std::string file;  // "setup.cfg", relative to the project root
    std::string label;  // "setup.cfg [tool:pytest]"
    std::vector<PytestSetting> settings;
};

// A place in a configuration file that needs a hand.
struct ConfigNote {
    std::string file;
    uint32_t line = 0;
    std::string message;
};

// The settings pytest would read in `root`, looked for in its order: pytest.toml, .pytest.toml,
// pytest.ini, .pytest.ini (each used even without a [pytest] table or section), pyproject.toml
// ([tool.pytest.ini_options], or [tool.pytest] with native values), tox.ini [pytest], setup.cfg
// [tool:pytest]. Nothing when none of them has settings for pytest; the note
// when the file pytest would use cannot be read.
std::expected<std::optional<PytestSettings>, ConfigNote> read_pytest_settings(const std::filesystem::path& root);

// The same from the text of one of those files (`file` is its name).
std::expected<std::optional<PytestSettings>, ConfigNote> pytest_settings_from_text(std::string_view file,
                                                                                   std::string_view text);

struct AddoptsTranslation {
    std::vector<std::string> words;  // velmora run options
    std::vector<std::string> filterwarnings;  // from -W, after those of the file
    std::vector<std::string> not_moved;  // why, one per option left behind
};

AddoptsTranslation translate_addopts(const std::vector<std::string>& words);

struct ConfigTranslation {
    config::VelmoraConfig table;  // the keys to set
    std::vector<ConfigNote> notes;  // settings that did not move
};

// The [tool.velmora] keys for pytest's settings (none when there are none) and the custom marks
// the migrated files use, each registered once.
ConfigTranslation translate_settings(const std::optional<PytestSettings>& settings,
                                     const std::set<std::string>& marks_used);

// The keys of `table` as TOML lines (key = value), in a fixed order.
std::string render_keys(const config::VelmoraConfig& table);

// `pyproject` (absent: no such file) with the keys of `table` added: a new [tool.velmora] table
// appended, or the keys it lacks inserted below an existing [tool.velmora] header. A key the
// existing table sets differently is kept and noted; so is everything, when the file does not
// parse. No new text when there is nothing to add. Line ends follow the file's.
struct PyprojectUpdate {
    std::optional<std::string> text;
    std::vector<ConfigNote> notes;
};
PyprojectUpdate update_pyproject(const std::optional<std::string>& pyproject, const config::VelmoraConfig& table,
                                 std::string_view moved_from);

}  // namespace velmora::migrate
