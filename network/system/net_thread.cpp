#include "network/system/net_thread.h"

#include <sched.h>
#include <signal.h>

#include "network/system/net_logging.h"

bool net_thread_create(pthread_t *handle, net_thread_body body, void *argument)
{
    pthread_attr_t attributes;
    bool created = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setscope(&attributes, PTHREAD_SCOPE_SYSTEM);
        pthread_attr_setschedpolicy(&attributes, SCHED_OTHER);
        pthread_attr_setstacksize(&attributes, net_thread_stack_size);
        created = pthread_create(handle, &attributes, body, argument) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!created) log_printf("pthread_create: failed");
    return created;
}

bool net_thread_stop(pthread_t handle)
{
    bool stopped = true;
    if (pthread_cancel(handle) != 0) {
        log_printf("pthread_cancel: failed");
        stopped = false;
    }
    if (pthread_join(handle, nullptr) != 0) {
        log_printf("pthread_join: failed");
        stopped = false;
    }
    return stopped;
}

void net_thread_begin()
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

void net_thread_cancel_window(void (*cleanup)(void *), void *argument, bool timed_flush)
{
    // The flush writes, and a write is a cancellation point: flush before the window opens so
    // that a stop never ends the thread half-way through a log line.
    if (timed_flush) log_timed_flush();
    pthread_cleanup_push(cleanup, argument);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
    sched_yield();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_cleanup_pop(0);
}

void net_thread_no_cleanup(void *) {}
