// What the two LAN queries (enumeration string, IP search) share.
#pragma once

#include "network/system/net_time.h"

class net_waiter;

// The shared shape of both LAN queries: work due at once, or the answer and its time-out.
void declare_query_wait(net_waiter &waiter, bool work_due, bool polling, int socket,
                        const net_time &poll_start, long timeout_seconds);
