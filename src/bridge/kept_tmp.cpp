/*
 * Passes kept temporary directories of workers to the companion package one pair at a time,
 * logging rather than returning any failure.
 */
#include "bridge/kept_tmp.h"

#include "bridge/read.h"
#include "support/log.h"

namespace velmora::bridge {

namespace {

// Stops at the first failed call; pairs already handed over stay with the package, and the return
// value of remember_kept is ignored.
py::Result<void> remember_all(const std::vector<std::pair<std::string, std::string>>& kept) {
    VELMORA_TRY(fixtures, py::import("velmora._bridge.builtin_fixtures"));
    VELMORA_TRY(remember, py::getattr(fixtures.get(), "remember_kept"));
    for (const auto& [node_id, path] : kept) {
        VELMORA_TRY(id_text, py::str(node_id));
        VELMORA_TRY(path_text, py::str(path));
        VELMORA_TRY(ignored, py::call(remember.get(), {id_text.get(), path_text.get()}));
    }
    return {};
}

}  // namespace

void remember_kept_tmp(const std::vector<std::pair<std::string, std::string>>& kept) {
    // With nothing to hand over, the package module is not even imported.
    if (kept.empty()) return;
    if (auto done = remember_all(kept); !done) {
        support::log::warn("_velmora::execution", "kept temporary directories of workers could not be listed",
                           {{"error", done.error().display()}});
    }
}

}  // namespace velmora::bridge
