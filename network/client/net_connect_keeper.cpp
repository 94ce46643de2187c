/*
 * Keeps a connection up through a small state machine: it asks the connect thread to connect,
 * waits for the outcome, marks being online with an optional keeper file, and after going offline
 * waits interval_seconds before asking again. The owner alternates step and wait, where wait
 * blocks on the thread's status change or, while offline, on the retry deadline.
 */
#include "network/client/net_connect_keeper.h"

#include <fcntl.h>
#include <unistd.h>

#include "network/client/net_connect_thread.h"
#include "network/system/net_logging.h"
#include "network/system/net_text.h"

net_connect_keeper::net_connect_keeper(net_connect_thread *thread, const char *host,
                                       const char *keeper_file, int port, int timeout_seconds,
                                       int interval_seconds, int nagle)
    : thread(thread),
      host(),
      keeper_file(),
      port(port),
      timeout_seconds(timeout_seconds),
      interval_seconds(interval_seconds),
      nagle(nagle),
      machine(KEEP_START)
{
    copy_text(this->host, host, sizeof this->host);
    if (keeper_file != nullptr) copy_text(this->keeper_file, keeper_file, sizeof this->keeper_file);
}

net_connect_keeper::~net_connect_keeper()
{
    // Blocks until the thread has disconnected, so the thread must still exist when the keeper is
    // destroyed.
    thread->request_disconnect();
    thread->wait_disconnect_done();
}

void net_connect_keeper::request()
{
    thread->request_connect(host, port, timeout_seconds, nagle);
}

void net_connect_keeper::wait()
{
    if (machine.entering) return;  // the next step has a change to make
    if (machine.status == KEEP_WAIT) {
        waiter.wake_after(offline_since, interval_seconds);
        waiter.wait();
        return;
    }
    thread->wait_status_change();
}

void net_connect_keeper::step()
{
    bool entry = machine.enter_next();
    switch (machine.status) {
    case KEEP_START:
        request();
        machine.request(KEEP_CONNECTING);
        break;
    case KEEP_CONNECTING:
        // Stays here across steps until the attempt finishes; a failed attempt goes to KEEP_WAIT.
        if (!thread->is_connect_done()) break;
        machine.request(thread->is_online() ? KEEP_ONLINE : KEEP_WAIT);
        break;
    case KEEP_ONLINE:
        if (entry && has_keeper_file()) {
            // Only on entry: the file is created or truncated empty to mark being online, and a
            // failed open is ignored.
            int fd = open(keeper_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd != -1) close(fd);
        }
        if (!thread->is_online()) machine.request(KEEP_WAIT);
        break;
    case KEEP_WAIT: {
        if (entry) {
            offline_since.set_monotonic_now();
            // With interval 5, the first step 5 or more seconds after entering asks to reconnect.
            if (has_keeper_file()) unlink(keeper_file);
        }
        long seconds = net_seconds_since(offline_since);
        if (seconds >= interval_seconds) {
            log_trace("KEEPER SEC = %d", static_cast<int>(seconds));
            request();
            machine.request(KEEP_CONNECTING);
        }
        break;
    }
    default: break;
    }
}
