// The run's failures counted against `maxfail`.
#pragma once

#include <cstddef>

namespace velmora {

// One count for the whole run: the batches run in the main process and the results of the
// workers all add to it, so the limit holds however the run was split.
class FailureLimit {
public:
    explicit FailureLimit(std::size_t maxfail) : maxfail_(maxfail) {}

    void add_failure() { ++failures_; }
    // True once `maxfail` failures were counted; never when `maxfail` is 0 (no limit).
    bool reached() const { return maxfail_ != 0 && failures_ >= maxfail_; }
    std::size_t failures() const { return failures_; }

private:
    std::size_t maxfail_;
    std::size_t failures_ = 0;
};

}  // namespace velmora
