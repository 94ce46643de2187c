// The frame shared by every library thread: creation with fixed attributes, the start-up of
// the thread body, the end-of-pass cancellation window with its wait, and start/stop.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <stddef.h>

#include <atomic>

#include "network/system/net_time.h"

using net_thread_body = void *(*)(void *);

// What a thread sleeps on at the end of a pass: the descriptors its owner declared for this
// pass, the nearest deadline, and a wake descriptor that any other thread signals. The owner
// declares during the pass; the wait (inside the cancellation window, or called directly by a
// blocking helper) ends at the first of: a watched descriptor ready, a wake, the deadline, or
// `cap_milliseconds`, so that a clock that was moved is noticed. Every wait forgets what was
// declared for it. Deadlines are read on net_time's monotonic clock, so a fake clock works; moving it
// should call wake_all().
//
// A wake is a flag first: the wake descriptor is written only when the owner sleeps (or is
// about to), so that a caller waking a thread that is busy or looking makes no system call,
// and the thread reads no descriptor to learn of it.
//
// A waiter whose wake descriptor could not be made (is_ready() false) waits only by yielding.
class net_waiter {
public:
    static constexpr int cap_milliseconds = 100;
    // After a wait that something ended (a wake or a ready descriptor), the next one first
    // looks without sleeping for this long: on a busy connection the next event usually comes
    // within a round trip, and a sleep and wake-up cost more than that. An idle thread, whose
    // waits end by their deadline, never spins.
    static constexpr int spin_microseconds = 50;
    static constexpr int max_watched = 4;

    // How a wait after an active one starts. A thread that takes whatever has queued up in one
    // go (a datagram receiver) gains nothing from spinning: its next event is a burst from
    // anyone, not a reply to itself, and each look costs a system call and a yield.
    enum spin_policy { SPIN_WHEN_ACTIVE, NEVER_SPIN };

    explicit net_waiter(spin_policy policy = SPIN_WHEN_ACTIVE);
    ~net_waiter();
    net_waiter(const net_waiter &) = delete;
    net_waiter &operator=(const net_waiter &) = delete;

    bool is_ready() const { return wake_fd != -1; }

    // Any thread: the owner's current wait ends, or its next one does not start.
    void wake();
    // Every live waiter is woken: the clock has moved.
    static void wake_all();

    // Owner: wait for `events` (POLLIN, POLLOUT, ...) on `fd`. Declarations for one descriptor
    // add up; -1 and 0 events are ignored.
    void watch(int fd, short events);
    // Owner: wake at `deadline` (a monotonic time, set_monotonic_now) at the latest (the
    // earliest deadline declared wins).
    void wake_at(const net_time &deadline);
    // Owner: wake when the whole seconds since `start` reach `seconds`.
    void wake_after(const net_time &start, long seconds);
    // Owner: wake after `milliseconds` at the latest, counted from the start of the wait on
    // the system's monotonic time (a short pause that a fake clock must not stretch).
    void pause_for(int milliseconds);
    // Owner: something is left to do now; this pass ends with a yield instead of a wait.
    void no_wait();
    // Owner: true when this pass declared a descriptor, a deadline or no_wait.
    bool has_plan() const { return watched_count > 0 || has_deadline || pause_milliseconds >= 0 || skip; }

    enum wait_result { WOKEN = 1, READY = 2 };
    // Owner: wait as declared, then forget the declarations. Library threads wait with
    // cancellation disabled (see net_thread_cancel_window).
    // WOKEN | READY as they happened; 0 after the deadline, the cap or a yield.
    int wait();
    // After wait: the events poll reported for `fd` (0 when none or not watched).
    short ready_events(int fd) const;

private:
    int timeout_milliseconds();
    int deadline_milliseconds();
    void forget_plan();
    int poll_watched(int timeout);
    int sleep(int timeout);
    int take_wake();
    int spin();

    int wake_fd;
    struct pollfd watched[max_watched + 1];  // [0]: the wake descriptor
    int watched_count = 0;
    int polled_count = 0;  // what the last wait watched, for ready_events
    bool has_deadline = false;
    int pause_milliseconds = -1;  // -1: no pause declared
    bool skip = false;
    bool was_active = false;  // the last wait ended by a wake or a ready descriptor
    std::atomic<bool> wake_pending{false};  // a wake not yet seen by the owner
    std::atomic<bool> sleeping{false};      // the owner may be in a poll that only the descriptor ends
    spin_policy spins;
    net_time deadline;
    // Every live waiter, for wake_all.
    net_waiter *previous = nullptr;
    net_waiter *next = nullptr;
};

// The one thread of an object, started and stopped by its owner (from one thread at a time).
class net_thread_runner {
public:
    // `waiter`: what the thread sleeps on at the end of its passes, woken by stop().
    explicit net_thread_runner(net_waiter *waiter = nullptr) : waiter(waiter) {}

    // Creates the thread: system scope, SCHED_OTHER, 512 KiB stack. false when a thread
    // already runs (a second start is refused) or could not be created ("pthread_create:
    // failed" logged).
    bool start(net_thread_body body, void *argument);
    // false when no thread runs (never cancels an empty handle). Otherwise cancels, wakes the
    // waiter, then joins (also after a failed cancel); false, with "pthread_cancel: failed" or
    // "pthread_join: failed" logged, when either failed. The thread ends at its next
    // end-of-pass window: at once when it sleeps on the waiter, within the waiter's cap
    // otherwise. Called on the thread itself (from one of its hooks) it is refused: false,
    // logged, and the thread runs on; a thread cannot join itself, and a runner that believed
    // it stopped would start a second thread on the same object.
    bool stop();
    bool is_running() const { return running.load(); }
    // true on the thread this runner started.
    bool is_own_thread() const;

private:
    static void *run_body(void *runner);

    net_waiter *waiter;
    pthread_t handle{};
    std::atomic<bool> running{false};
    // Written before the thread is created, read by it.
    net_thread_body body = nullptr;
    void *argument = nullptr;
};

// First thing in a thread body: cancellation off, SIGTERM and SIGPIPE blocked.
void net_thread_begin();

// End of every pass: the only moment the thread can be cancelled. `cleanup` runs only when
// the thread is cancelled here; with `timed_flush` the log gets its timed flush first. This
// form yields once; the form with a waiter waits as the pass declared.
//
// The wait itself is not a cancellation point: a stop is seen just before and just after it,
// and net_thread_runner::stop wakes the waiter. A thread is thus never cancelled from inside a system
// call, which needs a signal; the cancel only sets the thread's flag.
void net_thread_cancel_window(void (*cleanup)(void *), void *argument, bool timed_flush = false);
void net_thread_cancel_window(void (*cleanup)(void *), void *argument, net_waiter &waiter,
                              bool timed_flush = false);

// A cleanup that does nothing, for threads that trace nothing on cancellation.
void net_thread_no_cleanup(void *);

constexpr size_t net_thread_stack_size = 0x80000;
