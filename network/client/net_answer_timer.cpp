/*
 * Decides, once per connection-thread pass, whether a due answer has been silent past the limit,
 * timing from the first pass that sees it due and again from each arrival.
 */
#include "network/client/net_answer_timer.h"

#include "network/system/net_thread.h"

void net_answer_timer::reset()
{
    expected = false;
    timing = false;
}

void net_answer_timer::answered(uint32_t made)
{
    // A request counted after `made` keeps an answer due.
    if (requests.load() == made) expected = false;
    timing = false;  // a request made since is timed from now
}

bool net_answer_timer::overdue(bool bytes_arrived, net_waiter &waiter, long *silent)
{
    if (!timing) {
        if (!expected) return false;
        timing = true;
        last_arrival.set_monotonic_now();
    }
    if (bytes_arrived) last_arrival.set_monotonic_now();
    const int limit = seconds;
    *silent = net_seconds_since(last_arrival);
    if (*silent >= limit) return true;
    waiter.wake_after(last_arrival, limit);
    return false;
}
