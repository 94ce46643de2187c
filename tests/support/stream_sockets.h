// Connected stream sockets for tests: a local socket pair or a loopback TCP connection.
// Both ends are closed by the destructor unless closed before.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <string>

struct stream_sockets {
    int ours = -1;    // the end the object under test uses
    int theirs = -1;  // the peer's end, driven by the test

    ~stream_sockets();
    void close_ours();
    void close_theirs();

    // Sends all of `bytes` from the peer (blocking).
    void peer_send(const std::string &bytes) const;
    // Receives from the peer's end until `count` bytes arrived or 5 s passed.
    std::string peer_receive(size_t count) const;
    // Bytes waiting at the peer's end right now (none when nothing arrived).
    std::string peer_drain() const;
};

// AF_UNIX stream socket pair. Fails the current test when it cannot be made.
void make_socket_pair(stream_sockets &pair);
// TCP over 127.0.0.1 (an ephemeral port); `buffer_size` > 0 sets SO_SNDBUF on ours and
// SO_RCVBUF on theirs before the connection is made.
void make_loopback_tcp(stream_sockets &pair, int buffer_size = 0);

// A blocking TCP connection to `address` (dotted IPv4) and `port`: its descriptor, or -1 when
// nothing takes connections there.
int connect_tcp(const char *address, uint16_t port);
// Whether something takes TCP connections at `address` and `port` (the connection is closed).
bool tcp_port_answers(const char *address, uint16_t port);
// The IPv4 TCP socket of this process whose own port (`by_peer` false) or whose peer's port
// (`by_peer` true) is `port`: the end a client under test made, for a test to look at. -1 when
// there is none.
int own_socket_with_port(uint16_t port, bool by_peer);
// Bytes the socket holds that its peer has not acknowledged (SIOCOUTQ), or -1.
int unacknowledged_bytes(int fd);
