// Watches, through the socket seam, the TCP connection of the one library client a test runs,
// so that the test can tell when that connection has come to rest: no byte can move any more
// on it and the client has seen so. A time limit counted from the client's last progress then
// starts where the test expects, however slowly the machine runs, and the test can move the
// fake clock to it. Create the watch before the client's thread starts and let it go after the
// thread has stopped (the seam's entries are replaced only while no I/O thread runs).
#pragma once

#include <stddef.h>

#include <chrono>
#include <functional>

class connection_watch {
public:
    connection_watch();
    ~connection_watch();
    connection_watch(const connection_watch &) = delete;
    connection_watch &operator=(const connection_watch &) = delete;

    // True once the client's connection is at rest: its kernel has received every byte the
    // peer sent (`peer_sent()`), nothing the client sent waits for an acknowledgement, what it
    // has not sent faces a closed window, and across two whole passes of the client's thread
    // no byte moved. False when that has not come within `timeout` (or the client never
    // received on a connection). Where the kernel's TCP counts cannot be read (a 32-bit test
    // program under qemu-user), its queues stand for them: nothing unread and nothing unsent
    // or unacknowledged; a client held back by a closed window then never comes to rest.
    bool wait_until_at_rest(const std::function<size_t()> &peer_sent, std::chrono::milliseconds timeout);
    // Bytes the client's sends have handed to its kernel so far.
    long sent_by_client() const;
};
