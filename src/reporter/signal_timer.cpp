#include "reporter/signal_timer.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace velmora::reporter {

struct SignalTimer::Slot {
    Callback callback;
    void* context;
};

namespace {

void on_timer_signal(int, siginfo_t* info, void*) {
    if (info == nullptr || info->si_code != SI_TIMER) return;  // only our timer's own signals
    auto* slot = static_cast<SignalTimer::Slot*>(info->si_value.sival_ptr);
    if (slot == nullptr) return;
    int saved_errno = errno;
    slot->callback(slot->context);
    errno = saved_errno;
}

// The real-time signal the timers use, chosen once per process: the highest one nobody handles
// yet, from the top down (libraries tend to take them from the bottom). Our handler stays
// installed for the life of the process, so a signal still pending when a timer stops finds a
// handler that ignores it instead of the default action, which would end the process.
int timer_signal() {
    static int chosen = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig) {
            struct sigaction current {};
            if (sigaction(sig, nullptr, &current) != 0) continue;
            bool taken =
                (current.sa_flags & SA_SIGINFO) ? current.sa_sigaction != nullptr : current.sa_handler != SIG_DFL;
            if (taken) continue;
            struct sigaction ours {};
            ours.sa_sigaction = on_timer_signal;
            ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
            sigemptyset(&ours.sa_mask);
            if (sigaction(sig, &ours, nullptr) == 0) {
                chosen = sig;
                return;
            }
        }
    });
    return chosen;
}

// Takes away every instance of `sig` still pending for this thread, so none reaches the handler
// after the timer's slot is gone.
void discard_pending(int sig) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &only, &previous);
    timespec zero{0, 0};
    while (sigtimedwait(&only, nullptr, &zero) == sig) {}
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

std::unique_ptr<SignalTimer> SignalTimer::start(std::chrono::milliseconds interval, Callback callback, void* context) {
    int sig = timer_signal();
    if (sig == 0 || interval.count() <= 0) return nullptr;
    std::unique_ptr<SignalTimer> timer(new SignalTimer());
    timer->slot_ = std::make_unique<Slot>(Slot{callback, context});
    timer->signal_ = sig;

    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = sig;
    event.sigev_value.sival_ptr = timer->slot_.get();
    event.sigev_notify_thread_id = static_cast<pid_t>(gettid());
    timer_t id{};
    if (timer_create(CLOCK_MONOTONIC, &event, &id) != 0) return nullptr;
    timer->timer_ = id;
    timer->armed_ = true;

    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
    itimerspec period{};
    period.it_interval.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    period.it_interval.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    period.it_value = period.it_interval;
    if (timer_settime(id, 0, &period, nullptr) != 0) return nullptr;  // the destructor deletes it
    return timer;
}

SignalTimer::~SignalTimer() {
    if (!armed_) return;
    timer_delete(static_cast<timer_t>(timer_));
    discard_pending(signal_);
}

}  // namespace velmora::reporter
