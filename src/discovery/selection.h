// Selection: node ids, `-E` expressions and previous failures, applied at file level on prescan
// records (so unselected modules are never imported) and at item level on collected tests.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "discovery/prescan.h"
#include "query/dsl_error.h"
#include "query/entry.h"
#include "types/module_group.h"
#include "types/node_id.h"
#include "types/test_item.h"

namespace velmora::discovery {

// "[" becomes "[[]" and "]" becomes "[]]": brackets in node ids match themselves in a glob.
std::string escape_node_id_brackets(std::string_view text);

// "path::function" or "path::Class::function" (no parametrize part).
std::string prescan_item_id(const PrescanItem& item, std::string_view path);

query::QueryEntry item_to_query_entry(const TestItem& item);
query::QueryEntry prescan_item_to_query_entry(const PrescanItem& item, std::string_view path);

// File level.
bool file_matches_node_ids(const std::vector<PrescanItem>& items, std::string_view path,
                           const std::vector<NodeId>& node_ids);
bool file_matches_expression(const std::vector<PrescanItem>& items, std::string_view path, std::string_view expression,
                             const std::vector<std::string>* module_marks);
bool file_matches_failed(const std::vector<PrescanItem>& items, std::string_view path,
                         const std::unordered_set<std::string>& failed);

// Item level.
// The positions of the selectors that name a test (no '*' or '?') and select none of `items`.
std::vector<std::size_t> unmatched_node_ids(const std::vector<SharedItem>& items, const std::vector<NodeId>& node_ids);
std::vector<SharedItem> filter_by_node_ids(std::vector<SharedItem> items, const std::vector<NodeId>& node_ids,
                                           const std::set<std::string>& node_id_files);
// The items the expression selects, or its error (lexing, parsing or validation).
std::expected<std::vector<SharedItem>, query::DslError> filter_by_expression(std::vector<SharedItem> items,
                                                                             std::string_view expression);
std::vector<SharedItem> filter_last_failed(const std::vector<SharedItem>& items,
                                           const std::unordered_set<std::string>& failed);
std::vector<SharedItem> sort_failed_first(std::vector<SharedItem> items, const std::unordered_set<std::string>& failed);

// Items grouped by module path: modules in order of first appearance, items in input order.
std::vector<ModuleGroup> group_by_module(const std::vector<SharedItem>& items);

std::string format_dsl_error(std::string_view expression, const query::DslError& error);

}  // namespace velmora::discovery
