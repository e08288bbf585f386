// Collection: the test files that survived static selection turned into test items, importing
// only what the cache cannot answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/fixture_session.h"
#include "cache/test_cache.h"
#include "config/config.h"
#include "types/collect_error.h"
#include "types/test_item.h"

namespace velmora::pipeline {

struct FileProfile {
    std::string path;
    std::uint64_t prescan_us = 0;
    std::uint64_t collect_us = 0;  // 0 when the file was not imported
    bool lazy = false;
};

struct CollectionProfile {
    std::vector<FileProfile> files;
    std::uint64_t total_us = 0;  // collecting the files
    std::uint64_t conftest_us = 0;  // opening the fixture session: conftests and plugins imported
};

struct CollectResult {
    std::vector<SharedItem> items;
    std::vector<CollectError> errors;
    std::vector<bridge::RawViolation> violations;
    std::optional<CollectionProfile> profile;
    // The fixtures defined by each module served from the cache (not imported, so unknown to the
    // fixture session), by module path.
    std::map<std::string, std::vector<std::string>> cached_fixtures;
};

CollectResult collect_items(const std::vector<std::filesystem::path>& files, const config::Config& config,
                            bridge::FixtureSession& session, cache::TestCache& cache);

std::vector<SharedItem> collect_doctest_items(const std::vector<std::filesystem::path>& files);

std::string format_collection_profile(const CollectionProfile& profile);

// The error for a marker that is neither built in nor registered, or nothing.
std::optional<CollectError> unknown_marker_error(const std::string& marker, const TestItem& item,
                                                 const std::vector<std::string>& registered);

}  // namespace velmora::pipeline
