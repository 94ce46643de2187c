// The few socket calls whose failures are hard to provoke on a real socket go through this
// table, so that a test can make them fail with EAGAIN, EINTR or a hard error. Everything
// else calls the system directly. Replace entries only while no I/O thread runs.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>

struct net_socket_call_table {
    ssize_t (*recv)(int fd, void *buffer, size_t length, int flags);
    int (*recvmmsg)(int fd, struct mmsghdr *messages, unsigned int count, int flags, struct timespec *timeout);
    ssize_t (*send)(int fd, const void *buffer, size_t length, int flags);
    ssize_t (*sendto)(int fd, const void *buffer, size_t length, int flags,
                      const struct sockaddr *address, socklen_t address_length);
};

extern net_socket_call_table net_socket_calls;

// Puts the system's own calls back.
void net_socket_calls_reset();

// A call that failed with `error` must only wait (nothing to take or no room yet, or a signal
// came): no failure of the socket.
inline bool net_call_must_wait(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
