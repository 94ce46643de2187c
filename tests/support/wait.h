// Bounded waiting for tests: every wait has a deadline.
#pragma once

#include <chrono>
#include <thread>

// True as soon as `ready()` holds; false when it still fails once `timeout` has passed.
// Sleeps briefly between polls so that the threads under test get the CPU.
template <typename Ready>
bool wait_until(Ready ready, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ready();
}

// Lets `period` pass, so that a thread under test runs more passes.
inline void let_run(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }
