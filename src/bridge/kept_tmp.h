// Temporary directories kept by --keep-tmp in worker processes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmora::bridge {

// Hands (node id, directory) pairs to the companion package, which lists them together with the
// directories kept in this process once the run's report is complete. Failures are logged.
void remember_kept_tmp(const std::vector<std::pair<std::string, std::string>>& kept);

}  // namespace velmora::bridge
