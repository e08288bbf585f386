/*
 * Parses INI text line by line into sections of name/value entries, each tagged with its 1-based
 * line, and stops at the first malformed line with an IniError naming that line. read_ini keeps a
 * pointer to the most recent value so that an indented line can extend it. A section header clears
 * that pointer. find_section then does a linear lookup and returns the first section of that name,
 * since repeated section names are not rejected.
 */
#include "migrate/ini_file.h"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::migrate {

namespace {

constexpr std::string_view kBlank = " \t\r\f\v";

std::string_view trim(std::string_view s) {
    std::size_t first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

bool is_comment(std::string_view line) {
    std::string_view t = trim(line);
    return !t.empty() && (t.front() == '#' || t.front() == ';');
}

}  // namespace

std::expected<std::vector<IniSection>, IniError> read_ini(std::string_view text) {
    std::vector<IniSection> sections;
    IniValue* last = nullptr;  // the value a continuation line extends
    uint32_t number = 0;
    // The `<=` makes a final line without a newline get read. Text ending in '\n' yields one extra
    // empty line, which is skipped, and empty text returns no sections.
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        // A UTF-8 byte order mark is stripped from the first line only.
        if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        // Comment and blank lines leave `last` as it is, so a value can still be continued after
        // them. An indented "# x" is a comment, not a continuation.
        if (is_comment(line) || trim(line).empty()) continue;

        if (line.front() == '[') {
            // Text after a '#' or ';' is dropped from a header, so "[pytest] # x" becomes
            // "[pytest]". A lone "[" fails the ']' check, and "[]" fails the empty-name check.
            std::string_view header = line.substr(0, line.find_first_of("#;"));
            header = trim(header);
            if (header.back() != ']') return std::unexpected(IniError{number, "a section header without its ']'"});
            std::string_view name = header.substr(1, header.size() - 2);
            if (name.empty()) return std::unexpected(IniError{number, "an empty section name"});
            sections.push_back({std::string(name), number, {}});
            // Clearing `last` makes an indented line right after a header an error rather than
            // part of the previous section.
            last = nullptr;
        } else if (line.front() == ' ' || line.front() == '\t') {
            if (!last) return std::unexpected(IniError{number, "a continuation line with no value to continue"});
            std::string_view more = trim(line);
            // For example, "addopts =" followed by "  -q" and "  -x" gives "-q\n-x", not
            // "\n-q\n-x".
            last->value = last->value.empty() ? std::string(more) : fmt::format("{}\n{}", last->value, more);
        } else {
            if (sections.empty()) return std::unexpected(IniError{number, "a value before the first section"});
            std::size_t split = line.find('=');
            // For example, "filterwarnings = ignore:x" splits at '=' into filterwarnings /
            // "ignore:x", while "a:b = c" and "a: b" both split at ':' with name "a".
            if (split == std::string_view::npos || line.substr(0, split).find(':') != std::string_view::npos) {
                split = line.find(':');
            }
            if (split == std::string_view::npos) {
                return std::unexpected(IniError{number, fmt::format("an unexpected line: {}", trim(line))});
            }
            std::string name(trim(line.substr(0, split)));
            std::vector<IniValue>& values = sections.back().values;
            // A name repeated within one section is an error; the same name in two sections is
            // allowed.
            if (std::any_of(values.begin(), values.end(), [&](const IniValue& v) { return v.name == name; })) {
                return std::unexpected(IniError{number, fmt::format("`{}` is set twice", name)});
            }
            values.push_back({std::move(name), std::string(trim(line.substr(split + 1))), number});
            // The pointer stays valid because only the current section's vector grows until the
            // next header, and that header resets it.
            last = &values.back();
        }
    }
    return sections;
}

const IniSection* find_section(const std::vector<IniSection>& sections, std::string_view name) {
    for (const IniSection& section : sections) {
        if (section.name == name) return &section;
    }
    return nullptr;
}

}  // namespace velmora::migrate
