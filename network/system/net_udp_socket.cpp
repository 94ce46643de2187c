/*
 * Creates one IPv4 UDP socket through a fixed order of optional steps (bind, broadcast permission,
 * connect). On the first failing step it closes the descriptor, so the caller gets -1 with that
 * call's errno.
 */
#include "network/system/net_udp_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// true when the step succeeded; otherwise the socket is closed with errno kept for the caller.
bool step_done(int fd, int result)
{
    if (result == 0) return true;
    // close can itself change errno, so the failing step's code is saved first and put back
    // afterwards.
    const int error = errno;
    close(fd);
    errno = error;
    return false;
}

}  // namespace

int net_udp_open(const struct sockaddr_in *local, bool broadcast, const struct sockaddr_in *peer)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd == -1) return -1;
    if (local != nullptr &&
        !step_done(fd, bind(fd, reinterpret_cast<const struct sockaddr *>(local), sizeof *local))) {
        return -1;
    }
    const int on = 1;
    if (broadcast && !step_done(fd, setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on))) {
        return -1;
    }
    if (peer != nullptr &&
        !step_done(fd, connect(fd, reinterpret_cast<const struct sockaddr *>(peer), sizeof *peer))) {
        return -1;
    }
    return fd;
}
