// A 64-bit count since start that one thread adds to and any thread reads, without a lock.
// With a single writer an add is a plain load and store (no locked instruction), and a reader
// always sees a whole value, on 32-bit machines too.
#pragma once

#include <stdint.h>

#include <atomic>

class net_counter {
public:
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "a reader must never wait for the writer");

    // Only the counter's one writing thread (or writers that exclude each other) may add or set.
    void add(uint64_t n = 1) { value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    void set(uint64_t n) { value.store(n, std::memory_order_relaxed); }
    uint64_t get() const { return value.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value{0};
};
