/*
 * Turns the bridge's strict-mode findings into StrictViolation values and renders them in two
 * forms: one line of the abort listing, or the Error outcome reported for a test that a finding
 * holds back. from_raw maps each raw kind to its own kind, keeps the detail only for kinds that
 * print one, and drops findings of unknown kind. For bare asserts, numbers_in pulls the line
 * numbers out of the raw detail text. print_strict_abort writes the collected listing lines to
 * stdout as one section.
 */
#include "pipeline/strict/strict.h"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "reporter/width.h"

namespace velmora::pipeline::strict {

namespace {

using Kind = StrictViolation::Kind;

// Splits the text on white space and keeps each piece that parses whole as an unsigned decimal
// number, so "at 3 and 7x" gives {3}: "7x" fails because parsing stops before its end, and "-3"
// fails because the target type is unsigned.
std::vector<std::uint64_t> numbers_in(std::string_view detail) {
    std::vector<std::uint64_t> out;
    std::size_t i = 0;
    while (i < detail.size()) {
        while (i < detail.size() && std::isspace(static_cast<unsigned char>(detail[i]))) ++i;
        std::size_t start = i;
        while (i < detail.size() && !std::isspace(static_cast<unsigned char>(detail[i]))) ++i;
        std::string_view piece = detail.substr(start, i - start);
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // Trailing white space leaves one last empty piece; it is skipped here, and the outer loop
        // ends because the index has reached the end.
        if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) out.push_back(value);
    }
    return out;
}

// "line 3" or "lines 3, 7"
std::string lines_text(const std::vector<std::uint64_t>& lines) {
    // Callers check for an empty list first; otherwise this would print "lines " followed by
    // nothing.
    return fmt::format("{} {}", lines.size() == 1 ? "line" : "lines", fmt::join(lines, ", "));
}

}  // namespace

// Only bare asserts carry line numbers, and dict-parametrize and single-case-parametrize carry no
// detail, so two findings of those kinds on the same test compare equal.
std::optional<StrictViolation> from_raw(const bridge::RawViolation& raw) {
    using bridge::ViolationKind;
    StrictViolation v;
    v.node_id = raw.node_id;
    switch (raw.kind) {
        case ViolationKind::bare_assert:
            v.kind = Kind::BareAssert;
            v.lines = numbers_in(raw.detail);
            break;
        case ViolationKind::dict_parametrize: v.kind = Kind::DictParametrize; break;
        case ViolationKind::invalid_module_mark:
            v.kind = Kind::InvalidModuleMark;
            v.detail = raw.detail;
            break;
        case ViolationKind::missing_mark_reason:
            v.kind = Kind::MissingMarkReason;
            v.detail = raw.detail;
            break;
        case ViolationKind::missing_return_annotation:
            v.kind = Kind::MissingReturnAnnotation;
            v.detail = raw.detail;
            break;
        case ViolationKind::single_case_parametrize: v.kind = Kind::SingleCaseParametrize; break;
        case ViolationKind::unused_fixture:
            v.kind = Kind::UnusedFixture;
            v.detail = raw.detail;
            break;
        case ViolationKind::unknown: return std::nullopt;
    }
    return v;
}

// The one suite-level finding: it has an empty node id, so per_test() is false, and the marker
// name goes in detail.
StrictViolation marker_without_description(std::string marker) {
    return StrictViolation{Kind::MarkerWithoutDescription, "", {}, std::move(marker)};
}

std::string marker_text(const std::string& marker) { return fmt::format("markers[\"{}\"]   no description", marker); }

// The node id is left-aligned in a 60-column field with the label after it; an id longer than that
// gets no padding, and the label's own two leading spaces still separate them. A marker finding
// has no node id and returns its marker text alone.
std::string format_violation_line(const StrictViolation& v) {
    std::string label;
    switch (v.kind) {
        case Kind::BareAssert:
            label = v.lines.empty() ? "  bare-assert" : "  bare-assert        " + lines_text(v.lines);
            break;
        case Kind::DictParametrize: label = "  dict-parametrize"; break;
        case Kind::InvalidModuleMark: label = "  invalid-module-mark   " + v.detail; break;
        case Kind::MissingMarkReason: label = "  missing-mark-reason   " + v.detail; break;
        case Kind::MissingReturnAnnotation: label = "  missing-return-annotation   " + v.detail; break;
        case Kind::SingleCaseParametrize: label = "  single-case-parametrize"; break;
        case Kind::UnusedFixture: label = "  unused-fixture   " + v.detail; break;
        case Kind::MarkerWithoutDescription: return marker_text(v.detail);
    }
    return fmt::format("{:<60}{}", v.node_id, label);
}

// Only the message is filled in; the remaining Error fields stay empty or zero.
TestOutcome per_test_error(const StrictViolation& v) {
    std::string message;
    switch (v.kind) {
        case Kind::BareAssert:
            message = v.lines.empty() ? "strict: bare assert (no line info)"
                                      : "strict: bare assert on " + lines_text(v.lines);
            break;
        case Kind::DictParametrize:
            message = "strict: use a frozen dataclass instead of dict for parametrize cases";
            break;
        case Kind::InvalidModuleMark: message = "strict: invalid module-level mark " + v.detail; break;
        case Kind::MissingMarkReason: message = fmt::format("strict: @mark.{} requires reason=", v.detail); break;
        case Kind::MissingReturnAnnotation:
            message = fmt::format("strict: fixture '{}' is missing a return type annotation", v.detail);
            break;
        case Kind::SingleCaseParametrize:
            message = "strict: @parametrize with a single case \u2014 use a plain test instead";
            break;
        case Kind::UnusedFixture:
            message = fmt::format("strict: fixture '{}' is defined but never used", v.detail);
            break;
        case Kind::MarkerWithoutDescription: message = marker_text(v.detail); break;
    }
    return outcome::Error{std::move(message), "", "", {}, 0};
}

// Each line is indented two spaces under a heading and a rule. The closing line mentions exit
// status 3, but this function does not exit. stdout is flushed before returning.
void print_strict_abort(const std::vector<std::string>& lines, bool color) {
    std::string out = "\nSTRICT VIOLATIONS\n" + reporter::rule(color) + "\n";
    for (const auto& line : lines) out += fmt::format("  {}\n", line);
    out += "strict violations found \u2014 aborting (exit 3)\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace velmora::pipeline::strict
