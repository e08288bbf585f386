// A periodic timer that runs a callback from a signal handler on the thread that started it.
//
// The progress bar's spinner turns while a test runs, but the process must not have a thread of
// ours then: a test that forks would be told the process is multi-threaded (Python warns that
// `fork` may deadlock, and an `error` warning filter fails the test). A timer signal aimed at the
// starting thread animates without one. The callback runs in a signal handler, so it may only do
// what is async-signal-safe: atomics, `write`, no allocation, no locks.
#pragma once

#include <chrono>
#include <memory>

namespace velmora::reporter {

class SignalTimer {
public:
    using Callback = void (*)(void* context);

    // Calls `callback(context)` every `interval` on the calling thread. Nothing (and no error)
    // when the system has no free real-time signal or refuses the timer: callers then do without.
    static std::unique_ptr<SignalTimer> start(std::chrono::milliseconds interval, Callback callback, void* context);

    SignalTimer(const SignalTimer&) = delete;
    SignalTimer& operator=(const SignalTimer&) = delete;
    // Stops the timer; once it returns, the callback is never called again. Must run on the thread
    // that started the timer (its signals go to that thread).
    ~SignalTimer();

    struct Slot;  // what the handler reaches through the signal's value

private:
    SignalTimer() = default;

    std::unique_ptr<Slot> slot_;
    void* timer_ = nullptr;  // the timer_t
    int signal_ = 0;
    bool armed_ = false;
};

}  // namespace velmora::reporter
