#include "network/system/net_thread.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "network/system/net_logging.h"

static const char source_path[] = "network/system/net_thread";

namespace {

// Every live waiter, so that a moved clock can reach them all.
pthread_mutex_t waiters_mutex = PTHREAD_MUTEX_INITIALIZER;
net_waiter *waiters_head = nullptr;

bool create_thread(pthread_t *handle, net_thread_body body, void *argument)
{
    pthread_attr_t attributes;
    bool created = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setscope(&attributes, PTHREAD_SCOPE_SYSTEM);
        pthread_attr_setschedpolicy(&attributes, SCHED_OTHER);
        pthread_attr_setstacksize(&attributes, net_thread_stack_size);
        created = pthread_create(handle, &attributes, body, argument) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!created) log_printf("pthread_create: failed");
    return created;
}

bool stop_thread(pthread_t handle, net_waiter *waiter)
{
    bool stopped = true;
    if (pthread_cancel(handle) != 0) {
        log_printf("pthread_cancel: failed");
        stopped = false;
    }
    // After the cancel: the wait that this ends is followed by the look that finds it.
    if (waiter) waiter->wake();
    if (pthread_join(handle, nullptr) != 0) {
        log_printf("pthread_join: failed");
        stopped = false;
    }
    return stopped;
}

}  // namespace

// The runner whose thread this is (null on threads no runner started).
static thread_local const net_thread_runner *own_runner = nullptr;

bool net_thread_runner::start(net_thread_body thread_body, void *thread_argument)
{
    if (running.exchange(true)) return false;
    body = thread_body;
    argument = thread_argument;
    if (create_thread(&handle, run_body, this)) return true;
    running = false;
    return false;
}

void *net_thread_runner::run_body(void *runner)
{
    const net_thread_runner *self = static_cast<const net_thread_runner *>(runner);
    own_runner = self;
    return self->body(self->argument);
}

bool net_thread_runner::is_own_thread() const { return own_runner == this; }

bool net_thread_runner::stop()
{
    if (is_own_thread()) {
        log_printf("thread stop refused: called on the thread itself");
        return false;
    }
    if (!running.exchange(false)) return false;
    return stop_thread(handle, waiter);
}

// ---- waiter ----

net_waiter::net_waiter(spin_policy policy)
    : wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), watched(), spins(policy)
{
    if (wake_fd == -1) NET_ERROR_REPORT();
    watched[0].fd = wake_fd;
    watched[0].events = POLLIN;
    pthread_mutex_lock(&waiters_mutex);
    next = waiters_head;
    if (next) next->previous = this;
    waiters_head = this;
    pthread_mutex_unlock(&waiters_mutex);
}

net_waiter::~net_waiter()
{
    pthread_mutex_lock(&waiters_mutex);
    if (previous) previous->next = next;
    else waiters_head = next;
    if (next) next->previous = previous;
    pthread_mutex_unlock(&waiters_mutex);
    if (wake_fd != -1) close(wake_fd);
}

void net_waiter::wake()
{
    wake_pending.store(true);
    // Paired with sleep(): either the owner sees the flag before it sleeps, or this sees it
    // sleeping and ends the poll through the descriptor.
    if (wake_fd == -1 || !sleeping.load()) return;
    // A full counter (EAGAIN) still reads as a wake.
    uint64_t one = 1;
    ssize_t written = write(wake_fd, &one, sizeof one);
    (void)written;
}

void net_waiter::wake_all()
{
    pthread_mutex_lock(&waiters_mutex);
    for (net_waiter *waiter = waiters_head; waiter; waiter = waiter->next) waiter->wake();
    pthread_mutex_unlock(&waiters_mutex);
}

void net_waiter::watch(int fd, short events)
{
    if (fd == -1 || events == 0) return;
    for (int i = 1; i <= watched_count; ++i) {
        if (watched[i].fd == fd) {
            watched[i].events = static_cast<short>(watched[i].events | events);
            return;
        }
    }
    if (watched_count == max_watched) {
        skip = true;  // cannot watch it: do not sleep through its events
        return;
    }
    ++watched_count;
    watched[watched_count].fd = fd;
    watched[watched_count].events = events;
    watched[watched_count].revents = 0;
}

void net_waiter::wake_at(const net_time &when)
{
    if (has_deadline && net_time::compare(when, deadline) >= 0) return;
    deadline = when;
    has_deadline = true;
}

void net_waiter::wake_after(const net_time &start, long seconds)
{
    const struct timeval *from = start.get_timeval();
    net_time when;
    // time_t, not long: in a 32-bit build a long would turn a deadline past 2038 into 1901.
    when.set(from->tv_sec + seconds, static_cast<long>(from->tv_usec));
    wake_at(when);
}

void net_waiter::pause_for(int milliseconds)
{
    if (milliseconds < 0) milliseconds = 0;
    if (pause_milliseconds < 0 || milliseconds < pause_milliseconds) pause_milliseconds = milliseconds;
}

void net_waiter::no_wait() { skip = true; }

// The poll timeout: the nearer of the pause and the deadline.
int net_waiter::timeout_milliseconds()
{
    const int timeout = deadline_milliseconds();
    return pause_milliseconds >= 0 && pause_milliseconds < timeout ? pause_milliseconds : timeout;
}

// Milliseconds to the deadline, rounded up so that the wake finds it reached; at most the cap.
int net_waiter::deadline_milliseconds()
{
    if (!has_deadline) return cap_milliseconds;
    net_time now;
    now.set_monotonic_now();
    net_time left = deadline;
    if (left.diff(now) <= 0) return 0;
    const struct timeval *rest = left.get_timeval();
    if (rest->tv_sec >= cap_milliseconds / 1000 + 1) return cap_milliseconds;
    long milliseconds = static_cast<long>(rest->tv_sec) * 1000 + (rest->tv_usec + 999) / 1000;
    return milliseconds < cap_milliseconds ? static_cast<int>(milliseconds) : cap_milliseconds;
}

void net_waiter::forget_plan()
{
    watched_count = 0;
    has_deadline = false;
    pause_milliseconds = -1;
    skip = false;
}

int net_waiter::wait()
{
    int result = 0;
    polled_count = 0;
    if (skip || wake_fd == -1) {
        sched_yield();
    } else {
        polled_count = watched_count;
        if (was_active && spins == SPIN_WHEN_ACTIVE) result = spin();
        if (result == 0) result = sleep(timeout_milliseconds());
    }
    was_active = result != 0;
    forget_plan();
    return result;
}

// WOKEN when a wake came since the last look (it is taken), else 0.
int net_waiter::take_wake() { return wake_pending.exchange(false) ? WOKEN : 0; }

// One poll of the wake descriptor and the watched ones; a wake that came through the
// descriptor is drained. WOKEN | READY.
int net_waiter::poll_watched(int timeout)
{
    for (int i = 0; i <= watched_count; ++i) watched[i].revents = 0;
    int ready = poll(watched, static_cast<nfds_t>(watched_count) + 1, timeout);
    int result = 0;
    if (ready > 0 && (watched[0].revents & POLLIN)) {
        uint64_t count;
        ssize_t drained = read(wake_fd, &count, sizeof count);
        (void)drained;
        --ready;
    }
    if (ready > 0) result |= READY;
    return result | take_wake();
}

// Waits up to `timeout` milliseconds; a wake already flagged only lets the descriptors be
// looked at. WOKEN | READY.
int net_waiter::sleep(int timeout)
{
    sleeping.store(true);
    if (wake_pending.load()) timeout = 0;
    int result = poll_watched(timeout);
    sleeping.store(false);
    return result;
}

// Looks without sleeping for spin_microseconds, or until the deadline, whichever is first. A
// flagged wake ends it without a system call.
int net_waiter::spin()
{
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (int woken = take_wake()) {
            for (int i = 0; i <= watched_count; ++i) watched[i].revents = 0;
            return woken;
        }
        if (int result = poll_watched(0)) return result;
        if (timeout_milliseconds() == 0) return 0;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent_ns = (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
        if (spent_ns >= spin_microseconds * 1000L) return 0;
        sched_yield();
    }
}

short net_waiter::ready_events(int fd) const
{
    for (int i = 1; i <= polled_count; ++i)
        if (watched[i].fd == fd) return watched[i].revents;
    return 0;
}

// ---- thread body ----

void net_thread_begin()
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

namespace {

// The pause runs with cancellation disabled. Were it a cancellation point, a stop would have
// to reach a thread in poll by a signal, and a signal that comes as the call starts can be
// lost (it is under an emulator): the stop would then wait for ever. With cancellation
// disabled, pthread_cancel only sets the thread's flag, which these looks find.
void look_for_cancel()
{
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

template <typename Pause>
void cancel_window(void (*cleanup)(void *), void *argument, bool timed_flush, Pause pause)
{
    // The flush writes, and a write is a cancellation point: flush before the window opens so
    // that a stop never ends the thread half-way through a log line.
    if (timed_flush) log_timed_flush();
    pthread_cleanup_push(cleanup, argument);
    look_for_cancel();
    pause();
    look_for_cancel();
    pthread_cleanup_pop(0);
}

}  // namespace

void net_thread_cancel_window(void (*cleanup)(void *), void *argument, bool timed_flush)
{
    cancel_window(cleanup, argument, timed_flush, [] { sched_yield(); });
}

void net_thread_cancel_window(void (*cleanup)(void *), void *argument, net_waiter &waiter,
                              bool timed_flush)
{
    cancel_window(cleanup, argument, timed_flush, [&] { waiter.wait(); });
}

void net_thread_no_cleanup(void *) {}
