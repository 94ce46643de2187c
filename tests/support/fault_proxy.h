// Fault-injecting proxies for tests, run in-process: each stands between a client and its peer
// (on loopback, or in a test's own network namespace) and misbehaves in one chosen way, so that
// a test can see what the client then reports. Each has one thread of its own; every wait in
// it is bounded (20 ms slices), and destruction ends the thread and closes every socket held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <thread>

enum class tcp_fault {
    none,                 // forwards both ways
    delay,                // every piece waits `delay_ms` before it is forwarded
    byte_at_a_time,       // forwards one byte per send, `delay_ms` apart (at least 1 ms)
    fin_after,            // forwards `after` bytes `way`, then closes towards the client (FIN)
    rst_after,            // forwards `after` bytes `way`, then resets the client's connection
    silence_after,        // forwards `after` bytes `way`, then reads and forwards nothing more
                          // that way, never closing
    refuse,               // nobody listens: connects are refused
    accept_never_answer,  // takes the connection and holds it: reads nothing, sends nothing
};

enum class fault_way { to_server, to_client };

struct tcp_fault_plan {
    tcp_fault fault = tcp_fault::none;
    fault_way way = fault_way::to_client;
    // Bytes forwarded `way` before the cut or the silence. A cut after 0 bytes comes when the
    // first byte would be forwarded.
    size_t after = 0;
    int delay_ms = 0;
};

class tcp_fault_proxy {
public:
    // Listens on 127.0.0.1:`listen_port` (0 picks a free port) and forwards every connection to
    // 127.0.0.1:`target_port`.
    tcp_fault_proxy(tcp_fault_plan plan, uint16_t target_port, uint16_t listen_port = 0);
    ~tcp_fault_proxy();
    tcp_fault_proxy(const tcp_fault_proxy &) = delete;
    tcp_fault_proxy &operator=(const tcp_fault_proxy &) = delete;

    bool ready() const { return listen_fd != -1; }
    uint16_t port() const { return bound_port; }
    // The plan for connections accepted from now on (one already open keeps its own). A proxy
    // that refused starts listening; one that listens cannot go back to refusing.
    void set_plan(tcp_fault_plan next);
    int accepted() const { return accepted_count.load(); }
    // Connections whose client closed or reset its side.
    int client_ended() const { return client_end_count.load(); }
    // Bytes delivered `way`, over every connection.
    size_t forwarded(fault_way way) const;

private:
    struct link;
    void run();

    std::mutex mutex;
    tcp_fault_plan plan;
    uint16_t target_port;
    int listen_fd = -1;
    uint16_t bound_port = 0;
    std::atomic<int> accepted_count{0};
    std::atomic<int> client_end_count{0};
    std::atomic<size_t> forwarded_bytes[2] = {{0}, {0}};
    std::atomic<bool> stopping{false};
    std::thread thread;
};

enum class udp_fault {
    none,       // forwards every datagram
    drop,       // drops every datagram `way`
    duplicate,  // sends every datagram `way` twice
    delay,      // holds every datagram `way` for `delay_ms`
};

struct udp_fault_plan {
    udp_fault fault = udp_fault::none;
    fault_way way = fault_way::to_client;
    int delay_ms = 0;
};

class udp_fault_proxy {
public:
    // Receives on `listen_address`:`listen_port` (dotted text; 0.0.0.0 also takes broadcasts)
    // and forwards each datagram to `target_address`:`target_port`; answers go back to the
    // last client from the listening socket, so a connected client takes them.
    udp_fault_proxy(udp_fault_plan plan, const char *listen_address, uint16_t listen_port,
                    const char *target_address, uint16_t target_port);
    ~udp_fault_proxy();
    udp_fault_proxy(const udp_fault_proxy &) = delete;
    udp_fault_proxy &operator=(const udp_fault_proxy &) = delete;

    bool ready() const { return listen_fd != -1 && upstream_fd != -1; }
    // The plan for datagrams from now on.
    void set_plan(udp_fault_plan next);
    // Datagrams received from the client side, and datagrams sent to the client.
    int from_client() const { return from_client_count.load(); }
    int to_client() const { return to_client_count.load(); }

private:
    void run();
    udp_fault_plan current_plan();

    std::mutex mutex;
    udp_fault_plan plan;
    int listen_fd = -1;
    int upstream_fd = -1;
    std::atomic<int> from_client_count{0};
    std::atomic<int> to_client_count{0};
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// Descriptors this process has open now (from /proc/self/fd), for tests that check that a
// client leaves none behind.
int open_descriptor_count();
// True once the count is back at `expected`, within a few seconds: the fake peers in the same
// process close their side of a session on their own threads, a moment after the client.
bool descriptors_return_to(int expected);
