/*
 * Runs the worker as a state machine that moves forward one pass at a time. The thread loops over
 * run_pass, which dispatches on the status the machine reports: BOOT clears any stale hand-over,
 * OFFLINE takes a pending socket and calls on_connect, ONLINE calls on_online each pass, and
 * DISCONNECT shuts the socket down and closes it. The owner and the thread share hand_over_pending
 * and hand_over_socket under param_lock. hand_over stores them, wakes the thread, then blocks
 * until the status leaves OFFLINE or online_entries moves. Each pass ends in a cancel window that
 * waits as the pass declared on waiter.
 */
#include "network/server/net_worker_thread.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/system/net_logging.h"
#include "network/system/net_thread.h"

static const char source_path[] = "network/server/net_worker_thread";

// Without both locks, locks_ready stays false and start refuses. The status is initialised only
// once the locks exist.
net_worker_thread::net_worker_thread() : net_thread_status(BOOT, source_path, &waiter)
{
    if (machine.create() != 0 || param_lock.init() != 0) {
        NET_ERROR_REPORT();
        return;
    }
    locks_ready = true;
    init_status(BOOT);
}

net_worker_thread::~net_worker_thread()
{
    if (machine.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
    if (param_lock.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
}

bool net_worker_thread::start()
{
    // Without its locks the object cannot keep its status safely; it was reported at
    // construction.
    if (!locks_ready) return false;
    // The thread receives the address of the self field and reads the object pointer from it.
    return runner.start(thread_main, &self);
}

bool net_worker_thread::stop() { return runner.stop(); }

bool net_worker_thread::hand_over(int socket)
{
    // The count is read before the status check, so any ONLINE entry after this point shows as a
    // change, even one that is already over by the time the wait looks.
    uint32_t entries_before = online_entries.load();
    if (get_status() != OFFLINE) return false;
    {
        NET_EXCLUSIVE(param_lock);
        // Only one hand-over may wait. A second call before the thread takes the first returns
        // false and leaves the first socket stored.
        if (hand_over_pending) return false;
        hand_over_pending = 1;
        hand_over_socket = socket;
    }
    waiter.wake();
    // A short service (ONLINE, DISCONNECT, OFFLINE again) can be over before this thread
    // looks, so the count of ONLINE entries tells too that the socket was taken.
    machine.wait_until([&] { return !is_hand_over_waiting(entries_before); });
    return true;
}

bool net_worker_thread::is_hand_over_waiting(uint32_t before)
{
    return get_status() == OFFLINE && online_entries.load() == before;
}

int net_worker_thread::on_connect(int, int) { return raise(SIGTRAP); }

int net_worker_thread::on_disconnect() { return raise(SIGTRAP); }

int net_worker_thread::on_online() { return 0; }

void *net_worker_thread::thread_main(void *self_address)
{
    // The argument is the address of self, so one dereference gives the worker.
    net_worker_thread *worker = *static_cast<net_worker_thread **>(self_address);
    net_thread_begin();
    for (;;) {
        worker->run_pass();
        // Each pass ends here: this is where the pass's declared wait happens, and the only point
        // where the thread may be cancelled.
        net_thread_cancel_window(net_thread_no_cleanup, nullptr, worker->waiter);
    }
    return nullptr;
}

void net_worker_thread::run_pass()
{
    int32_t current;
    // begin_pass tells whether this pass is the first in a newly entered status. The ONLINE entry
    // is counted here, before any hook runs.
    bool entering = machine.begin_pass(&current);
    if (entering && current == ONLINE) ++online_entries;
    switch (current) {
    case BOOT:
        pass_boot(entering);
        break;
    case OFFLINE:
        pass_offline();
        break;
    case ONLINE:
        pass_online();
        break;
    case DISCONNECT:
        pass_disconnect(entering);
        break;
    default:
        break;
    }
    // A change takes effect at the top of the next pass: run it at once. OFFLINE waits for the
    // wake of a hand-over.
    if (machine.is_entering()) waiter.no_wait();
}

void net_worker_thread::pass_boot(bool entering)
{
    if (entering) {
        NET_EXCLUSIVE(param_lock);
        // Clears any leftover pending flag on entry to BOOT, so OFFLINE starts with no hand-over
        // waiting.
        hand_over_pending = 0;
    }
    request_status(OFFLINE);
}

void net_worker_thread::pass_offline()
{
    int socket;
    if (take_hand_over(&socket)) {
        // The socket stays in hand_over_socket, where pass_online and pass_disconnect read it back
        // under the shared lock.
        on_connect(socket, socket);
        request_status(ONLINE);
    }
}

bool net_worker_thread::take_hand_over(int *socket)
{
    NET_EXCLUSIVE(param_lock);
    if (!hand_over_pending) return false;
    hand_over_pending = 0;
    *socket = hand_over_socket;
    return true;
}

void net_worker_thread::pass_online()
{
    if (on_online() == 0) {
        on_disconnect();
        request_status(DISCONNECT);
        return;
    }
    // A wait that on_online already declared through pass_waiter is kept. Only an empty plan gets
    // the default wait for input on the socket.
    if (waiter.has_plan()) return;
    int socket;
    {
        NET_SHARED(param_lock);
        socket = hand_over_socket;
    }
    waiter.watch(socket, POLLIN);
}

void net_worker_thread::pass_disconnect(bool entering)
{
    if (entering) {
        int socket;
        {
            NET_SHARED(param_lock);
            socket = hand_over_socket;
        }
        // shutdown before close ends the connection for the peer in both directions, whether or
        // not other descriptors refer to the socket.
        shutdown(socket, SHUT_RDWR);
        if (close(socket) != 0) NET_ERROR_REPORT();
    }
    // Both paths go to OFFLINE, where the next pass looks for a new hand-over.
    request_status(OFFLINE);
}
