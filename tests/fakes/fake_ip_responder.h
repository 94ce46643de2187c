// A scriptable IP search responder for tests: a UDP socket on port 30500 (any address) that
// answers every datagram it receives with the scripted datagrams, sent back to the sender in
// order, or stays silent when there are none. It records the length of each request.
#pragma once

#include <atomic>
#include <mutex>
#include <stdint.h>
#include <string>
#include <thread>
#include <vector>

class fake_ip_responder {
public:
    explicit fake_ip_responder(const std::vector<std::string> &answers, uint16_t port = 30500);
    ~fake_ip_responder();
    fake_ip_responder(const fake_ip_responder &) = delete;
    fake_ip_responder &operator=(const fake_ip_responder &) = delete;

    bool listening() const { return fd != -1; }
    // The payload length of every request received so far.
    std::vector<size_t> requests() const;

private:
    void run();

    std::vector<std::string> answers;
    int fd = -1;
    mutable std::mutex mutex;
    std::vector<size_t> received;
    std::atomic<bool> stop_requested{false};
    std::thread thread;
};
