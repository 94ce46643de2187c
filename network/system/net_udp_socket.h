// UDP socket set-up, written once for every sender and receiver of datagrams. Reports nothing
// itself: each caller reports a failure in its own words and under its own source path.
#pragma once

#include <netinet/in.h>

// An IPv4 UDP socket (close-on-exec), bound to `local` when it is not null, allowed to
// broadcast when `broadcast` is true, then connected to `peer` when it is not null. The
// descriptor, which the caller owns; -1 when a step failed, with errno saying why and nothing
// left open.
int net_udp_open(const struct sockaddr_in *local, bool broadcast, const struct sockaddr_in *peer);
