/*
 * Runs a background job's thread as a small state machine. start launches thread_main and returns
 * once the status has left BOOT. thread_main then repeats run_pass and waits on the pass waiter.
 * Each pass reads the status from machine and runs the hook for it. stop cancels the thread in the
 * window between passes and joins it.
 */
#include "network/client/net_nconnect_thread.h"

#include <signal.h>
#include <stdint.h>

#include "network/system/net_logging.h"
#include "network/system/net_thread.h"

static const char source_path[] = "network/client/net_nconnect_thread";

static const char *const status_names[] = {"BOOT", "WORK", "DONE", "ERROR"};

net_nconnect_thread::net_nconnect_thread() : net_thread_status(BOOT, source_path, &waiter)
{
    log_trace("CONST");
    if (machine.create() != 0) {
        NET_ERROR_REPORT();
        return;
    }
    lock_ready = true;
}

net_nconnect_thread::~net_nconnect_thread()
{
    if (machine.destroy() != 0) log_printf("section destroy: failed");
    log_trace("DEST");
}

bool net_nconnect_thread::start()
{
    // Without its lock the object cannot keep its status safely; it was reported at
    // construction.
    if (!lock_ready) return false;
    if (!runner.start(thread_main, &self)) return false;
    // Blocks until the status is no longer BOOT, so on_boot has already run by the time start
    // returns true.
    machine.wait_until([&] { return get_status() != BOOT; });
    return true;
}

bool net_nconnect_thread::stop() { return runner.stop(); }

void net_nconnect_thread::on_boot() { raise(SIGTRAP); }

void net_nconnect_thread::on_done() { raise(SIGTRAP); }

int net_nconnect_thread::on_work() { return 0; }

void *net_nconnect_thread::thread_main(void *self_address)
{
    // The argument points at the member self, not at the object, so one dereference yields the
    // job.
    net_nconnect_thread *job = *static_cast<net_nconnect_thread **>(self_address);
    net_thread_begin();
    log_trace("child entry point");
    log_trace("this = %lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(job)));
    for (;;) {
        job->run_pass();
        // Cancellation happens only here, after a pass, so a hook is never cut off partway
        // through.
        net_thread_cancel_window(cancel_cleanup, self_address, job->waiter);
    }
    return nullptr;
}

void net_nconnect_thread::cancel_cleanup(void *self_address)
{
    net_nconnect_thread *job = *static_cast<net_nconnect_thread **>(self_address);
    log_trace("child cancel point");
    log_trace("this = %lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(job)));
}

void net_nconnect_thread::run_pass()
{
    int32_t current;
    bool entering = machine.begin_pass(&current);
    // The range check keeps the status_names lookup within its four entries.
    if (entering && current >= BOOT && current <= ERROR)
        log_trace("--- status %s", status_names[current]);
    switch (current) {
    case BOOT:
        on_boot();
        request_status(WORK);
        break;
    case WORK:
        // A job that returns 0 runs on_done once, and DONE then leaves it idle.
        if (on_work() == 0) {
            on_done();
            request_status(DONE);
        } else if (!waiter.has_plan()) {
            waiter.no_wait();  // the job said nothing about waiting: it goes on at once
        }
        break;
    default:  // DONE and ERROR idle until stopped
        break;
    }
    // A change takes effect at the top of the next pass: run it at once.
    if (machine.is_entering()) waiter.no_wait();
}
