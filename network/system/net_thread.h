// The frame shared by every library thread: creation with fixed attributes, the start-up of
// the thread body, the end-of-pass cancellation window, and stop (cancel, then join).
#pragma once

#include <pthread.h>

using net_thread_body = void *(*)(void *);

// System scope, SCHED_OTHER, 512 KiB stack. Logs "pthread_create: failed" and returns false.
bool net_thread_create(pthread_t *handle, net_thread_body body, void *argument);

// Cancel, then join (also after a failed cancel). Logs "pthread_cancel: failed" /
// "pthread_join: failed"; false when either failed.
bool net_thread_stop(pthread_t handle);

// First thing in a thread body: cancellation off, SIGTERM and SIGPIPE blocked.
void net_thread_begin();

// End of every pass: the only moment the thread can be cancelled. `cleanup` runs only when
// the thread is cancelled here; with `timed_flush` the log gets its timed flush first.
void net_thread_cancel_window(void (*cleanup)(void *), void *argument, bool timed_flush = false);

// A cleanup that does nothing, for threads that trace nothing on cancellation.
void net_thread_no_cleanup(void *);

constexpr size_t net_thread_stack_size = 0x80000;
