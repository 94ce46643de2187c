// Test-only preload library: makes chosen calls of a real program fail on demand, for the
// failures no real socket or thread gives when asked. Each switch is an environment variable:
//   NET_FAIL_RECV_AFTER=N           recv/recvfrom/recvmmsg fail with EIO once N datagrams were
//                                   received
//   NET_FAIL_PTHREAD_CREATE_AT=K    the K-th pthread_create (from 1) fails with EAGAIN
//   NET_FAIL_RWLOCK_INIT=1          every pthread_rwlock_init fails with ENOMEM
//   NET_FAIL_SOCKET=1               every socket fails with EMFILE
//   NET_FLOCK_REMOVES=PATH          the first flock removes PATH first, as a daemon that stops
//                                   just then does
//   NET_FLOCK_MOVES_IN=FILE         ... and then renames FILE to PATH, as a start that came in
//                                   between does
//   NET_FAIL_RCVBUF_MAX=BYTES       as for a process without root on a system whose receive
//                                   queue maximum (net.core.rmem_max) is BYTES: SO_RCVBUFFORCE
//                                   fails with EPERM, SO_RCVBUF is capped at BYTES
// Without a switch each call goes to the next definition (the C library, or a sanitizer).
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace {

long setting(const char *name)
{
    const char *value = getenv(name);
    return value ? atol(value) : -1;
}

template <typename Function>
Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::atomic<long> datagrams_received{0};
std::atomic<long> threads_created{0};

// True when the receive is to fail; counts what got through otherwise.
bool receive_fails()
{
    long after = setting("NET_FAIL_RECV_AFTER");
    return after >= 0 && datagrams_received.load() >= after;
}

ssize_t counted(ssize_t received)
{
    if (received > 0) datagrams_received.fetch_add(1);
    return received;
}

}  // namespace

extern "C" ssize_t recv(int fd, void *buffer, size_t length, int flags)
{
    if (receive_fails()) {
        errno = EIO;
        return -1;
    }
    using recv_fn = ssize_t (*)(int, void *, size_t, int);
    static recv_fn real = next_definition<recv_fn>("recv");
    return counted(real(fd, buffer, length, flags));
}

extern "C" ssize_t recvfrom(int fd, void *buffer, size_t length, int flags, struct sockaddr *from,
                            socklen_t *from_length)
{
    if (receive_fails()) {
        errno = EIO;
        return -1;
    }
    using recvfrom_fn = ssize_t (*)(int, void *, size_t, int, struct sockaddr *, socklen_t *);
    static recvfrom_fn real = next_definition<recvfrom_fn>("recvfrom");
    return counted(real(fd, buffer, length, flags, from, from_length));
}

extern "C" int recvmmsg(int fd, struct mmsghdr *messages, unsigned int count, int flags, struct timespec *timeout)
{
    if (receive_fails()) {
        errno = EIO;
        return -1;
    }
    // Never more than the switch lets through, so the failure comes at the same datagram.
    long after = setting("NET_FAIL_RECV_AFTER");
    if (after >= 0 && static_cast<long>(count) > after - datagrams_received.load())
        count = static_cast<unsigned int>(after - datagrams_received.load());
    using recvmmsg_fn = int (*)(int, struct mmsghdr *, unsigned int, int, struct timespec *);
    static recvmmsg_fn real = next_definition<recvmmsg_fn>("recvmmsg");
    int received = real(fd, messages, count, flags, timeout);
    if (received > 0) datagrams_received.fetch_add(received);
    return received;
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                              void *(*body)(void *), void *argument)
{
    long fail_at = setting("NET_FAIL_PTHREAD_CREATE_AT");
    if (threads_created.fetch_add(1) + 1 == fail_at) return EAGAIN;
    using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static create_fn real = next_definition<create_fn>("pthread_create");
    return real(thread, attributes, body, argument);
}

extern "C" int pthread_rwlock_init(pthread_rwlock_t *lock, const pthread_rwlockattr_t *attributes)
{
    if (setting("NET_FAIL_RWLOCK_INIT") == 1) return ENOMEM;
    using init_fn = int (*)(pthread_rwlock_t *, const pthread_rwlockattr_t *);
    static init_fn real = next_definition<init_fn>("pthread_rwlock_init");
    return real(lock, attributes);
}

extern "C" int socket(int domain, int type, int protocol)
{
    if (setting("NET_FAIL_SOCKET") == 1) {
        errno = EMFILE;
        return -1;
    }
    using socket_fn = int (*)(int, int, int);
    static socket_fn real = next_definition<socket_fn>("socket");
    return real(domain, type, protocol);
}

extern "C" int flock(int fd, int operation)
{
    static std::atomic<bool> replaced{false};
    const char *removed = getenv("NET_FLOCK_REMOVES");
    if (removed && !replaced.exchange(true)) {
        unlink(removed);
        const char *moved_in = getenv("NET_FLOCK_MOVES_IN");
        if (moved_in) rename(moved_in, removed);
    }
    using flock_fn = int (*)(int, int);
    static flock_fn real = next_definition<flock_fn>("flock");
    return real(fd, operation);
}

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t length)
{
    using setsockopt_fn = int (*)(int, int, int, const void *, socklen_t);
    static setsockopt_fn real = next_definition<setsockopt_fn>("setsockopt");
    long maximum = setting("NET_FAIL_RCVBUF_MAX");
    if (maximum < 0 || level != SOL_SOCKET || length != sizeof(int)) return real(fd, level, name, value, length);
    if (name == SO_RCVBUFFORCE) {
        errno = EPERM;
        return -1;
    }
    if (name != SO_RCVBUF) return real(fd, level, name, value, length);
    int capped = *static_cast<const int *>(value);
    if (capped > maximum) capped = static_cast<int>(maximum);
    return real(fd, level, name, &capped, sizeof capped);
}
