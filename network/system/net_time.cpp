/*
 * Holds one timeval read from a replaceable wall or monotonic clock, with in-place arithmetic and
 * calendar fields computed on demand. The two clock functions live in atomics, so
 * net_time_set_clock can swap in a fake clock from any thread; a null argument restores the system
 * clock. Every setter and arithmetic step calls changed(). utc_fields and utc9_fields compute the
 * calendar fields only while their valid flag is clear, then return the stored result.
 */
#include "network/system/net_time.h"

#include <atomic>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

int system_clock(struct timeval *now) { return gettimeofday(now, nullptr); }

int system_monotonic_clock(struct timeval *now)
{
    struct timespec reading;
    if (clock_gettime(CLOCK_MONOTONIC, &reading) != 0) return -1;
    now->tv_sec = reading.tv_sec;
    // Nanoseconds are truncated, not rounded: 999999999 ns gives 999999 µs.
    now->tv_usec = static_cast<suseconds_t>(reading.tv_nsec / 1000);
    return 0;
}

std::atomic<net_clock_fn> current_clock{system_clock};
std::atomic<net_clock_fn> current_monotonic_clock{system_monotonic_clock};

}  // namespace

void net_time_set_clock(net_clock_fn wall, net_clock_fn monotonic)
{
    current_clock.store(wall ? wall : system_clock);
    current_monotonic_clock.store(monotonic ? monotonic : system_monotonic_clock);
}

long net_seconds_since(const net_time &start)
{
    net_time elapsed;
    elapsed.set_monotonic_now();
    // diff leaves the absolute gap, so a start later than now still counts up. Example: now 10.2
    // s, start 7.5 s gives 2.7, returned as 2 whole seconds.
    elapsed.diff(start);
    return static_cast<long>(elapsed.get_timeval()->tv_sec);
}

net_time::net_time() : tv{0, 0}, utc{}, utc9{}, utc_valid(0), utc9_valid(0) {}

int net_time::set_now()
{
    current_clock.load()(&tv);
    changed();
    return 1;
}

int net_time::set_monotonic_now()
{
    current_monotonic_clock.load()(&tv);
    changed();
    return 1;
}

int net_time::set(time_t seconds, long microseconds)
{
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    changed();
    return 1;
}

int net_time::compare(const net_time &a, const net_time &b)
{
    if (a.tv.tv_sec != b.tv.tv_sec) return a.tv.tv_sec > b.tv.tv_sec ? 1 : -1;
    if (a.tv.tv_usec != b.tv.tv_usec) return a.tv.tv_usec > b.tv.tv_usec ? 1 : -1;
    return 0;
}

int net_time::diff(const net_time &other)
{
    // The result replaces this time with the absolute difference. The returned value is the sign
    // of the comparison made before the subtraction.
    int c = compare(*this, other);
    // time_t, not long: a 32-bit build keeps 64-bit seconds past 2038.
    time_t sec;
    long usec;
    if (c < 0) {
        usec = other.tv.tv_usec - tv.tv_usec;
        sec = other.tv.tv_sec - tv.tv_sec;
    } else {
        usec = tv.tv_usec - other.tv.tv_usec;
        sec = tv.tv_sec - other.tv.tv_sec;
    }
    // Borrow a second. Example: 5.200000 minus 3.700000 gives usec -500000, which becomes 500000
    // with sec 1, so the result is 1.5 s.
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    changed();
    return c;
}

int net_time::divide(int n)
{
    if (n == 0) return 0;
    // 64 bits: the remainder times a million overflows a 32-bit long.
    int64_t s = tv.tv_sec;
    int64_t u = tv.tv_usec;
    tv.tv_sec = static_cast<time_t>(s / n);
    // The seconds' remainder is carried into the microseconds. Example: 7.500000 / 2 gives sec 3
    // and (1·1000000 + 500000) / 2 = 750000, so the result is 3.75 s.
    tv.tv_usec = static_cast<suseconds_t>(((s % n) * 1000000 + u) / n);
    changed();
    return 1;
}

int net_time::compute(net_calendar *out, time_t seconds, long microseconds)
{
    struct tm parts;
    if (gmtime_r(&seconds, &parts) == nullptr) {
        // The caller still sets its valid flag, so a failed conversion serves zeroed fields until
        // the flag is cleared.
        memset(out, 0, sizeof *out);
        return 0;
    }
    out->msec = static_cast<int32_t>(microseconds / 1000);
    out->sec = parts.tm_sec;
    out->min = parts.tm_min;
    out->hour = parts.tm_hour;
    // Day and month are zero-based here; format_stamp adds 1 to each.
    out->day = parts.tm_mday - 1;
    out->wday = parts.tm_wday;
    out->month = parts.tm_mon;
    out->year = parts.tm_year + 1900;
    return 1;
}

int net_time::compute_utc() { return compute(&utc, tv.tv_sec, tv.tv_usec); }

// The seconds are shifted by utc9_offset before the same UTC conversion.
int net_time::compute_utc9() { return compute(&utc9, tv.tv_sec + utc9_offset, tv.tv_usec); }

const net_calendar *net_time::utc_fields()
{
    if (!utc_valid) {
        compute_utc();
        utc_valid = 1;
    }
    return &utc;
}

const net_calendar *net_time::utc9_fields()
{
    if (!utc9_valid) {
        compute_utc9();
        utc9_valid = 1;
    }
    return &utc9;
}

int net_time::format_stamp(const net_calendar *c, char *out, size_t size)
{
    return snprintf(out, size, "<%d/%d/%d %02d:%02d:%02d.%03d> ", c->year, c->month + 1, c->day + 1,
                    c->hour, c->min, c->sec, c->msec);
}

void net_time::print_stamp(const net_calendar *c)
{
    char text[net_stamp_size];
    int length = format_stamp(c, text, sizeof text);
    if (length > 0) (void)fwrite(text, 1, static_cast<size_t>(length), stderr);  // a stamp has nowhere else to go
}

void net_time::print_stamp_utc() { print_stamp(utc_fields()); }

void net_time::print_stamp_utc9() { print_stamp(utc9_fields()); }
