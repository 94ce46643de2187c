// Bounded waiting for tests: poll a condition, yielding in between, until a deadline.
#pragma once

#include <chrono>
#include <thread>

// true as soon as `condition()` holds; false when it still fails after `limit`.
template <typename Condition>
bool poll_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Lets `period` pass, so that a thread under test runs more passes.
inline void let_run(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }
