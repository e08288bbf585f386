// The static prescan: what a test file will contain once imported, read without importing it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "discovery/parametrize_cases.h"
#include "discovery/python_ast/ast.h"

namespace velmora::discovery {

struct PrescanMarker {
    std::string name;
    bool has_dynamic_args = false;  // called with an argument that is not a literal constant

    bool operator==(const PrescanMarker&) const = default;
};

struct PrescanItem {
    std::string name;
    std::vector<PrescanMarker> marks;  // the function's own decorator marks, in order
    std::vector<std::string> parametrize_kwargs;
    std::vector<std::string> fixture_params;  // parameters annotated Fixture[...]
    std::optional<std::string> class_name;
    std::vector<std::string> class_marks;  // marks of the enclosing class's own decorators
    std::vector<std::string> case_ids;  // its parametrize cases, when the source tells them
    bool cases_unknown = false;  // parametrized in a way only the import can tell
    ParametrizeCases cases = SingleItem{};  // the cases with their own marks, as `case_ids` tells
    double body_weight = 0.0;  // relative cost, for ranking tests against each other
    double expected_ms = 0.0;  // what all its cases are expected to take to run, in ms
    std::uint32_t line = 0;
    bool is_async = false;
    bool in_class = false;
};

struct PrescanResult {
    // The parsed file, kept only when the caller asked for the tree.
    std::shared_ptr<const python_ast::ParsedFile> tree;
    std::vector<PrescanItem> items;  // in source order
    std::vector<std::string> module_marks;
    std::uint64_t test_count = 0;
    std::uint64_t case_count = 0;
    double import_weight = 0.0;
    bool has_dynamic = false;
};

struct NoTests {};
struct ParseFailed {};
using PrescanOutcome = std::variant<PrescanResult, NoTests, ParseFailed>;

PrescanOutcome prescan_with_ast(const std::filesystem::path& path, bool keep_tree);

// The cost estimate of one test body: statements, fixtures, sleeps, async, heavy imports.
double compute_body_weight(const python_ast::Span<python_ast::Stmt*>& body, bool is_async, std::size_t fixture_count,
                           double import_weight);

// What one run of a test body is expected to take, in milliseconds: the sleeps it writes out, on top
// of what a quick test costs. Unlike the body weight this is meant as wall time, so that a cold
// run of quick tests is not mistaken for a long one worth starting workers for.
double expected_body_ms(const python_ast::Span<python_ast::Stmt*>& body, bool is_async);

// The parametrize cases of every test the prescan finds in `file`, in the order of its items.
std::vector<ParametrizeCases> parametrize_cases_of(const python_ast::ParsedFile& file);

// Prescans many files on the work-stealing pool; results in input order.
std::vector<PrescanOutcome> prescan_files(const std::vector<std::filesystem::path>& paths);

// A test's message-less asserts.
struct BareAssert {
    std::string node_id;
    std::vector<std::uint32_t> lines;  // ascending

    bool operator==(const BareAssert&) const = default;
};

std::vector<BareAssert> collect_bare_asserts(const std::filesystem::path& path);
std::vector<BareAssert> collect_bare_asserts_from_ast(const std::string& path, const python_ast::ParsedFile& file);

}  // namespace velmora::discovery
