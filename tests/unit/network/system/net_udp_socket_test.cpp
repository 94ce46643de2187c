/*
 * Tests net_udp_open, which makes a UDP socket that can be bound, given broadcast and connected.
 * Failure rows check that the call returns -1, leaves the failing step's errno and opens no
 * descriptor. Success cases read back the socket type, protocol, close-on-exec flag, broadcast
 * option, bound port and peer. Small helpers build IPv4 addresses, count open descriptors and read
 * integer socket options.
 */
#include "network/system/net_udp_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/bound_socket.h"

namespace {

sockaddr_in ipv4(const char *address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address);
    a.sin_port = htons(port);
    return a;
}

int open_descriptors()
{
    // The count includes "." and ".." and the directory's own descriptor; callers only compare two
    // counts, so these cancel out.
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

int socket_option(int fd, int option)
{
    int value = -1;
    socklen_t length = sizeof value;
    // Returns -1 when the option can't be read, which is never one of the 0 or 1 values the tests
    // expect.
    if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
    return value;
}

// Every step that can fail: -1 with that step's errno, and no descriptor left open.
TEST(UdpSocket, FailedStepGivesMinusOneWithItsErrnoAndLeavesNothingOpen)
{
    // Keeps a loopback port bound for the whole test, so binding a second socket to it must fail
    // with EADDRINUSE.
    const int holder = open_bound_socket(SOCK_DGRAM, htonl(INADDR_LOOPBACK), 0);
    ASSERT_NE(holder, -1);
    const sockaddr_in taken = ipv4("127.0.0.1", bound_port_of(holder));
    const sockaddr_in any = ipv4("0.0.0.0", 0);
    const sockaddr_in everyone = ipv4("255.255.255.255", 30600);
    struct row {
        const char *name;
        const sockaddr_in *local;
        bool broadcast;
        const sockaddr_in *peer;
        int error;
    } rows[] = {
        {"bind to a port in use", &taken, false, nullptr, EADDRINUSE},
        {"connect to the broadcast address without broadcast", &any, false, &everyone, EACCES},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const int before = open_descriptors();
        // Cleared first so that a leftover errno from an earlier call can't match the expected
        // value.
        errno = 0;
        EXPECT_EQ(net_udp_open(r.local, r.broadcast, r.peer), -1);
        EXPECT_EQ(errno, r.error);
        EXPECT_EQ(open_descriptors(), before);
    }
    close(holder);
}

TEST(UdpSocket, SocketHasWhatWasAsked)
{
    const sockaddr_in loopback = ipv4("127.0.0.1", 0);
    const sockaddr_in everyone = ipv4("255.255.255.255", 30500);
    // Gives the connect a real loopback port as its peer.
    const int peer_socket = open_bound_socket(SOCK_DGRAM, htonl(INADDR_LOOPBACK), 0);
    ASSERT_NE(peer_socket, -1);
    const sockaddr_in peer = ipv4("127.0.0.1", bound_port_of(peer_socket));

    const int plain = net_udp_open(nullptr, false, nullptr);
    ASSERT_NE(plain, -1);
    EXPECT_EQ(socket_option(plain, SO_TYPE), SOCK_DGRAM);
    EXPECT_EQ(socket_option(plain, SO_PROTOCOL), IPPROTO_UDP);
    EXPECT_NE(fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(socket_option(plain, SO_BROADCAST), 0);
    EXPECT_EQ(bound_port_of(plain), 0);
    close(plain);

    // Bound, then connected: the kernel keeps the local address given.
    const int connected = net_udp_open(&loopback, false, &peer);
    ASSERT_NE(connected, -1);
    sockaddr_in seen{};
    socklen_t length = sizeof seen;
    ASSERT_EQ(getpeername(connected, reinterpret_cast<sockaddr *>(&seen), &length), 0);
    EXPECT_EQ(seen.sin_addr.s_addr, peer.sin_addr.s_addr);
    EXPECT_EQ(seen.sin_port, peer.sin_port);
    // Binding to port 0 makes the kernel pick a free port, so a nonzero port shows the bind took
    // place.
    EXPECT_NE(bound_port_of(connected), 0);
    close(connected);

    // Broadcast is allowed before the connect, so a socket may be connected to everyone.
    const int broadcaster = net_udp_open(nullptr, true, &everyone);
    ASSERT_NE(broadcaster, -1);
    EXPECT_EQ(socket_option(broadcaster, SO_BROADCAST), 1);
    close(broadcaster);
    close(peer_socket);
}

}  // namespace
