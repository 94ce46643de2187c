/*
 * Opens an IPv4 socket bound to a given address and port, and makes it listen when it is a stream
 * socket. bound_port_of reads back the port a socket got, which is how a caller learns the port
 * the system picked for port 0.
 */
#include "support/bound_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int open_bound_socket(int type, uint32_t address, uint16_t port, int backlog)
{
    int fd = socket(AF_INET, type, 0);
    if (fd == -1) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = address;
    // listen runs only once bind has succeeded, and only for stream sockets. A failure at either
    // step closes the descriptor.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0 ||
        (type == SOCK_STREAM && listen(fd, backlog) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t bound_port_of(int fd)
{
    struct sockaddr_in local {};
    socklen_t length = sizeof local;
    // 0 comes both from a failing getsockname and from a socket that is not yet bound.
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}
