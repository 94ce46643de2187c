// A settable clock for net_time, installed while the object lives: the wall clock and the
// monotonic clock move together (set, advance_microseconds), and step_wall moves the wall clock
// alone, as an operator or NTP stepping the time does. Seconds are 64-bit in every build, so a
// 32-bit test can set a time after 2038. Moving it wakes every waiting library thread, as a
// deadline may now have passed.
#pragma once

#include <stdint.h>

#include <functional>

class fake_clock {
public:
    explicit fake_clock(int64_t seconds, long microseconds = 0);
    ~fake_clock();
    fake_clock(const fake_clock &) = delete;
    fake_clock &operator=(const fake_clock &) = delete;

    // Both clocks; the wall clock keeps its step.
    void set(int64_t seconds, long microseconds = 0);
    void advance_microseconds(int64_t microseconds);
    // The wall clock only, forward or (negative) back.
    void step_wall(int64_t microseconds);
};

// Moves the clock to just before `start` + `seconds` and expects `ended` to stay false there
// (asked for 200 ms), then to `start` + `seconds` and expects it true there (waited for up to
// 20 s, as the clock does not move on): a limit noticed neither early nor late. `ended` may
// step its owner's machine; it is asked repeatedly.
void expect_ends_at(fake_clock &clock, int64_t start, long seconds,
                    const std::function<bool()> &ended);
