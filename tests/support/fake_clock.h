// A settable clock for net_time, installed while the object lives. Moving it wakes every
// waiting library thread, as a deadline may now have passed.
#pragma once

class fake_clock {
public:
    explicit fake_clock(long seconds, long microseconds = 0);
    ~fake_clock();
    fake_clock(const fake_clock &) = delete;
    fake_clock &operator=(const fake_clock &) = delete;

    void set(long seconds, long microseconds = 0);
    void advance_microseconds(long microseconds);
};
