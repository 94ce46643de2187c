// A scriptable byte-command service for tests: on each connection it reads a given number of
// command bytes, sends that connection's answer and closes (or, held open, waits for release()
// or the client's end before closing). It records the command bytes of every connection.
#pragma once

#include <atomic>
#include <mutex>
#include <stdint.h>
#include <string>
#include <vector>

#include "fakes/fake_tcp_server.h"

class fake_vendle_server {
public:
    // Port 0 picks a free loopback port.
    explicit fake_vendle_server(uint16_t port = 0);

    // Connection i gets answers[i] (the last one when there are fewer), after `commands` bytes
    // have arrived (or 3 s have passed).
    void script(const std::vector<std::string> &answers, size_t commands = 1,
                bool hold_open = false);
    void release() { released = true; }

    uint16_t port() const { return server.port(); }
    bool listening() const { return server.listening(); }
    int connections() const { return server.accepted(); }
    // Command bytes per connection; answered() counts answers fully sent.
    std::vector<std::string> commands() const;
    int answered() const { return answered_count.load(); }

private:
    void serve(int fd, int index);

    mutable std::mutex mutex;
    std::vector<std::string> answers;
    size_t commands_per_answer = 1;
    bool hold = false;
    std::vector<std::string> received;
    std::atomic<int> answered_count{0};
    std::atomic<bool> released{false};
    fake_tcp_server server;  // last: its thread starts once everything above is ready
};
