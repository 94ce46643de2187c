/*
 * Runs a loopback TCP server whose single thread accepts a connection, hands it to the test's
 * handler and closes it when the handler returns, so connections are served strictly one after
 * another. Every wait goes through wait_ready, which polls in slices of at most 20 ms and checks
 * stopping() between them. The destructor's stop request therefore ends both the accept loop and
 * any helper a handler is blocked in before the join.
 */
#include "fakes/fake_tcp_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/bound_socket.h"
#include "support/wait.h"

namespace {

using steady = std::chrono::steady_clock;

int remaining_ms(steady::time_point deadline)
{
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    // A passed deadline clamps to 0, which wait_ready takes as a time-out.
    return left < 0 ? 0 : static_cast<int>(left);
}

// Polls in short slices so that a stop is noticed; true when `events` is ready.
bool wait_ready(const fake_tcp_server &server, int fd, short events, steady::time_point deadline)
{
    while (!server.stopping()) {
        int left = remaining_ms(deadline);
        if (left == 0) return false;
        struct pollfd p = {fd, events, 0};
        // For example, with 45 ms left it polls 20, then 20, then 5 ms, checking the stop flag
        // between slices.
        int n = poll(&p, 1, left < 20 ? left : 20);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
    return false;
}

}  // namespace

fake_tcp_server::fake_tcp_server(uint16_t port, handler serve) : serve(std::move(serve))
{
    listen_fd = open_bound_socket(SOCK_STREAM, htonl(INADDR_LOOPBACK), port);
    if (listen_fd == -1) return;
    bound_port = bound_port_of(listen_fd);
    thread = std::thread([this] { run(); });
}

fake_tcp_server::~fake_tcp_server()
{
    stop_requested = true;
    if (thread.joinable()) thread.join();
    if (listen_fd != -1) close(listen_fd);
}

void fake_tcp_server::run()
{
    while (!stop_requested) {
        if (!wait_ready(*this, listen_fd, POLLIN, steady::now() + std::chrono::milliseconds(100)))
            continue;
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd == -1) continue;
        // The post-increment gives the first connection index 0.
        int index = accepted_count++;
        serve(fd, index);
        close(fd);
    }
}

bool fake_read_until(const fake_tcp_server &server, int fd, std::string &into,
                     const std::function<bool(const std::string &)> &done, int timeout_ms)
{
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (!done(into)) {
        if (!wait_ready(server, fd, POLLIN, deadline)) return false;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        // The peer closed; what has arrived still counts if it already satisfies done.
        if (n == 0) return done(into);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        into.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

bool fake_send_all(const fake_tcp_server &server, int fd, const std::string &bytes, int timeout_ms)
{
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (!wait_ready(server, fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would
        // end the test process.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

void fake_wait_for(const fake_tcp_server &server, const std::atomic<bool> &released, int timeout_ms)
{
    // This also returns once the server stops, so a handler waiting for a test's release does not
    // hold up the destructor's join.
    wait_until([&] { return released || server.stopping(); },
               std::chrono::milliseconds(timeout_ms));
}
