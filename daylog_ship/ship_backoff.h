// How long the carrier waits before it tries the store again: doubling from `first_ms` up to
// `cap_ms`, so that a store that is back is found within one cap and a store that is away is
// not hammered. Pure; the caller sleeps.
#pragma once

#include <stdint.h>

class ship_backoff {
public:
    ship_backoff(int32_t first_ms, int32_t cap_ms) : first_ms(first_ms), cap_ms(cap_ms) {}
    // The wait before the next try, in milliseconds; each call doubles the following one.
    int32_t next_delay_ms();
    // The store answered: the next failure starts again at `first_ms`.
    void reset() { tries = 0; }
    int32_t failed_tries() const { return tries; }

private:
    int32_t first_ms;
    int32_t cap_ms;
    int32_t tries = 0;
};
