// The lifetime of the work-stealing pool's threads around the static stages of a run.
#pragma once

#include <new>

#include <tbb/global_control.h>

namespace velmora::pipeline {

// Holds the pool from construction until `release`, which waits for its threads to end.
//
// The pool keeps its threads alive between parallel loops, and a process that has other threads
// is one where `fork` may deadlock: Python warns about it ("This process is multi-threaded…"), and
// a test that forks under an `error` warning filter fails. The threads are therefore let go
// before the first user code (the conftest imports) runs; a later parallel loop would start new
// ones.
class PoolThreads {
public:
    PoolThreads() : handle_(tbb::attach{}) {}
    PoolThreads(const PoolThreads&) = delete;
    PoolThreads& operator=(const PoolThreads&) = delete;
    ~PoolThreads() { release(); }

    // False when another user of the pool keeps its threads alive.
    bool release() {
        if (!handle_) return true;
        return tbb::finalize(handle_, std::nothrow);
    }

private:
    tbb::task_scheduler_handle handle_;
};

}  // namespace velmora::pipeline
