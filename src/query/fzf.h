// `velmora query RESOURCE --fzf`: the entries in the external fuzzy finder fzf, with a preview
// pane showing `--inspect` of the entry under the cursor and key bindings that run, debug, copy
// or edit the chosen entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/fixture_session.h"
#include "config/args.h"
#include "config/config.h"
#include "config/enums.h"

namespace velmora::query {

// fzf's arguments for a list of `resource` entries, program name excluded.
std::vector<std::string> fzf_arguments(config::ResourceKind resource);

// Filters the entries like `run_query`, then runs fzf (found on PATH) on them, one line per entry
// with tab-separated fields, and waits for it to exit. Nothing on success, whatever fzf's own exit
// status; otherwise the error text.
std::optional<std::string> run_fzf(const config::QueryArgs& args, const std::vector<std::filesystem::path>& test_files,
                                   const std::vector<std::filesystem::path>& conftests,
                                   const bridge::FixtureSession* session, const config::Config& config);

}  // namespace velmora::query
