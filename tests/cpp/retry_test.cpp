/*
 * Checks two retry helpers: which items count as failed for a rerun, and how rerun timings replace
 * those of the first run. Failure is read from the timings, but the result keeps the order of the
 * items, not the order of the timings.
 */
#include <gtest/gtest.h>

#include "pipeline/retry/retry.h"

namespace velmora::pipeline {
namespace {

SharedItem item(const std::string& name) {
    return std::make_shared<const TestItem>(TestItem::make("m.py", name, std::nullopt));
}

TEST(Retry, IdentifiesFailedItemsInItemOrderAndMergesFlakyTimings) {
    std::vector<SharedItem> items{item("a"), item("b"), item("c"), item("d"), item("e")};
    std::vector<TestTiming> timings{{NodeId("m.py::e"), 1, OutcomeKind::timeout},
                                    {NodeId("m.py::a"), 1, OutcomeKind::failed},
                                    {NodeId("m.py::b"), 1, OutcomeKind::passed},
                                    {NodeId("m.py::c"), 1, OutcomeKind::error},
                                    {NodeId("m.py::d"), 1, OutcomeKind::xpassed}};
    std::vector<std::string> failed;
    // Timeouts and errors count as failures along with failed; passed and xpassed do not. So a, c
    // and e come back in item order, even though e's timing is listed first.
    for (const auto& i : identify_failed_items(items, timings)) failed.push_back(i->fn_name);
    EXPECT_EQ(failed, (std::vector<std::string>{"a", "c", "e"}));

    // The retried id's old timing is dropped and its rerun timing is appended at the end. The
    // count stays 5, and the untouched first entry, e, keeps its place.
    auto merged = merge_flaky_timings(timings, {NodeId("m.py::a")}, {{NodeId("m.py::a"), 7, OutcomeKind::flaky}});
    ASSERT_EQ(merged.size(), 5u);
    EXPECT_EQ(merged.back(), (TestTiming{NodeId("m.py::a"), 7, OutcomeKind::flaky}));
    EXPECT_EQ(merged.front().id, NodeId("m.py::e"));
}

}  // namespace
}  // namespace velmora::pipeline
