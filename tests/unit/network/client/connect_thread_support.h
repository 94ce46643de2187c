// Helpers for the connection thread tests: loopback peers in the states a client meets
// (listening, refusing, never answering), a repeating action, and a connection thread that
// records the hooks it sees.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "network/client/net_connect_thread.h"
#include "support/wait.h"

// Keeps calling `action` for `seconds` of real time.
template <typename Action>
void keep_doing(Action action, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        action();
        usleep(200);
    }
}

// A TCP socket bound to 127.0.0.1 on a free port; listening with `backlog` when it is >= 0.
class loopback_port {
public:
    explicit loopback_port(int backlog)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length);
        number = ntohs(address.sin_port);
        if (backlog >= 0) listen(fd, backlog);
    }
    ~loopback_port()
    {
        for (int peer : peers) close(peer);
        close(fd);
    }
    loopback_port(const loopback_port &) = delete;
    loopback_port &operator=(const loopback_port &) = delete;

    int port() const { return number; }

    // The next connection made to it (kept until destruction), or -1 after `seconds`.
    int accept_one(double seconds = 5.0)
    {
        struct pollfd watch = {fd, POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(seconds * 1000)) != 1) return -1;
        int peer = accept(fd, nullptr, nullptr);
        if (peer != -1) peers.push_back(peer);
        return peer;
    }

    // Connects a client of its own (kept until destruction); true when connected.
    bool connect_filler()
    {
        int client = socket(AF_INET, SOCK_STREAM, 0);
        peers.push_back(client);
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(number));
        return connect(client, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    }

private:
    int fd;
    int number;
    std::vector<int> peers;
};

// Connections to it are refused (bound, not listening).
struct refusing_port : loopback_port {
    refusing_port() : loopback_port(-1) {}
};

// Accepts connections (backlog 8); the test takes them with accept_one.
struct listening_port : loopback_port {
    listening_port() : loopback_port(8) {}
};

// Its accept queue is full: the kernel drops further SYNs, so a connect never completes.
struct stalled_port : loopback_port {
    stalled_port() : loopback_port(0) { filled = connect_filler(); }
    bool filled;
};

// True when the peer's side of the connection `fd` has ended (EOF or reset) within `seconds`.
inline bool peer_sees_end(int fd, double seconds = 5.0)
{
    struct pollfd watch = {fd, POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(seconds * 1000)) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

inline bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A connection thread whose hooks record what they see. What on_online returns and how long
// every hook lasts are set by the test.
class recording_thread : public net_connect_thread {
public:
    struct record {
        std::vector<std::string> events;   // "connect", "online", "disconnect", "error"
        std::vector<int> statuses;         // get_status() inside each hook, in order
        int fd = -1;                       // what on_connect was given
        int write_fd = -1;
        int no_delay = -1;                 // TCP_NODELAY as on_connect found it
        int nonblocking_at_connect = -1;   // O_NONBLOCK in on_connect
        int nonblocking_online = -1;       // O_NONBLOCK in the first on_online
    };

    // Stops a thread the test left running, so that no hook runs on a dying object.
    ~recording_thread() override { stop(); }

    std::atomic<int> online_result{1};
    std::atomic<int> hook_delay_us{0};
    std::atomic<int> hooks_entered{0};
    std::atomic<int> hooks_left{0};
    // When set, on_disconnect posts a disconnect request of its own (once) and notes
    // "late request accepted" or "late request refused".
    std::atomic<bool> late_disconnect_request{false};

    record seen()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return recorded;
    }

    int count(const std::string &event)
    {
        std::lock_guard<std::mutex> hold(mutex);
        int n = 0;
        for (const std::string &e : recorded.events) n += e == event;
        return n;
    }

    std::string host_text(int length = 128)
    {
        std::vector<char> buffer(static_cast<size_t>(length), '#');
        get_host(buffer.data(), length);
        return buffer.data();
    }

    std::string mac(int length = 128)
    {
        std::vector<char> buffer(static_cast<size_t>(length), '#');
        get_mac_text(buffer.data(), length);
        return buffer.data();
    }

protected:
    int on_connect(int read_fd, int write_fd) override
    {
        begin_hook();
        int no_delay = -1;
        socklen_t length = sizeof no_delay;
        getsockopt(read_fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length);
        {
            std::lock_guard<std::mutex> hold(mutex);
            recorded.fd = read_fd;
            recorded.write_fd = write_fd;
            recorded.no_delay = no_delay;
            recorded.nonblocking_at_connect = (fcntl(read_fd, F_GETFL) & O_NONBLOCK) != 0;
        }
        note("connect");
        end_hook();
        return 1;
    }

    int on_online() override
    {
        begin_hook();
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (recorded.nonblocking_online == -1)
                recorded.nonblocking_online = (fcntl(recorded.fd, F_GETFL) & O_NONBLOCK) != 0;
        }
        note("online");
        end_hook();
        return online_result.load();
    }

    int on_disconnect() override
    {
        begin_hook();
        note("disconnect");
        if (late_disconnect_request.exchange(false))
            note(request_disconnect() ? "late request accepted" : "late request refused");
        end_hook();
        return 1;
    }

    void on_connect_error() override
    {
        begin_hook();
        note("error");
        end_hook();
    }

public:
    // Adds an event seen from outside the hooks (with the status at that moment).
    void note(const std::string &event)
    {
        int status = get_status();
        std::lock_guard<std::mutex> hold(mutex);
        recorded.events.push_back(event);
        recorded.statuses.push_back(status);
    }

private:
    void begin_hook()
    {
        hooks_entered.fetch_add(1);
        // usleep is a cancellation point: a thread cancellable here would end inside the hook.
        if (int delay = hook_delay_us.load()) usleep(static_cast<useconds_t>(delay));
    }
    void end_hook() { hooks_left.fetch_add(1); }

    std::mutex mutex;
    record recorded;
};

// Connects `thread` to `port` on 127.0.0.1 and waits for the end of the attempt.
inline bool connect_and_wait(recording_thread &thread, int port, int timeout_seconds = 2,
                             int nagle = 1)
{
    if (!thread.request_connect("127.0.0.1", port, timeout_seconds, nagle)) return false;
    return wait_until([&] { return thread.is_connect_done(); });
}
