// The server end of a fake peer: one socket bound to an IPv4 address and port.
#pragma once

#include <stdint.h>

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) with SO_REUSEADDR, bound to `address`
// (network order, e.g. htonl(INADDR_LOOPBACK) or inet_addr("10.77.0.1")) and `port` (0 lets
// the system pick); a stream socket also listens with `backlog`. -1 when a step failed (the
// socket is closed then).
int open_bound_socket(int type, uint32_t address, uint16_t port, int backlog = 8);

// The port the socket is bound to, or 0.
uint16_t bound_port_of(int fd);
