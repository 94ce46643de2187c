// The status machine of a thread class, shared between its own thread and the threads that
// ask it for changes: every operation holds the writer-preference status lock. A failed lock
// is reported with the owner's source path and the line of the owner's call (each operation
// takes the caller's line by default), so that file and line always agree.
//
// Threads that wait for the owner thread to move on (start, a hand-over, a disconnect) sleep
// until the next status change instead of polling.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "network/system/net_lock.h"
#include "network/system/net_status.h"
#include "network/system/net_thread.h"

class net_locked_status {
public:
    net_locked_status(int32_t initial, const char *owner_source);
    ~net_locked_status();
    net_locked_status(const net_locked_status &) = delete;
    net_locked_status &operator=(const net_locked_status &) = delete;

    // 0, or the error of creating / destroying the lock (errno set for the report).
    int create() { return lock.init(); }
    int destroy() { return lock.destroy(); }

    int32_t get(int line = __builtin_LINE());
    // Takes effect at the top of the next pass.
    void request(int32_t s, int line = __builtin_LINE());
    // Makes `s` current and next at once, with its entry actions due.
    void init(int32_t s, int line = __builtin_LINE());
    // Top of a pass: a requested status becomes current (the entering flag stays up).
    void advance(int line = __builtin_LINE());
    // advance() and the new status, in one hold.
    int32_t advance_and_get(int line = __builtin_LINE());
    bool is_entering(int line = __builtin_LINE());
    void clear_entering(int line = __builtin_LINE());
    // Branch start: true once after each change (clears the flag).
    bool take_entry(int line = __builtin_LINE());
    // Top of a pass, the way every thread class steps its status: advance and take the entry
    // in one hold, so that a status requested by another thread meanwhile is kept for the next
    // pass. true on entry; the status in `current`. (advance, is_entering, clear_entering and
    // take_entry are the same steps one at a time, for an owner that steps by hand.)
    bool begin_pass(int32_t *current, int line = __builtin_LINE());

    // Returns once `done()` holds, looking again after every status change (and at least every
    // `recheck_milliseconds`, for conditions that change without one). Not a cancellation
    // point, as the yield loop it replaces was not.
    template <typename Done>
    void wait_until(Done done)
    {
        for (;;) {
            uint32_t seen = change_count();
            if (done()) return;
            wait_change(seen);
        }
    }

    static constexpr int recheck_milliseconds = 100;

    // How many changes have taken effect so far.
    uint32_t change_count();
    // Returns once the count differs from `seen`, or after `recheck_milliseconds`.
    void wait_change(uint32_t seen);

protected:
    net_rwlock lock;

private:
    // Called after a change took effect, with the status lock released.
    void changed();

    net_status_machine machine;
    const char *source;
    pthread_mutex_t change_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t change_signal;
    uint32_t changes = 0;  // change_mutex
};

// The status operations a thread class offers its owner, each under the class's status lock
// (see net_locked_status; a failed lock names the owner's file and the line of the call).
// The class's own passes step `machine` itself (begin_pass).
class net_thread_status {
public:
    net_thread_status(const net_thread_status &) = delete;
    net_thread_status &operator=(const net_thread_status &) = delete;

    // The current status.
    int get_status(int line = __builtin_LINE());
    // Records `s` as the next status; it becomes current at the top of the next pass.
    void request_status(int s, int line = __builtin_LINE());
    // Makes `s` current and next at once, with its entry actions due.
    void init_status(int s, int line = __builtin_LINE());
    // Top of a pass: a requested status becomes current (the entering flag stays up).
    void advance_status(int line = __builtin_LINE());
    // True while the current status's entry actions are due.
    bool is_entering(int line = __builtin_LINE());
    void clear_entering(int line = __builtin_LINE());

protected:
    // `wake`: the waiter of the thread that steps the status, woken by request_status and
    // init_status so that an owner's change does not wait for the thread's idle cap; null
    // when the thread looks often enough by itself.
    net_thread_status(int32_t initial, const char *owner_source, net_waiter *wake);
    ~net_thread_status() = default;

    net_locked_status machine;

private:
    net_waiter *wake;
};
