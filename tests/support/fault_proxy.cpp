/*
 * Proxies on loopback that forward traffic between a client and a target port while putting a
 * planned fault on one direction. Each proxy runs one background thread that polls in short
 * slices. The TCP thread keeps one link per accepted connection, with two queues of timed pieces,
 * one per direction. The TCP plan is copied into a link when it is accepted, while the UDP plan is
 * read again for each datagram. The counters are atomics that the test reads from its own thread.
 * The descriptor helpers let a test check that every socket was closed afterwards.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/bound_socket.h"
#include "support/wait.h"

namespace {

using steady = std::chrono::steady_clock;

// The longest poll wait, so `stopping` is seen within about this many milliseconds.
constexpr int slice_ms = 20;
constexpr size_t chunk_size = 65536;
// Reading a way pauses once this much is queued for it, so a slow or delayed destination pushes
// back on the source through TCP flow control instead of growing memory.
constexpr size_t queue_limit = 1 << 20;  // bytes held per way before reading stops

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A zero linger timeout makes close send RST instead of FIN. This is how resets are produced and
// passed on.
void close_with_reset(int fd)
{
    struct linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

// The connect happens while the socket still blocks, so a returned descriptor is already
// connected; only then does it become nonblocking for the poll loop.
int connect_loopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    set_nonblocking(fd);
    return fd;
}

int milliseconds_until(steady::time_point when)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - steady::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// ---- TCP ----

// One proxied connection. Way 0 runs client -> server, way 1 server -> client.
struct tcp_fault_proxy::link {
    // A chunk read from the source, with the earliest time it may be written; only the delay and
    // byte_at_a_time faults push that time forward.
    struct piece {
        steady::time_point due;
        std::string bytes;
    };
    int client = -1;
    int server = -1;
    tcp_fault_plan plan;
    std::deque<piece> queue[2];
    size_t taken[2] = {0, 0};  // bytes read `way`, counted against plan.after
    bool reading[2] = {true, true};
    // source_ended marks a FIN read from the source. write_shut marks that the FIN has been passed
    // on. A link whose ways are both shut is closed.
    bool source_ended[2] = {false, false};
    bool write_shut[2] = {false, false};
    bool cut_due = false;  // the cut comes once the way's queue is delivered
    bool draining = false; // after a FIN towards the client: read and drop until it closes
    // Set by close_all. A done link is skipped by the loop but stays in `links` until run ends.
    bool done = false;

    int source(int way) const { return way == 0 ? client : server; }
    int destination(int way) const { return way == 0 ? server : client; }
    // Only one way carries a planned fault: way 0 for to_server, way 1 otherwise.
    bool faulted(int way) const { return (plan.way == fault_way::to_server ? 0 : 1) == way; }
    // The faults that act after plan.after bytes; only these check `taken` against that limit.
    bool limited(int way) const
    {
        return faulted(way) && (plan.fault == tcp_fault::fin_after ||
                                plan.fault == tcp_fault::rst_after ||
                                plan.fault == tcp_fault::silence_after);
    }
    size_t queued(int way) const
    {
        size_t total = 0;
        for (const piece &p : queue[way]) total += p.bytes.size();
        return total;
    }
    // An end already closed with a reset must be set to -1 first, or it would be closed twice
    // here.
    void close_all()
    {
        if (client != -1) close(client);
        if (server != -1) close(server);
        client = server = -1;
        done = true;
    }
};

tcp_fault_proxy::tcp_fault_proxy(tcp_fault_plan first_plan, uint16_t target, uint16_t listen_port)
    : plan(first_plan), target_port(target)
{
    // Refused connects need a port that is bound but not listening.
    const int backlog = first_plan.fault == tcp_fault::refuse ? -1 : 16;
    // A refuse plan binds without listening, so connects are refused and no thread starts.
    // listen_fd stays -1 when binding fails.
    if (backlog < 0) {
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_port = htons(listen_port);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
            close(listen_fd);
            listen_fd = -1;
        }
    } else {
        listen_fd = open_bound_socket(SOCK_STREAM, htonl(INADDR_LOOPBACK), listen_port, backlog);
    }
    if (listen_fd == -1) return;
    bound_port = bound_port_of(listen_fd);
    // With refuse, the thread starts later in set_plan.
    if (backlog > 0) thread = std::thread([this] { run(); });
}

tcp_fault_proxy::~tcp_fault_proxy()
{
    // The loop sees `stopping` within one slice, so the join waits at most about that long plus
    // the current pass.
    stopping = true;
    if (thread.joinable()) thread.join();
    if (listen_fd != -1) close(listen_fd);
}

// A new plan reaches only connections accepted afterwards, because accept_one copies the plan into
// each link. Leaving refuse is the one change that acts on the socket: it starts listening and
// starts the thread.
void tcp_fault_proxy::set_plan(tcp_fault_plan next)
{
    bool now_listening = false;
    {
        std::lock_guard<std::mutex> hold(mutex);
        now_listening = plan.fault == tcp_fault::refuse && next.fault != tcp_fault::refuse;
        plan = next;
    }
    if (now_listening && listen_fd != -1 && listen(listen_fd, 16) == 0)
        thread = std::thread([this] { run(); });
}

size_t tcp_fault_proxy::forwarded(fault_way way) const
{
    return forwarded_bytes[way == fault_way::to_server ? 0 : 1].load();
}

void tcp_fault_proxy::run()
{
    // Owned and touched only by this thread, so links need no lock.
    std::vector<std::unique_ptr<link>> links;
    auto accept_one = [&] {
        // A failed accept is dropped; the listener is polled again on the next pass.
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd == -1) return;
        ++accepted_count;
        auto l = std::make_unique<link>();
        l->client = fd;
        {
            std::lock_guard<std::mutex> hold(mutex);
            // Copied under the mutex, since set_plan runs on the test's thread.
            l->plan = plan;
        }
        // accept_never_answer keeps the client open with no server; the loop never reads or writes
        // such a link.
        if (l->plan.fault != tcp_fault::accept_never_answer) {
            l->server = connect_loopback(target_port);
            // The target cannot be reached, so the client gets a reset.
            if (l->server == -1) {
                close_with_reset(fd);
                return;
            }
            // Silent from the first byte: that way is never read.
            const int way = l->faulted(0) ? 0 : 1;
            if (l->limited(way) && l->plan.after == 0 && l->plan.fault == tcp_fault::silence_after)
                l->reading[way] = false;
        }
        links.push_back(std::move(l));
    };
    // rst_after resets the client and plainly closes the server. The client's end is counted here,
    // since no later read will report it.
    auto cut = [&](link &l) {
        if (l.plan.fault == tcp_fault::rst_after) {
            close_with_reset(l.client);
            l.client = -1;
            l.close_all();
            ++client_end_count;  // the client's connection is gone
            return;
        }
        // FIN: the server side goes; the client side is shut for writing and drained.
        if (l.server != -1) close(l.server);
        l.server = -1;
        shutdown(l.client, SHUT_WR);
        l.draining = true;
        l.cut_due = false;
    };
    auto read_way = [&](link &l, int way) {
        size_t room = chunk_size;
        // Never reads past plan.after on a limited way. With after 10 and 7 taken, at most 3 bytes
        // are read, so the cut falls exactly at the limit.
        if (l.limited(way)) room = std::min(room, l.plan.after - l.taken[way]);
        if (room == 0) {  // a cut before the first byte: it comes as that byte would
            l.reading[way] = false;
            l.cut_due = true;
            return;
        }
        char buffer[chunk_size];
        ssize_t n = recv(l.source(way), buffer, room, MSG_DONTWAIT);
        // Nothing to read yet, or interrupted: the next poll tries again.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            // Only way 0 reads from the client, so only that way counts the client's end.
            if (way == 0) ++client_end_count;
            if (n < 0) {  // a reset: passed on as one
                if (l.destination(way) != -1) close_with_reset(l.destination(way));
                // The reset end is set to -1 before close_all.
                if (way == 0) l.server = -1;
                else l.client = -1;
                l.close_all();
                return;
            }
            // A clean FIN: reading stops, and the loop passes the FIN on once this way's queue has
            // drained.
            l.reading[way] = false;
            l.source_ended[way] = true;
            return;
        }
        l.taken[way] += static_cast<size_t>(n);
        steady::time_point due = steady::now();
        // delay holds every piece on both ways, not just the faulted one.
        if (l.plan.fault == tcp_fault::delay) due += std::chrono::milliseconds(l.plan.delay_ms);
        l.queue[way].push_back({due, std::string(buffer, static_cast<size_t>(n))});
        // At the limit reading stops. fin_after and rst_after then wait for the queue to drain
        // before cutting; silence_after only stops forwarding.
        if (l.limited(way) && l.taken[way] >= l.plan.after) {
            l.reading[way] = false;
            if (l.plan.fault != tcp_fault::silence_after) l.cut_due = true;
        }
    };
    auto write_way = [&](link &l, int way) {
        auto &front = l.queue[way].front();
        size_t length = front.bytes.size();
        // byte_at_a_time writes one byte per send on both ways, then puts off the rest by delay_ms
        // (1 ms when 0). An n-byte piece therefore takes n spaced writes.
        if (l.plan.fault == tcp_fault::byte_at_a_time) length = 1;
        ssize_t n = send(l.destination(way), front.bytes.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL);
        // Any send error other than EAGAIN or EINTR closes the whole link without a reset.
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            l.close_all();
            return;
        }
        forwarded_bytes[way] += static_cast<size_t>(n);
        front.bytes.erase(0, static_cast<size_t>(n));
        if (l.plan.fault == tcp_fault::byte_at_a_time)
            front.due = steady::now() + std::chrono::milliseconds(l.plan.delay_ms > 0 ? l.plan.delay_ms : 1);
        // After a partial send, the rest stays at the front for the next POLLOUT.
        if (front.bytes.empty()) l.queue[way].pop_front();
    };

    while (!stopping) {
        // The poll set is rebuilt on each pass. owners maps each entry back to its link and role:
        // 0 or 1 read that way, way + 2 writes it, and a null link is the listener.
        std::vector<struct pollfd> watched;
        std::vector<std::pair<link *, int>> owners;  // link and way (-1: the client while draining)
        watched.push_back({listen_fd, POLLIN, 0});
        owners.push_back({nullptr, 0});
        int timeout = slice_ms;
        for (auto &l : links) {
            if (l->done || l->plan.fault == tcp_fault::accept_never_answer) continue;
            if (l->draining) {
                watched.push_back({l->client, POLLIN, 0});
                owners.push_back({l.get(), -1});
                continue;
            }
            for (int way = 0; way < 2; ++way) {
                short events = 0;
                // Full queues stop being read; this is the backpressure of queue_limit.
                if (l->reading[way] && l->queued(way) < queue_limit) events |= POLLIN;
                if (events) {
                    watched.push_back({l->source(way), events, 0});
                    owners.push_back({l.get(), way});
                }
                if (!l->queue[way].empty()) {
                    // A destination is watched for POLLOUT only once its front piece is due.
                    // Otherwise the timeout shrinks so the loop wakes when it is due.
                    int wait = milliseconds_until(l->queue[way].front().due);
                    if (wait == 0) {
                        watched.push_back({l->destination(way), POLLOUT, 0});
                        owners.push_back({l.get(), way + 2});
                    } else if (wait < timeout) {
                        timeout = wait;
                    }
                }
            }
        }
        int ready = poll(watched.data(), watched.size(), timeout);
        // EINTR just starts another pass.
        if (ready < 0 && errno != EINTR) break;
        for (size_t i = 0; ready > 0 && i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            // accept_one may grow `links` in this loop, but each link sits behind a unique_ptr, so
            // the raw pointers in owners stay valid.
            link *l = owners[i].first;
            int what = owners[i].second;
            if (l == nullptr) {
                accept_one();
                continue;
            }
            // A link closed earlier in this pass may still have entries here.
            if (l->done) continue;
            if (what == -1) {  // draining after the FIN
                char scrap[chunk_size];
                ssize_t n = recv(l->client, scrap, sizeof scrap, MSG_DONTWAIT);
                // End of file or a real error ends the drain and the link; EAGAIN and EINTR keep
                // waiting.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ++client_end_count;
                    l->close_all();
                }
            } else if (what < 2) {
                read_way(*l, what);
            } else if (!l->queue[what - 2].empty()) {
                write_way(*l, what - 2);
            }
        }
        // What follows a delivered queue: a pending cut, or the end of a way.
        for (auto &l : links) {
            if (l->done || l->draining) continue;
            if (l->cut_due) {
                const int way = l->faulted(0) ? 0 : 1;
                if (l->queue[way].empty()) cut(*l);
                continue;
            }
            for (int way = 0; way < 2; ++way) {
                // A FIN is passed on only after that way's queued bytes are delivered; write_shut
                // keeps it to one shutdown.
                if (l->source_ended[way] && l->queue[way].empty() && !l->write_shut[way]) {
                    shutdown(l->destination(way), SHUT_WR);
                    l->write_shut[way] = true;
                }
            }
            if (l->write_shut[0] && l->write_shut[1]) l->close_all();
        }
    }
    // Links still open at stop are closed without a reset.
    for (auto &l : links) l->close_all();
}

// ---- UDP ----

udp_fault_proxy::udp_fault_proxy(udp_fault_plan first_plan, const char *listen_address,
                                 uint16_t listen_port, const char *target_address,
                                 uint16_t target_port)
    : plan(first_plan)
{
    // The addresses are dotted IPv4 strings. The upstream socket is connected, so plain send and
    // recv reach only the target.
    listen_fd = open_bound_socket(SOCK_DGRAM, inet_addr(listen_address), listen_port);
    upstream_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(target_port);
    target.sin_addr.s_addr = inet_addr(target_address);
    if (upstream_fd != -1 &&
        connect(upstream_fd, reinterpret_cast<struct sockaddr *>(&target), sizeof target) != 0) {
        close(upstream_fd);
        upstream_fd = -1;
    }
    if (ready()) thread = std::thread([this] { run(); });
}

udp_fault_proxy::~udp_fault_proxy()
{
    stopping = true;
    if (thread.joinable()) thread.join();
    if (listen_fd != -1) close(listen_fd);
    if (upstream_fd != -1) close(upstream_fd);
}

void udp_fault_proxy::set_plan(udp_fault_plan next)
{
    std::lock_guard<std::mutex> hold(mutex);
    plan = next;
}

// Read again for each datagram, so set_plan acts from the next datagram on, unlike the TCP proxy.
udp_fault_plan udp_fault_proxy::current_plan()
{
    std::lock_guard<std::mutex> hold(mutex);
    return plan;
}

void udp_fault_proxy::run()
{
    struct held {
        steady::time_point due;
        int way;
        std::string bytes;
    };
    std::deque<held> pending;
    // Replies go to the last address a datagram came from. Before the first one arrives, deliver
    // drops way 1.
    struct sockaddr_in client {};
    bool have_client = false;

    auto deliver = [&](int way, const std::string &bytes) {
        if (way == 0) {
            send(upstream_fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
        } else if (have_client) {
            sendto(listen_fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                   reinterpret_cast<struct sockaddr *>(&client), sizeof client);
            // Counts each datagram handed to sendto, whatever sendto returns.
            ++to_client_count;
        }
    };
    auto pass_on = [&](int way, const std::string &bytes) {
        const udp_fault_plan plan = current_plan();
        const bool faulted = (plan.way == fault_way::to_server ? 0 : 1) == way;
        if (!faulted || plan.fault == udp_fault::none) {
            deliver(way, bytes);
        } else if (plan.fault == udp_fault::duplicate) {
            deliver(way, bytes);
            deliver(way, bytes);
        } else if (plan.fault == udp_fault::delay) {
            // Delayed datagrams share one queue released from the front only, in arrival order.
            pending.push_back({steady::now() + std::chrono::milliseconds(plan.delay_ms), way, bytes});
        }  // drop: nothing
    };

    while (!stopping) {
        int timeout = slice_ms;
        // Wakes in time for the front of pending.
        if (!pending.empty()) timeout = std::min(timeout, milliseconds_until(pending.front().due));
        struct pollfd watched[2] = {{listen_fd, POLLIN, 0}, {upstream_fd, POLLIN, 0}};
        int ready = poll(watched, 2, timeout);
        if (ready < 0 && errno != EINTR) break;
        // Large enough for any UDP datagram over IPv4, so none is truncated.
        char buffer[65536];
        if (ready > 0 && (watched[0].revents & POLLIN)) {
            struct sockaddr_in from {};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(listen_fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<struct sockaddr *>(&from), &length);
            // Zero-length datagrams are forwarded too.
            if (n >= 0) {
                client = from;
                have_client = true;
                ++from_client_count;
                pass_on(0, std::string(buffer, static_cast<size_t>(n)));
            }
        }
        if (ready > 0 && (watched[1].revents & POLLIN)) {
            ssize_t n = recv(upstream_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n >= 0) pass_on(1, std::string(buffer, static_cast<size_t>(n)));
        }
        while (!pending.empty() && milliseconds_until(pending.front().due) == 0) {
            deliver(pending.front().way, pending.front().bytes);
            pending.pop_front();
        }
    }
}

// Counts the entries of /proc/self/fd other than . and .., less the one opendir holds; -1 when the
// directory cannot be opened.
int open_descriptor_count()
{
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    int count = 0;
    while (struct dirent *entry = readdir(directory))
        if (entry->d_name[0] != '.') ++count;
    closedir(directory);
    return count - 1;  // the directory's own descriptor
}

bool descriptors_return_to(int expected)
{
    // Polls instead of checking once, since other threads such as the proxies' may still be
    // closing descriptors.
    return wait_until([expected] { return open_descriptor_count() == expected; });
}
