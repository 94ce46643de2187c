// A loopback TCP server for tests: its thread accepts connections one after another and hands
// each to the handler, then closes it. Every wait inside is bounded; destruction stops the
// thread (handlers see `stopping()` and return).
#pragma once

#include <atomic>
#include <functional>
#include <stdint.h>
#include <string>
#include <thread>

class fake_tcp_server {
public:
    // Called on the server thread with the connection and its number (0 for the first).
    using handler = std::function<void(int fd, int index)>;

    // Listens on 127.0.0.1:port (0 picks a free port).
    fake_tcp_server(uint16_t port, handler serve);
    ~fake_tcp_server();
    fake_tcp_server(const fake_tcp_server &) = delete;
    fake_tcp_server &operator=(const fake_tcp_server &) = delete;

    bool listening() const { return listen_fd != -1; }
    uint16_t port() const { return bound_port; }
    int accepted() const { return accepted_count.load(); }
    bool stopping() const { return stop_requested.load(); }

private:
    void run();

    handler serve;
    int listen_fd = -1;
    uint16_t bound_port = 0;
    std::atomic<int> accepted_count{0};
    std::atomic<bool> stop_requested{false};
    std::thread thread;
};

// Helpers for handlers. Each gives up after `timeout_ms` or when the server stops.

// Appends what arrives to `into` until `done(into)` holds, the peer closes or time runs out;
// true when `done` held.
bool fake_read_until(const fake_tcp_server &server, int fd, std::string &into,
                     const std::function<bool(const std::string &)> &done, int timeout_ms);
// Sends all bytes; false when the peer went away or time ran out first.
bool fake_send_all(const fake_tcp_server &server, int fd, const std::string &bytes, int timeout_ms);
// Waits until `released` is set or time runs out.
void fake_wait_for(const fake_tcp_server &server, const std::atomic<bool> &released,
                   int timeout_ms);
