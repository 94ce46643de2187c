// Keeps one connection thread connected: connects, and after the connection is lost or an
// attempt failed, tries again once `interval` whole seconds have passed. Optionally marks
// the online time with a file. No thread of its own: the owner calls step() repeatedly, and
// may sleep in wait() between steps.
#pragma once

#include "network/system/net_status.h"
#include "network/system/net_thread.h"
#include "network/system/net_time.h"

class net_connect_thread;

class net_connect_keeper {
public:
    enum keeper_status { KEEP_START = 0, KEEP_WAIT = 1, KEEP_CONNECTING = 2, KEEP_ONLINE = 3 };

    // `thread` is not owned, and must be started. `keeper_file`: a file that exists while the
    // connection is online (made on connecting, removed once it is lost), for other programs
    // to see; null or empty: no file. `timeout_seconds` and `nagle` are those of
    // request_connect; `interval_seconds`: whole seconds between a loss or failed attempt
    // and the next attempt.
    net_connect_keeper(net_connect_thread *thread, const char *host, const char *keeper_file,
                       int port, int timeout_seconds, int interval_seconds, int nagle);
    // Asks the thread to disconnect and waits until it has; leaves the keeper file alone.
    ~net_connect_keeper();
    net_connect_keeper(const net_connect_keeper &) = delete;
    net_connect_keeper &operator=(const net_connect_keeper &) = delete;

    // One pass of the keeper, on the owner's thread: asks for a connect when one is due.
    void step();
    // Sleeps until the next step may have something to do: the thread's status changed, or the
    // reconnect interval is over (at most the waiter's cap).
    void wait();

private:
    void request();
    bool has_keeper_file() const { return keeper_file[0] != '\0'; }

    net_connect_thread *thread;
    char host[256];
    char keeper_file[64];
    int port;
    int timeout_seconds;
    int interval_seconds;
    int nagle;
    net_status_machine machine;
    net_time offline_since;
    net_waiter waiter;
};
