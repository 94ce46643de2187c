// A settable clock for net_time, installed while the object lives. Seconds are 64-bit in
// every build, so a 32-bit test can set a time after 2038. Moving it wakes every waiting
// library thread, as a deadline may now have passed.
#pragma once

#include <stdint.h>

class fake_clock {
public:
    explicit fake_clock(int64_t seconds, long microseconds = 0);
    ~fake_clock();
    fake_clock(const fake_clock &) = delete;
    fake_clock &operator=(const fake_clock &) = delete;

    void set(int64_t seconds, long microseconds = 0);
    void advance_microseconds(int64_t microseconds);
};
