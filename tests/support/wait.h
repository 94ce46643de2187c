// Bounded polling for tests: every wait has a deadline.
#pragma once

#include <chrono>
#include <thread>

// True as soon as `ready()` holds; false when `timeout` passed first.
template <typename Ready>
bool wait_until(std::chrono::milliseconds timeout, Ready ready)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ready();
}
