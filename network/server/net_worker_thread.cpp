#include "network/server/net_worker_thread.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "network/system/net_logging.h"
#include "network/system/net_thread.h"

static const char source_path[] = "network/server/net_worker_thread";

// How long an idle worker sleeps between two looks for a hand-over.
static const struct timespec idle_poll = {0, 10000000};

net_worker_thread::net_worker_thread()
{
    status.entering = 0;
    if (status_lock.init() != 0 || param_lock.init() != 0) {
        NET_ERROR_REPORT();
        return;
    }
    locks_ready = true;
    init_status(BOOT);
}

net_worker_thread::~net_worker_thread()
{
    if (status_lock.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
    if (param_lock.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
}

bool net_worker_thread::start()
{
    // Without its locks the object cannot keep its status safely; it was reported at
    // construction.
    if (!locks_ready) return false;
    self = this;
    return net_thread_create(&thread, thread_main, &self);
}

bool net_worker_thread::stop() { return net_thread_stop(thread); }

int net_worker_thread::get_status()
{
    NET_SHARED(status_lock);
    return status.status;
}

void net_worker_thread::request_status(int s)
{
    NET_EXCLUSIVE(status_lock);
    status.request(s);
}

void net_worker_thread::init_status(int s)
{
    NET_EXCLUSIVE(status_lock);
    status.prev_status = status.status;
    status.status = s;
    status.next_status = s;
    status.entering = 1;
}

void net_worker_thread::advance_status()
{
    NET_EXCLUSIVE(status_lock);
    status.advance();
}

bool net_worker_thread::is_entering()
{
    NET_SHARED(status_lock);
    return status.entering != 0;
}

void net_worker_thread::clear_entering()
{
    NET_EXCLUSIVE(status_lock);
    status.entering = 0;
}

bool net_worker_thread::hand_over(int socket)
{
    uint32_t entries_before;
    {
        NET_SHARED(status_lock);
        if (status.status != OFFLINE) return false;
        entries_before = online_entries;
    }
    {
        NET_EXCLUSIVE(param_lock);
        if (hand_over_pending) return false;
        hand_over_pending = 1;
        hand_over_socket = socket;
    }
    // A short service (ONLINE, DISCONNECT, OFFLINE again) can be over before this thread
    // looks, so the count of ONLINE entries tells too that the socket was taken.
    while (is_hand_over_waiting(entries_before)) sched_yield();
    return true;
}

bool net_worker_thread::is_hand_over_waiting(uint32_t before)
{
    NET_SHARED(status_lock);
    return status.status == OFFLINE && online_entries == before;
}

int net_worker_thread::on_connect(int, int) { return raise(SIGTRAP); }

int net_worker_thread::on_disconnect() { return raise(SIGTRAP); }

int net_worker_thread::on_online() { return 0; }

void *net_worker_thread::thread_main(void *self_address)
{
    net_worker_thread *worker = *static_cast<net_worker_thread **>(self_address);
    net_thread_begin();
    for (;;) {
        worker->run_pass();
        net_thread_cancel_window(net_thread_no_cleanup, nullptr);
    }
    return nullptr;
}

bool net_worker_thread::begin_pass(int32_t *current)
{
    NET_EXCLUSIVE(status_lock);
    bool entering = status.enter_next();
    *current = status.status;
    if (entering && status.status == ONLINE) ++online_entries;
    return entering;
}

void net_worker_thread::run_pass()
{
    int32_t current;
    bool entering = begin_pass(&current);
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
}

void net_worker_thread::pass_boot(bool entering)
{
    if (entering) {
        NET_EXCLUSIVE(param_lock);
        hand_over_pending = 0;
    }
    request_status(OFFLINE);
}

void net_worker_thread::pass_offline()
{
    int socket;
    if (take_hand_over(&socket)) {
        on_connect(socket, socket);
        request_status(ONLINE);
    }
    nanosleep(&idle_poll, nullptr);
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
    }
}

void net_worker_thread::pass_disconnect(bool entering)
{
    if (entering) {
        int socket;
        {
            NET_SHARED(param_lock);
            socket = hand_over_socket;
        }
        shutdown(socket, SHUT_RDWR);
        if (close(socket) != 0) NET_ERROR_REPORT();
    }
    request_status(OFFLINE);
}
