// Base of a background job that needs a thread of its own but no connection: the thread runs
// on_boot once, then on_work once per pass until it returns 0, then on_done, and idles until it
// is stopped. Derived classes provide the hooks; they run on the job's thread only.
// start, stop, get_status and request_status may be called from any thread.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "network/system/net_function.h"
#include "network/system/net_locked_status.h"
#include "network/system/net_thread.h"

class net_nconnect_thread : public net_function, private net_thread_status {
public:
    enum : int32_t { BOOT = 0, WORK = 1, DONE = 2, ERROR = 3 };

    net_nconnect_thread();
    // Destroys the lock; neither stops the thread nor waits for it (call stop first).
    ~net_nconnect_thread() override;

    // true once the thread has left BOOT (on_boot has run); false when the thread could not be
    // created ("pthread_create: failed"), the object's lock could not be created, or the
    // thread already runs.
    bool start();
    // Cancel at the end of the current pass, then join. false when either failed or no
    // thread runs.
    bool stop();
    using net_thread_status::get_status;
    // Takes effect at the top of the next pass (the thread is woken); the last request before
    // it wins.
    using net_thread_status::request_status;

protected:
    // Runs once in the first pass. The base raises SIGTRAP: every job provides it.
    virtual void on_boot();
    // Runs once after on_work returned 0. The base raises SIGTRAP.
    virtual void on_done();
    // One step of the job: nonzero keeps working, 0 finishes. The base finishes at once.
    // A job that waits for something declares it in pass_waiter(); a job that declares
    // nothing is called again at once.
    virtual int on_work();

    // What the end of this pass waits for (job thread only).
    net_waiter &pass_waiter() { return waiter; }

private:
    static void *thread_main(void *self_address);
    static void cancel_cleanup(void *self_address);
    void run_pass();

    net_nconnect_thread *self = this;  // the thread's argument; never written again
    net_waiter waiter;
    net_thread_runner runner{&waiter};
    bool lock_ready = false;
};
