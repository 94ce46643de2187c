// The time limit of a request that waits on an answer: it runs from the moment an answer is
// due and again from every byte that arrives, and runs out after a settable number of whole
// seconds without one. The limit is a deadline on the connection thread's waiter, read on the
// monotonic net_time clock, so a silent peer costs no processor and a test's fake clock moves it.
//
// Who calls what: set_timeout and expect on any thread; the rest on the connection thread.
// expect, answered and reset run under one lock of the owner's (its writer's), so that an
// answer's end never swallows a request queued after it was seen.
#pragma once

#include <stdint.h>

#include <atomic>

#include "network/system/net_time.h"

class net_waiter;

class net_answer_timer {
public:
    explicit net_answer_timer(int default_seconds) : seconds(default_seconds) {}
    net_answer_timer(const net_answer_timer &) = delete;
    net_answer_timer &operator=(const net_answer_timer &) = delete;

    // Whole seconds of silence allowed; below 1 means 1.
    void set_timeout(int limit) { seconds = limit < 1 ? 1 : limit; }
    int timeout() const { return seconds; }
    // An answer is due from now on (a request was queued).
    void expect()
    {
        requests.fetch_add(1);
        expected = true;
    }
    // How many requests were made so far: taken before looking for the end of an answer.
    uint32_t requests_made() const { return requests.load(); }
    // The answer to the `made` requests counted before it was looked for is complete: nothing
    // is due, unless a request came since, whose answer is due from now on.
    void answered(uint32_t made);
    // Nothing is due any more: a new connection.
    void reset();
    // Once per pass: true when an answer is due and nothing arrived for the limit, with the
    // silence in whole seconds in `*silent`. Otherwise false, and the deadline is declared on
    // `waiter` while an answer is due.
    bool overdue(bool bytes_arrived, net_waiter &waiter, long *silent);

private:
    std::atomic<bool> expected{false};
    std::atomic<uint32_t> requests{0};
    std::atomic<int> seconds;
    bool timing = false;  // connection thread: last_arrival counts
    net_time last_arrival;
};
