// Reader-writer lock of the writer-preference kind, and scoped guards that report a failed
// lock and go on (the caller then proceeds as if it held the lock).
#pragma once

#include <pthread.h>

class net_rwlock {
public:
    net_rwlock() = default;
    net_rwlock(const net_rwlock &) = delete;
    net_rwlock &operator=(const net_rwlock &) = delete;

    // 0 on success, else the pthread error number (also left in errno for the error report).
    int init();
    int destroy();

    int lock_exclusive() { return pthread_rwlock_wrlock(&lock); }
    int lock_shared() { return pthread_rwlock_rdlock(&lock); }
    void unlock() { pthread_rwlock_unlock(&lock); }

private:
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
};

class net_exclusive_guard {
public:
    net_exclusive_guard(net_rwlock &lock, const char *source, int line);
    ~net_exclusive_guard();
    net_exclusive_guard(const net_exclusive_guard &) = delete;
    net_exclusive_guard &operator=(const net_exclusive_guard &) = delete;

private:
    net_rwlock &lock;
    bool held;
};

class net_shared_guard {
public:
    net_shared_guard(net_rwlock &lock, const char *source, int line);
    ~net_shared_guard();
    net_shared_guard(const net_shared_guard &) = delete;
    net_shared_guard &operator=(const net_shared_guard &) = delete;

private:
    net_rwlock &lock;
    bool held;
};

// Guards named after the line they stand on, reporting the unit's `source_path`.
#define NET_GUARD_CONCAT2(a, b) a##b
#define NET_GUARD_CONCAT(a, b) NET_GUARD_CONCAT2(a, b)
#define NET_EXCLUSIVE(lock) \
    net_exclusive_guard NET_GUARD_CONCAT(exclusive_guard_, __LINE__)(lock, source_path, __LINE__)
#define NET_SHARED(lock) \
    net_shared_guard NET_GUARD_CONCAT(shared_guard_, __LINE__)(lock, source_path, __LINE__)
