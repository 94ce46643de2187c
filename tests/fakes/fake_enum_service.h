// Test peer: the enumeration service. Listens on UDP port 30600 of one address (inside a
// test's own network namespace) and answers every request datagram with a fixed text, or not
// at all. Records each request's text.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class fake_enum_service {
public:
    // Answers every request with `answer` (sent without a terminator) unless `silent`.
    fake_enum_service(const char *address, std::string answer, bool silent = false);
    ~fake_enum_service();
    fake_enum_service(const fake_enum_service &) = delete;
    fake_enum_service &operator=(const fake_enum_service &) = delete;

    bool listening() const { return fd != -1; }
    std::vector<std::string> requests();
    // True once `count` requests have come, false when `timeout` passed first.
    bool wait_requests(size_t count, std::chrono::milliseconds timeout);

private:
    void serve();

    int fd = -1;
    std::string answer;
    bool silent;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::string> received;
    std::thread thread;
};
