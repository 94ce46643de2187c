// A thread that serves one already connected socket at a time. The owner hands a socket to an
// idle worker; the worker calls on_connect, then on_online once per pass until it returns 0,
// then on_disconnect, shuts the socket down, closes it and is idle again. The socket belongs to
// the worker from the moment it is taken until it is closed. The hooks run on the worker's
// thread only; the other operations are for the owner's thread.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "network/system/net_function.h"
#include "network/system/net_lock.h"
#include "network/system/net_locked_status.h"
#include "network/system/net_thread.h"

class net_worker_thread : public net_function, public net_thread_status {
public:
    enum : int32_t { BOOT = 0, OFFLINE = 1, ONLINE = 2, DISCONNECT = 3 };

    net_worker_thread();
    // Destroys the locks; neither stops the thread nor closes a socket (call stop first).
    ~net_worker_thread() override;

    // true as soon as the thread exists (it does not wait for the first pass); false when the
    // thread could not be created ("pthread_create: failed"), a lock could not be created, or
    // the thread already runs.
    bool start();
    // Cancel at the end of the current pass, then join. false when either failed or no thread
    // runs. A socket being served stays open and no hook is called.
    bool stop();
    // get_status, request_status, init_status, advance_status, is_entering, clear_entering:
    // net_thread_status (request_status and init_status wake the thread).
    // true once the idle worker has taken `socket` and started serving it; false (nothing
    // stored) when the worker is not OFFLINE or another hand-over is still pending.
    bool hand_over(int socket);

protected:
    // Service of a socket begins; both arguments are the socket. Result ignored. The base
    // raises SIGTRAP: every worker provides it.
    virtual int on_connect(int read_fd, int write_fd);
    // Service has ended; the socket is still open. Result ignored. The base raises SIGTRAP.
    virtual int on_disconnect();
    // One pass of work on the socket: nonzero keeps serving, 0 ends. The base ends at once.
    // The pass then waits for input on the socket, unless the hook declared in pass_waiter()
    // what it waits for.
    virtual int on_online();

    // What the end of this pass waits for (worker thread only).
    net_waiter &pass_waiter() { return waiter; }

private:
    static void *thread_main(void *self_address);
    void run_pass();
    void pass_boot(bool entering);
    void pass_offline();
    void pass_online();
    void pass_disconnect(bool entering);
    // true with the pending hand-over's socket in `socket` (now taken); false when none waits.
    bool take_hand_over(int *socket);
    // Status still OFFLINE and ONLINE not entered since `online_entries` was `before`.
    bool is_hand_over_waiting(uint32_t before);

    net_worker_thread *self = this;  // the thread's argument; never written again
    net_rwlock param_lock;
    net_waiter waiter;
    net_thread_runner runner{&waiter};
    // Times ONLINE was entered; lets hand_over see its socket taken even when the service was
    // already over before it looked. Counted as ONLINE is entered, before its first hook.
    std::atomic<uint32_t> online_entries{0};
    uint8_t hand_over_pending = 0;  // param_lock
    int32_t hand_over_socket = -1;  // param_lock
    bool locks_ready = false;
};
