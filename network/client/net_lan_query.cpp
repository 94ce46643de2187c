/*
 * Turns a LAN query's state into a waiter declaration: wake at once, or sleep on the socket until
 * the answer's time-out.
 */
#include "network/client/net_lan_query.h"

#include <poll.h>

#include "network/system/net_thread.h"

void declare_query_wait(net_waiter &waiter, bool work_due, bool polling, int socket,
                        const net_time &poll_start, long timeout_seconds)
{
    if (work_due) {
        waiter.no_wait();
    } else if (polling) {
        waiter.watch(socket, POLLIN);
        waiter.wake_after(poll_start, timeout_seconds);
    }
}
