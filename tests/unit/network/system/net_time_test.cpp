/*
 * Checks net_time's arithmetic, calendar breakdowns and printed stamps against known answers. Each
 * case builds a value with the at helper, calls diff, divide or compare or reads the UTC and UTC+9
 * fields, and reads results back through get_timeval or the net_calendar fields. A fake_clock sets
 * what set_now and set_monotonic_now read, and log_capture collects what the print_stamp methods
 * write. Several cases sit past the 32-bit seconds limit, and one sets TZ to show the breakdowns
 * ignore the local zone.
 */
#include "network/system/net_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace {

// Builds a value in one call so each case can pass it straight to diff or divide.
net_time at(time_t seconds, long microseconds)
{
    net_time t;
    t.set(seconds, microseconds);
    return t;
}

TEST(NetTime, DiffGivesTheDistanceAndTheOrder)
{
    struct {
        long a_sec, a_usec, b_sec, b_usec;
        int order;
        long sec, usec;
    } cases[] = {
        {5, 200000, 3, 900000, 1, 1, 300000},
        {5, 200000, 7, 100000, -1, 1, 900000},
        {5, 200000, 5, 200000, 0, 0, 0},
        {5, 200000, 5, 200001, -1, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a_sec << "." << c.a_usec << " vs " << c.b_sec << "." << c.b_usec);
        net_time a = at(c.a_sec, c.a_usec);
        // diff returns the order and overwrites a with the absolute distance, read back below. For
        // 5.200000 against 3.900000 a second is borrowed: 4.1200000 minus 3.900000 gives 1 s and
        // 300000 us, order 1.
        EXPECT_EQ(a.diff(at(c.b_sec, c.b_usec)), c.order);
        EXPECT_EQ(a.get_timeval()->tv_sec, c.sec);
        EXPECT_EQ(a.get_timeval()->tv_usec, c.usec);
    }
    EXPECT_EQ(net_time::compare(at(2, 0), at(1, 999999)), 1);
}

TEST(NetTime, DivideKeepsMicroseconds)
{
    struct {
        long sec, usec;
        int n;
        int result;
        long quotient_sec, quotient_usec;
    } cases[] = {
        {7, 500000, 2, 1, 3, 750000},
        {1, 0, 3, 1, 0, 333333},
        {-7, 0, 2, 1, -3, -500000},
        // A remainder of thousands of seconds times a million needs more than 32 bits.
        {10000, 0, 20000, 1, 0, 500000},
        {86400, 1, 172800, 1, 0, 500000},
        // Dividing by 0 is refused and leaves the value as it was.
        {7, 500000, 0, 0, 7, 500000},
        {0, 0, 0, 0, 0, 0},
    };
    // divide returns 1 and leaves the quotient with its microseconds: 7.5 s / 2 gives 3 and
    // 750000; -7 s / 2 gives -3 and -500000, both parts negative.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sec << "." << c.usec << " / " << c.n);
        net_time t = at(c.sec, c.usec);
        EXPECT_EQ(t.divide(c.n), c.result);
        EXPECT_EQ(t.get_timeval()->tv_sec, c.quotient_sec);
        EXPECT_EQ(t.get_timeval()->tv_usec, c.quotient_usec);
    }
}

TEST(NetTime, Utc9BreakdownCrossesTheYearWhateverTheTimeZone)
{
    // A zone west of UTC makes any breakdown done in local time land on a different hour and day.
    setenv("TZ", "America/New_York", 1);
    tzset();
    // 2025-12-31 15:00:00.999 UTC is 2026-01-01 00:00:00.999 at UTC+9.
    net_time t = at(1767193200, 999999);
    const net_calendar *utc = t.utc_fields();
    // Months and days count from zero: month 11, day 30 is 31 December; month 0, day 0 is 1
    // January.
    EXPECT_EQ(utc->year, 2025);
    EXPECT_EQ(utc->month, 11);
    EXPECT_EQ(utc->day, 30);
    EXPECT_EQ(utc->hour, 15);
    const net_calendar *utc9 = t.utc9_fields();
    EXPECT_EQ(utc9->year, 2026);
    EXPECT_EQ(utc9->month, 0);
    EXPECT_EQ(utc9->day, 0);
    EXPECT_EQ(utc9->hour, 0);
    EXPECT_EQ(utc9->msec, 999);
    EXPECT_EQ(utc9->wday, 4);  // a Thursday

    log_capture log;
    t.print_stamp_utc9();
    t.print_stamp_utc();
    // Printed stamps count month and day from one, and each ends with a space.
    EXPECT_EQ(log.text(), "<2026/1/1 00:00:00.999> <2025/12/31 15:00:00.999> ");
    // Restoring TZ keeps the zone from reaching later tests.
    unsetenv("TZ");
    tzset();
}

// Known answers: the same text in every build, 32-bit ones included (64-bit time_t there),
// before and after the 32-bit seconds run out on 2038-01-19.
TEST(NetTime, StampsAreTheSameInEveryBuildPast2038)
{
    struct {
        int64_t seconds;
        long microseconds;
        const char *utc9;
        const char *utc;
        int utc9_wday;
    } cases[] = {
        {1767193200, 999999, "<2026/1/1 00:00:00.999> ", "<2025/12/31 15:00:00.999> ", 4},
        {2147483647, 999999, "<2038/1/19 12:14:07.999> ", "<2038/1/19 03:14:07.999> ", 2},
        {2147483648, 0, "<2038/1/19 12:14:08.000> ", "<2038/1/19 03:14:08.000> ", 2},
        {2147516047, 500000, "<2038/1/19 21:14:07.500> ", "<2038/1/19 12:14:07.500> ", 2},
        {4102412400, 42000, "<2100/1/1 00:00:00.042> ", "<2099/12/31 15:00:00.042> ", 5},
        {4294967296, 1000, "<2106/2/7 15:28:16.001> ", "<2106/2/7 06:28:16.001> ", 0},
        {253402268399, 999000, "<9999/12/31 23:59:59.999> ", "<9999/12/31 14:59:59.999> ", 5},
    };
    // Every case needs a 64-bit time_t; the assertion stops the test instead of comparing
    // truncated seconds.
    ASSERT_EQ(sizeof(time_t), 8u) << "built without 64-bit time";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        net_time t = at(static_cast<time_t>(c.seconds), c.microseconds);
        EXPECT_EQ(t.utc9_fields()->wday, c.utc9_wday);
        log_capture log;
        t.print_stamp_utc9();
        t.print_stamp_utc();
        EXPECT_EQ(log.text(), std::string(c.utc9) + c.utc);
    }
}

TEST(NetTime, DistancesAndDivisionAcross2038)
{
    // 2147483653.100000 minus 2147483647.900000 borrows a second and gives 5 s and 200000 us.
    net_time later = at(static_cast<time_t>(2147483648) + 5, 100000);
    EXPECT_EQ(later.diff(at(2147483647, 900000)), 1);
    EXPECT_EQ(later.get_timeval()->tv_sec, 5);
    EXPECT_EQ(later.get_timeval()->tv_usec, 200000);

    net_time far = at(static_cast<time_t>(4294967297), 0);  // 2^32 + 1 s
    // 4294967297 / 2 is 2147483648 with 1 s left over, which becomes 500000 us.
    far.divide(2);
    EXPECT_EQ(far.get_timeval()->tv_sec, static_cast<time_t>(2147483648));
    EXPECT_EQ(far.get_timeval()->tv_usec, 500000);
}

TEST(NetTime, MillisecondsDropTheRemainder)
{
    // msec drops the remainder of tv_usec / 1000: 999 us gives 0, 1000 gives 1.
    EXPECT_EQ(at(0, 999).utc_fields()->msec, 0);
    EXPECT_EQ(at(0, 1000).utc_fields()->msec, 1);
}

TEST(NetTime, BreakdownIsRecomputedAfterEveryChange)
{
    fake_clock clock(1767193200);
    net_time t;
    t.set_now();
    EXPECT_EQ(t.utc_fields()->hour, 15);
    clock.set(1767193200 + 3600);
    t.set_now();
    EXPECT_EQ(t.utc_fields()->hour, 16);
    // One hour later is 16:00 UTC, which is 01:00 the next day at UTC+9.
    EXPECT_EQ(t.utc9_fields()->hour, 1);
    // diff leaves t holding a zero distance, so the recomputed breakdown falls back to 1970.
    t.diff(at(1767193200 + 3600, 0));
    EXPECT_EQ(t.utc_fields()->year, 1970);
}

// Intervals are measured on the monotonic clock: a step of the wall clock, forward or back,
// changes the time of day and the stamps, never the seconds since an interval began.
TEST(NetTime, IntervalsIgnoreStepsOfTheWallClock)
{
    // One step of an hour forward and one back.
    for (int64_t step_us : {int64_t{3600000000}, int64_t{-3600000000}}) {
        SCOPED_TRACE(step_us);
        fake_clock clock(1767193200);
        net_time start;
        start.set_monotonic_now();
        clock.advance_microseconds(4000000);
        clock.step_wall(step_us);
        EXPECT_EQ(net_seconds_since(start), 4);
        net_time wall;
        wall.set_now();
        // Only the wall reading carries the step: 1767193200 + 4 + 3600, or minus 3600.
        EXPECT_EQ(wall.get_timeval()->tv_sec, 1767193200 + 4 + step_us / 1000000);
    }
}

TEST(NetTime, FailedConversionGivesZeros)
{
    net_time t = at(0, 0);
    // With 2^62 seconds the conversion fails, so every field reads zero and compute_utc returns 0.
    t.set(static_cast<time_t>(1) << 62, 0);  // beyond what gmtime_r can express
    const net_calendar *c = t.utc_fields();
    EXPECT_EQ(c->year, 0);
    EXPECT_EQ(c->hour, 0);
    EXPECT_EQ(t.compute_utc(), 0);
}

}  // namespace
