/*
 * Checks how raw strict-mode violations become typed ones, plus the listing line printed for each
 * and the per-test error message. Each case gives a raw kind and its detail text and expects both
 * renderings. The unknown kind is rejected.
 */
#include <gtest/gtest.h>

#include "pipeline/strict/strict.h"

namespace velmora::pipeline::strict {
namespace {

using bridge::RawViolation;
using bridge::ViolationKind;

TEST(Strict, ListingLinesAndHeldBackMessages) {
    struct Case {
        RawViolation raw;
        std::string line_tail;
        std::string message;
    };
    const std::string id = "t.py::test_a";
    // The detail text is read according to the kind. For bare asserts it is space-separated line
    // numbers, and text that is not a number yields no line info. For marks and fixtures it is a
    // name. For dict and single-case parametrize it is ignored.
    const Case cases[] = {
        {{id, ViolationKind::bare_assert, "3 7"},
         "  bare-assert        lines 3, 7",
         "strict: bare assert on lines 3, 7"},
        {{id, ViolationKind::bare_assert, "12"}, "  bare-assert        line 12", "strict: bare assert on line 12"},
        {{id, ViolationKind::bare_assert, "x"}, "  bare-assert", "strict: bare assert (no line info)"},
        {{id, ViolationKind::dict_parametrize, "ignored"},
         "  dict-parametrize",
         "strict: use a frozen dataclass instead of dict for parametrize cases"},
        {{id, ViolationKind::invalid_module_mark, "foo"},
         "  invalid-module-mark   foo",
         "strict: invalid module-level mark foo"},
        {{id, ViolationKind::missing_mark_reason, "skip"},
         "  missing-mark-reason   skip",
         "strict: @mark.skip requires reason="},
        {{id, ViolationKind::missing_return_annotation, "db"},
         "  missing-return-annotation   db",
         "strict: fixture 'db' is missing a return type annotation"},
        {{id, ViolationKind::single_case_parametrize, ""},
         "  single-case-parametrize",
         "strict: @parametrize with a single case \u2014 use a plain test instead"},
        {{id, ViolationKind::unused_fixture, "db"},
         "  unused-fixture   db",
         "strict: fixture 'db' is defined but never used"},
    };
    for (const auto& c : cases) {
        auto v = from_raw(c.raw);
        ASSERT_TRUE(v);
        // The listing pads the id with spaces to 60 columns before the kind.
        EXPECT_EQ(format_violation_line(*v), id + std::string(60 - id.size(), ' ') + c.line_tail);
        EXPECT_EQ(std::get<outcome::Error>(per_test_error(*v)).message, c.message);
    }
    EXPECT_FALSE(from_raw({id, ViolationKind::unknown, ""}));
    std::string long_id(70, 'x');
    // An id longer than 60 columns gets no padding, only two spaces before the kind.
    EXPECT_EQ(format_violation_line(*from_raw({long_id, ViolationKind::dict_parametrize, ""})),
              long_id + "  dict-parametrize");
    // A marker without a description is listed under its markers key instead of under a test id.
    EXPECT_EQ(format_violation_line(marker_without_description("slow")), "markers[\"slow\"]   no description");
}

}  // namespace
}  // namespace velmora::pipeline::strict
