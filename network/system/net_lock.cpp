#include "network/system/net_lock.h"

#include <errno.h>

#include "network/system/net_logging.h"

int net_rwlock::init()
{
    pthread_rwlockattr_t attributes;
    int result = pthread_rwlockattr_init(&attributes);
    if (result == 0) {
        // glibc's PTHREAD_RWLOCK_PREFER_WRITER_NP still lets readers overtake a waiting
        // writer; only the non-recursive kind really prefers writers. No thread here ever
        // takes a lock it already holds, so the non-recursive restriction costs nothing.
        result = pthread_rwlockattr_setkind_np(&attributes,
                                               PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        if (result == 0) result = pthread_rwlock_init(&lock, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    if (result != 0) errno = result;
    return result;
}

int net_rwlock::destroy()
{
    int result = pthread_rwlock_destroy(&lock);
    if (result != 0) errno = result;
    return result;
}

net_exclusive_guard::net_exclusive_guard(net_rwlock &lock, const char *source, int line)
    : lock(lock), held(lock.lock_exclusive() == 0)
{
    if (!held) log_lock_failure(true, source, line);
}

net_exclusive_guard::~net_exclusive_guard()
{
    if (held) lock.unlock();
}

net_shared_guard::net_shared_guard(net_rwlock &lock, const char *source, int line)
    : lock(lock), held(lock.lock_shared() == 0)
{
    if (!held) log_lock_failure(false, source, line);
}

net_shared_guard::~net_shared_guard()
{
    if (held) lock.unlock();
}
