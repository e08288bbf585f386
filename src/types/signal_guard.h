// Keeps asynchronous signals away from the helper threads this process starts.
//
// Python handles Ctrl-C (SIGINT) on the main thread only: if the kernel delivered it to a pool
// or reader thread instead, a test sleeping on the main thread would never be interrupted.
// Threads inherit the signal mask of the thread that creates them, so every thread is created
// while this guard blocks the signals, and the creating thread's mask is restored afterwards.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace velmora {

class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        // Faults stay deliverable: blocking them would hide crashes.
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, sig);
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

}  // namespace velmora
