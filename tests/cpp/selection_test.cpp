/*
 * Exercises test selection at two levels: file level, over prescanned function and class names,
 * and item level, over collected items. Node-id selectors match a function with all its
 * parametrized cases, a single case, a class, or a glob. Expressions filter by marks, names and
 * whether a test is async. Failed ids from an earlier run can restrict the items or reorder them.
 * Items from files outside the given set pass every node-id filter untouched.
 */
#include <gtest/gtest.h>

#include "discovery/selection.h"

namespace velmora::discovery {
namespace {

// Builds a shared, immutable item. The markers and the async flag are set on the mutable TestItem
// before it is frozen behind the const pointer.
SharedItem item(const std::string& path, const std::string& fn, std::optional<std::string> param = std::nullopt,
                std::vector<std::string> markers = {}, bool is_async = false) {
    TestItem t = TestItem::make(path, fn, std::move(param));
    t.markers = std::move(markers);
    t.is_async = is_async;
    return std::make_shared<const TestItem>(std::move(t));
}

std::vector<std::string> ids(const std::vector<SharedItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i->id.str());
    return out;
}

std::vector<NodeId> selectors(std::initializer_list<const char*> texts) {
    std::vector<NodeId> out;
    for (const char* t : texts) out.emplace_back(t);
    return out;
}

// in_class follows whether a class name was given, and each mark is added with its flag false.
PrescanItem prescan_item(std::string name, std::optional<std::string> cls = std::nullopt,
                         std::vector<std::string> marks = {}) {
    PrescanItem p;
    p.name = std::move(name);
    p.class_name = std::move(cls);
    p.in_class = p.class_name.has_value();
    for (auto& m : marks) p.marks.push_back(PrescanMarker{m, false});
    return p;
}

TEST(FilterByNodeIds, SelectsFunctionsCasesClassesAndGlobs) {
    std::vector<SharedItem> items{item("m.py", "test_x"),        item("m.py", "test_x", "1"),
                                  item("m.py", "test_x", "10"),  item("m.py", "test_x", "a-b"),
                                  item("m.py", "test_xy"),       item("m.py", "TestC::test_a"),
                                  item("m.py", "TestC::test_b"), item("other.py", "test_o")};
    // Only m.py is subject to the selectors, which is why other.py::test_o appears in every
    // expected list.
    std::set<std::string> files{"m.py"};
    struct Case {
        std::vector<NodeId> selectors;
        std::vector<std::string> expected;
    };
    // m.py::test_x takes the bare function and its cases [1], [10] and [a-b], but not test_xy. A
    // case id takes just that case, and the class id takes its methods. Globs match whole ids,
    // with * standing for the class name in the last case.
    const Case cases[] = {
        {selectors({"m.py::test_x"}),
         {"m.py::test_x", "m.py::test_x[1]", "m.py::test_x[10]", "m.py::test_x[a-b]", "other.py::test_o"}},
        {selectors({"m.py::test_x[1]"}), {"m.py::test_x[1]", "other.py::test_o"}},
        {selectors({"m.py::TestC"}), {"m.py::TestC::test_a", "m.py::TestC::test_b", "other.py::test_o"}},
        {selectors({"m.py::test_*"}),
         {"m.py::test_x", "m.py::test_x[1]", "m.py::test_x[10]", "m.py::test_x[a-b]", "m.py::test_xy",
          "other.py::test_o"}},
        {selectors({"m.py::*::test_b"}), {"m.py::TestC::test_b", "other.py::test_o"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(filter_by_node_ids(items, c.selectors, files)), c.expected) << c.selectors[0].str();
    }
    // An empty selector list keeps every item.
    EXPECT_EQ(ids(filter_by_node_ids(items, {}, files)).size(), items.size());
}

TEST(FilterByNodeIds, AnInvalidGlobWarnsAndSelectsNothing) {
    // The warning goes to stderr, so stderr is captured to check the text.
    testing::internal::CaptureStderr();
    // The unmatched { makes the glob invalid, so the selector is dropped with a warning rather
    // than ending the call. With no other selector, nothing is kept.
    auto kept = filter_by_node_ids({item("m.py", "test_x")}, selectors({"m.py::test_*{x"}), {"m.py"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(kept.empty());
    EXPECT_NE(err.find("warning: invalid glob pattern 'm.py::test_*{x': "), std::string::npos) << err;
}

TEST(FileLevel, NodeIdsMatchInBothDirections) {
    std::vector<PrescanItem> items{prescan_item("test_x"), prescan_item("test_a", "TestC")};
    // A case selector matches the file that holds its function, and a class selector matches the
    // file that holds its class. A bare path or a glob matches too. A different name, or a longer
    // name that shares a prefix, does not.
    EXPECT_TRUE(file_matches_node_ids(items, "m.py", selectors({"m.py::test_x[1]"})));
    EXPECT_TRUE(file_matches_node_ids(items, "m.py", selectors({"m.py::TestC"})));
    EXPECT_TRUE(file_matches_node_ids(items, "m.py", selectors({"m.py"})));
    EXPECT_TRUE(file_matches_node_ids(items, "m.py", selectors({"m.py::Test*"})));
    EXPECT_FALSE(file_matches_node_ids(items, "m.py", selectors({"m.py::test_y"})));
    EXPECT_FALSE(file_matches_node_ids(items, "m.py", selectors({"m.py::test_xy"})));
    // With no items and no selectors, the file is not matched.
    EXPECT_FALSE(file_matches_node_ids({}, "m.py", {}));
}

TEST(FileLevel, ExpressionsSeeModuleMarksAndForgiveBadText) {
    std::vector<PrescanItem> items{prescan_item("test_x")};
    std::vector<std::string> module_marks{"slow"};
    // Without module marks, mark(slow) cannot match. Passing the module-level marks lets it match
    // a function that has no marks of its own.
    EXPECT_FALSE(file_matches_expression(items, "m.py", "mark(slow)", nullptr));
    EXPECT_TRUE(file_matches_expression(items, "m.py", "mark(slow)", &module_marks));
    // An expression that does not parse keeps the file rather than excluding it.
    EXPECT_TRUE(file_matches_expression(items, "m.py", "name(", nullptr));
    EXPECT_FALSE(file_matches_expression(items, "m.py", "shared()", nullptr));  // not validated here
}

TEST(FileLevel, FailedIdsMatchFunctionsAndCases) {
    std::vector<PrescanItem> items{prescan_item("test_x")};
    // A failed case id matches the file of its function, and so does the bare function id. A
    // longer name with the same prefix does not.
    EXPECT_TRUE(file_matches_failed(items, "m.py", {"m.py::test_x[3]"}));
    EXPECT_TRUE(file_matches_failed(items, "m.py", {"m.py::test_x"}));
    EXPECT_FALSE(file_matches_failed(items, "m.py", {"m.py::test_xy"}));
}

TEST(ItemLevel, ExpressionsFailedOnlyAndFailedFirst) {
    std::vector<SharedItem> items{item("m.py", "test_a"), item("m.py", "test_b", std::nullopt, {"slow"}),
                                  item("m.py", "test_c", std::nullopt, {}, true), item("m.py", "test_d")};
    // The | joins the two checks, so the marked test_b and the async test_c are kept, in item
    // order.
    auto slow = filter_by_expression(items, "mark(slow) | async()");
    ASSERT_TRUE(slow);
    EXPECT_EQ(ids(*slow), (std::vector<std::string>{"m.py::test_b", "m.py::test_c"}));
    // A parse failure comes back as an error value, and format_dsl_error renders it together with
    // the source text.
    auto bad = filter_by_expression(items, "name(");
    ASSERT_FALSE(bad);
    EXPECT_NE(format_dsl_error("name(", bad.error()).find("expected RParen, got end of input"), std::string::npos);

    std::unordered_set<std::string> failed{"m.py::test_b", "m.py::test_d"};
    // Previously failed items move to the front in their original order, and the rest follow in
    // theirs. filter_last_failed keeps only the failed items.
    EXPECT_EQ(ids(sort_failed_first(items, failed)),
              (std::vector<std::string>{"m.py::test_b", "m.py::test_d", "m.py::test_a", "m.py::test_c"}));
    EXPECT_EQ(ids(filter_last_failed(items, failed)), (std::vector<std::string>{"m.py::test_b", "m.py::test_d"}));
}

// Each bracket is wrapped in a character class, so a parametrized id used as a glob matches its
// literal brackets.
TEST(EscapeNodeIdBrackets, BracketsMatchThemselves) { EXPECT_EQ(escape_node_id_brackets("a[1]"), "a[[]1[]]"); }

}  // namespace
}  // namespace velmora::discovery

namespace velmora::discovery {
namespace {

TEST(GroupByModule, ModulesInOrderOfFirstAppearance) {
    // Groups keep the order in which each path first appears, so m2.py comes before m1.py. Within
    // a group, items stay in input order.
    auto groups = group_by_module({item("m2.py", "a"), item("m1.py", "b"), item("m2.py", "c")});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].path, "m2.py");
    EXPECT_EQ(ids(groups[0].items), (std::vector<std::string>{"m2.py::a", "m2.py::c"}));
    EXPECT_EQ(groups[1].path, "m1.py");
}

}  // namespace
}  // namespace velmora::discovery
