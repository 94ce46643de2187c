// The status machine of a thread class, shared between its own thread and the threads that
// ask it for changes: every operation holds the writer-preference status lock, and a failed
// lock is reported with the owner's source path.
#pragma once

#include <stdint.h>

#include "network/system/net_lock.h"
#include "network/system/net_status.h"

class net_locked_status {
public:
    net_locked_status(int32_t initial, const char *owner_source)
        : machine(initial), source(owner_source)
    {
    }

    // 0, or the error of creating / destroying the lock (errno set for the report).
    int create() { return lock.init(); }
    int destroy() { return lock.destroy(); }

    int32_t get();
    // Takes effect at the top of the next pass.
    void request(int32_t s);
    // Makes `s` current and next at once, with its entry actions due.
    void init(int32_t s);
    // Top of a pass: a requested status becomes current (the entering flag stays up).
    void advance();
    // advance() and the new status, in one hold.
    int32_t advance_and_get();
    bool is_entering();
    void clear_entering();
    // Branch start: true once after each change (clears the flag).
    bool take_entry();
    // Top of a pass: advance and take the entry in one hold, so that a status requested by
    // another thread meanwhile is kept for the next pass. true on entry; the status in
    // `current`.
    bool begin_pass(int32_t *current);

private:
    net_rwlock lock;
    net_status_machine machine;
    const char *source;
};
