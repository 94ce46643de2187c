/*
 * Each status operation holds the shared or exclusive status lock around one call on `machine`.
 * Calls that can make a status take effect (init, advance_and_get, begin_pass) then bump `changes`
 * under `change_mutex` and broadcast `change_signal`, with the status lock already released.
 * wait_change sleeps on that signal until the count moves or `recheck_milliseconds` pass.
 * net_thread_status forwards to the locked machine and, after request and init, wakes the stepping
 * thread's waiter.
 */
#include "network/system/net_locked_status.h"

#include <time.h>

net_locked_status::net_locked_status(int32_t initial, const char *owner_source)
    : machine(initial), source(owner_source)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // The deadline in wait_change is read from CLOCK_MONOTONIC, so the condition must use the same
    // clock; a step of the wall time then cannot stretch or cut a wait.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&change_signal, &attributes);
    pthread_condattr_destroy(&attributes);
}

net_locked_status::~net_locked_status()
{
    pthread_cond_destroy(&change_signal);
    pthread_mutex_destroy(&change_mutex);
}

int32_t net_locked_status::get(int line)
{
    net_shared_guard guard(lock, source, line);
    return machine.status;
}

void net_locked_status::request(int32_t s, int line)
{
    net_exclusive_guard guard(lock, source, line);
    machine.request(s);
}

void net_locked_status::init(int32_t s, int line)
{
    {
        net_exclusive_guard guard(lock, source, line);
        machine.init(s);
    }
    changed();
}

void net_locked_status::advance(int line) { advance_and_get(line); }

int32_t net_locked_status::advance_and_get(int line)
{
    int32_t current;
    bool entering;
    {
        net_exclusive_guard guard(lock, source, line);
        // The flag is read before advance, so a change is signalled only when it was up as this
        // call began.
        entering = machine.entering != 0;
        machine.advance();
        current = machine.status;
    }
    if (entering) changed();
    return current;
}

bool net_locked_status::is_entering(int line)
{
    net_shared_guard guard(lock, source, line);
    return machine.entering != 0;
}

void net_locked_status::clear_entering(int line)
{
    net_exclusive_guard guard(lock, source, line);
    machine.entering = 0;
}

bool net_locked_status::take_entry(int line)
{
    net_exclusive_guard guard(lock, source, line);
    return machine.take_entry();
}

bool net_locked_status::begin_pass(int32_t *current, int line)
{
    bool entering;
    {
        net_exclusive_guard guard(lock, source, line);
        entering = machine.enter_next();
        *current = machine.status;
    }
    if (entering) changed();
    return entering;
}

void net_locked_status::changed()
{
    pthread_mutex_lock(&change_mutex);
    ++changes;
    pthread_cond_broadcast(&change_signal);
    pthread_mutex_unlock(&change_mutex);
}

uint32_t net_locked_status::change_count()
{
    pthread_mutex_lock(&change_mutex);
    uint32_t count = changes;
    pthread_mutex_unlock(&change_mutex);
    return count;
}

void net_locked_status::wait_change(uint32_t seen)
{
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += recheck_milliseconds * 1000000L;
    // One carry is enough because the period is under a second. Example: 950000000 ns plus
    // 100000000 gives 1050000000, which becomes one more second and 50000000 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&change_mutex);
    // The loop absorbs spurious wakeups; a timeout or any other error ends the wait, and
    // wait_until then checks its condition again.
    while (changes == seen) {
        if (pthread_cond_timedwait(&change_signal, &change_mutex, &until) != 0) break;
    }
    pthread_mutex_unlock(&change_mutex);
    pthread_setcancelstate(cancel_state, nullptr);
}

net_thread_status::net_thread_status(int32_t initial, const char *owner_source, net_waiter *wake)
    : machine(initial, owner_source), wake(wake)
{
}

int net_thread_status::get_status(int line) { return machine.get(line); }

void net_thread_status::request_status(int s, int line)
{
    machine.request(s, line);
    if (wake != nullptr) wake->wake();
}

void net_thread_status::init_status(int s, int line)
{
    machine.init(s, line);
    if (wake != nullptr) wake->wake();
}

void net_thread_status::advance_status(int line) { machine.advance(line); }

bool net_thread_status::is_entering(int line) { return machine.is_entering(line); }

void net_thread_status::clear_entering(int line) { machine.clear_entering(line); }
