// Time values: a point in time or a duration as the system clock delivers it, with lazily
// computed calendar breakdowns in UTC and in UTC+9 (a fixed +32400 s, whatever TZ says).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

// One calendar breakdown. `day` and `month` count from 0; `year` is the full year.
struct net_calendar {
    int32_t msec;
    int32_t sec;
    int32_t min;
    int32_t hour;
    int32_t day;
    int32_t wday;
    int32_t month;
    int32_t year;
};

// Where "now" comes from: the wall clock (gettimeofday) for time stamps and the time of day,
// the monotonic clock (CLOCK_MONOTONIC) for every time-out and interval, which an operator or
// NTP stepping the wall clock must neither fire nor stretch. Tests swap in a fake clock for
// both; a null function restores the system's clock.
using net_clock_fn = int (*)(struct timeval *now);
void net_time_set_clock(net_clock_fn wall, net_clock_fn monotonic);

// Room for any stamp, whatever the year.
constexpr size_t net_stamp_size = 80;

class net_time;
// Whole seconds from `start` (taken with set_monotonic_now) to now on the monotonic clock
// (the seconds of the distance): how every time-out and interval is measured.
long net_seconds_since(const net_time &start);

class net_time {
public:
    static constexpr long utc9_offset = 32400;

    net_time();

    int set_now();                             // 1; the wall clock
    // 1; the monotonic clock: the start of an interval or a deadline, never a time of day.
    int set_monotonic_now();
    int set(time_t seconds, long microseconds);  // 1
    // 1 when a is later than b, -1 when earlier, 0 when equal.
    static int compare(const net_time &a, const net_time &b);
    // Replaces this value by |this - other|; returns compare(this before, other).
    int diff(const net_time &other);
    // Divides the value by n, keeping microseconds; 1. Dividing by 0 leaves the value as it was
    // and gives 0.
    int divide(int n);

    const struct timeval *get_timeval() const { return &tv; }

    // Breakdowns, computed on first demand after a change.
    const net_calendar *utc_fields();
    const net_calendar *utc9_fields();
    // Recompute unconditionally; 0 (all fields zero) when the conversion failed.
    int compute_utc();
    int compute_utc9();

    // Write "<Y/M/D hh:mm:ss.mmm> " to standard error.
    void print_stamp_utc();
    void print_stamp_utc9();
    static void print_stamp(const net_calendar *c);
    // The same stamp as text into `out` (`size` bytes, at least net_stamp_size); returns its
    // length. The milliseconds are always the three characters before the closing "> ".
    static int format_stamp(const net_calendar *c, char *out, size_t size);

private:
    void changed() { utc_valid = 0; utc9_valid = 0; }
    static int compute(net_calendar *out, time_t seconds, long microseconds);

    struct timeval tv;
    net_calendar utc;
    net_calendar utc9;
    uint8_t utc_valid;
    uint8_t utc9_valid;
};
