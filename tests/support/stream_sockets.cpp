/*
 * Implements the test socket helpers: stream_sockets owns two descriptors filled in by
 * make_socket_pair or make_loopback_tcp, and lets the test drive the peer end with blocking sends
 * and time-bounded or non-blocking reads. Free functions open probe connections, find this
 * process's socket by port through /proc/self/fd, and query unacknowledged bytes. Failures inside
 * the makers go through gtest assertions, which return from the helper early.
 */
#include "support/stream_sockets.h"

#include <algorithm>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <thread>

namespace {

long long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Monotonic milliseconds, so deadlines are not moved by wall-clock changes.
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

}  // namespace

stream_sockets::~stream_sockets()
{
    close_ours();
    close_theirs();
}

void stream_sockets::close_ours()
{
    if (ours >= 0) close(ours);
    // Resetting to -1 makes a second close, including the destructor's, do nothing.
    ours = -1;
}

void stream_sockets::close_theirs()
{
    if (theirs >= 0) close(theirs);
    theirs = -1;
}

void stream_sockets::peer_send(const std::string &bytes) const
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process.
        ssize_t n = send(theirs, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A failing ASSERT returns from this function only, leaving the test marked failed.
        ASSERT_GT(n, 0) << "peer send failed: " << strerror(errno);
        done += static_cast<size_t>(n);
    }
}

std::string stream_sockets::peer_receive(size_t count) const
{
    std::string got;
    long long deadline = now_ms() + 5000;
    char chunk[65536];
    while (got.size() < count && now_ms() < deadline) {
        struct pollfd p = {theirs, POLLIN, 0};
        // Polls in 50 ms slices so the 5 s deadline is checked between them; a poll error also
        // just retries until the deadline.
        if (poll(&p, 1, 50) <= 0) continue;
        // Never asks for more than is still missing, so bytes past count stay queued for a later
        // read.
        ssize_t n = recv(theirs, chunk, std::min(sizeof chunk, count - got.size()), MSG_DONTWAIT);
        // End of stream or an error stops early, returning what arrived so far.
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

std::string stream_sockets::peer_drain() const
{
    std::string got;
    char chunk[65536];
    // At most 1000 reads of 64 KiB, stopping at the first that finds nothing waiting.
    for (int i = 0; i < 1000; ++i) {
        ssize_t n = recv(theirs, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

void make_socket_pair(stream_sockets &pair)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0) << strerror(errno);
    pair.ours = fds[0];
    pair.theirs = fds[1];
}

void make_loopback_tcp(stream_sockets &pair, int buffer_size)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0) << strerror(errno);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The accepted end inherits the listener's receive buffer, fixed before the handshake.
    if (buffer_size > 0)
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
    // Binding port 0 lets the kernel pick a port, which getsockname then writes back into address
    // for the connect below.
    bool listening = bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     listen(listener, 1) == 0 &&
                     getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    if (!listening) {
        close(listener);
        FAIL() << "loopback listener: " << strerror(errno);
    }
    pair.ours = socket(AF_INET, SOCK_STREAM, 0);
    if (buffer_size > 0)
        setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
    bool connected = pair.ours >= 0 &&
                     connect(pair.ours, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    // On loopback the completed connection waits in the listen queue, so this accept does not
    // block.
    if (connected) pair.theirs = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_TRUE(connected && pair.theirs >= 0) << "loopback connect: " << strerror(errno);
}

int connect_tcp(const char *address, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (fd < 0 || inet_pton(AF_INET, address, &to.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

bool tcp_port_answers(const char *address, uint16_t port)
{
    int fd = connect_tcp(address, port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int own_socket_with_port(uint16_t port, bool by_peer)
{
    DIR *fds = opendir("/proc/self/fd");
    if (!fds) return -1;
    int found = -1;
    while (dirent *entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = atoi(entry->d_name);
        // Skips the descriptor opendir itself holds while listing.
        if (fd == dirfd(fds)) continue;
        struct sockaddr_in address {};
        socklen_t length = sizeof address;
        const int asked = by_peer ? getpeername(fd, reinterpret_cast<struct sockaddr *>(&address), &length)
                                  : getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length);
        // Descriptors that are not sockets fail the query and are skipped; the first match in
        // directory order wins.
        if (asked == 0 && address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
            found = fd;
            break;
        }
    }
    closedir(fds);
    return found;
}

int unacknowledged_bytes(int fd)
{
    int queued = -1;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

