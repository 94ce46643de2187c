#include "support/connection_watch.h"

#include <netinet/in.h>
#include <linux/sockios.h>  // SIOCINQ, SIOCOUTQ
#include <linux/tcp.h>  // the whole tcp_info: bytes acknowledged and received
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>

#include "network/system/net_socket_calls.h"
#include "support/wait.h"

namespace {

std::atomic<int> client_fd{-1};
// Counted when a call has returned: a call counted after a moment began after it or ran
// across it, and the pass of the next one began after it.
std::atomic<long> receive_calls{0};
std::atomic<long> bytes_read{0};
std::atomic<long> bytes_sent{0};

ssize_t watching_recv(int fd, void *buffer, size_t length, int flags)
{
    client_fd.store(fd);
    ssize_t n = recv(fd, buffer, length, flags);
    if (n > 0) bytes_read += n;
    ++receive_calls;
    return n;
}

ssize_t watching_send(int fd, const void *buffer, size_t length, int flags)
{
    ssize_t n = send(fd, buffer, length, flags);
    if (n > 0) bytes_sent += n;
    return n;
}

// What the client's side of the connection has moved so far, as its kernel counts it.
struct connection_state {
    bool open = false;
    bool quiet = false;  // nothing on its way either direction
    uint64_t acknowledged = 0;
    uint64_t received = 0;
    uint32_t not_sent = 0;
    long moved_by_client = 0;

    bool same_as(const connection_state &o) const
    {
        return open && o.open && acknowledged == o.acknowledged && received == o.received &&
               not_sent == o.not_sent && moved_by_client == o.moved_by_client;
    }
};

// Where the kernel's counts do not come through (qemu-user hands a 32-bit test program 4 bytes
// of tcp_info), the queues stand for them: nothing unread, nothing unsent or unacknowledged.
// On loopback what the peer has sent is in the client's queue by then. Bytes held back by a
// closed window are not told apart from bytes on their way: such a connection never rests.
connection_state state_from_queues(int fd, connection_state s)
{
    int unread = 0, unsent = 0;
    if (ioctl(fd, SIOCINQ, &unread) != 0 || ioctl(fd, SIOCOUTQ, &unsent) != 0) return s;
    s.open = true;
    s.quiet = unread == 0 && unsent == 0;
    return s;
}

// Quiet when nothing is on its way either direction: what remains can only wait for the peer
// to read (a closed window, probed without data) or for the client to act. Unsent bytes facing
// a window that is open but smaller than a segment are not quiet: the kernel holds them back,
// then sends what fits when its window probe fires, a fifth of a second later.
connection_state state_now(size_t peer_sent)
{
    connection_state s;
    const int fd = client_fd.load();
    struct tcp_info info {};
    socklen_t size = sizeof info;
    if (fd == -1 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return s;
    s.moved_by_client = bytes_read.load() + bytes_sent.load();
    if (size < offsetof(struct tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes)
        return state_from_queues(fd, s);
    s.open = true;
    s.acknowledged = info.tcpi_bytes_acked;
    s.received = info.tcpi_bytes_received;
    s.not_sent = info.tcpi_notsent_bytes;
    const bool window_known = size >= offsetof(struct tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
    const uint32_t peer_window = window_known ? info.tcpi_snd_wnd : 0;
    s.quiet = info.tcpi_unacked == 0 && s.received == peer_sent &&
              (s.not_sent == 0 || peer_window == 0);
    return s;
}

}  // namespace

connection_watch::connection_watch()
{
    client_fd = -1;
    receive_calls = 0;
    bytes_read = 0;
    bytes_sent = 0;
    net_socket_calls.recv = watching_recv;
    net_socket_calls.send = watching_send;
}

connection_watch::~connection_watch() { net_socket_calls_reset(); }

long connection_watch::sent_by_client() const { return bytes_sent.load(); }

bool connection_watch::wait_until_at_rest(const std::function<size_t()> &peer_sent,
                                          std::chrono::milliseconds timeout)
{
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + timeout;
    auto left = [&] {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
    };
    for (int attempt = 0; attempt < 1000 && left().count() > 0; ++attempt) {
        connection_state before;
        if (!wait_until([&] { return (before = state_now(peer_sent())).quiet; }, left()))
            return false;
        // Three more receive calls: the pass of the second began after `before` and ended
        // before the third; a client that moved nothing in it has nothing to move.
        const long calls = receive_calls.load();
        if (!wait_until([&] { return receive_calls.load() >= calls + 3; }, left())) return false;
        const connection_state after = state_now(peer_sent());
        if (after.quiet && after.same_as(before)) return true;
    }
    return false;
}
