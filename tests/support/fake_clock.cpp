#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdint.h>

#include "network/system/net_thread.h"
#include "network/system/net_time.h"
#include "support/wait.h"

namespace {

std::atomic<int64_t> fake_now_us{0};
std::atomic<int64_t> wall_step_us{0};  // the wall clock's distance from the monotonic one

void put_microseconds(int64_t us, struct timeval *now)
{
    now->tv_sec = static_cast<time_t>(us / 1000000);
    now->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

int read_fake_clock(struct timeval *now)
{
    put_microseconds(fake_now_us.load() + wall_step_us.load(), now);
    return 0;
}

int read_fake_monotonic_clock(struct timeval *now)
{
    put_microseconds(fake_now_us.load(), now);
    return 0;
}

}  // namespace

fake_clock::fake_clock(int64_t seconds, long microseconds)
{
    wall_step_us.store(0);
    set(seconds, microseconds);
    net_time_set_clock(read_fake_clock, read_fake_monotonic_clock);
}

fake_clock::~fake_clock() { net_time_set_clock(nullptr, nullptr); }

void fake_clock::set(int64_t seconds, long microseconds)
{
    fake_now_us.store(seconds * 1000000 + microseconds);
    net_waiter::wake_all();  // threads sleeping towards a deadline look at the new time
}

void fake_clock::advance_microseconds(int64_t microseconds)
{
    fake_now_us.fetch_add(microseconds);
    net_waiter::wake_all();
}

void fake_clock::step_wall(int64_t microseconds)
{
    wall_step_us.fetch_add(microseconds);
    net_waiter::wake_all();
}

void expect_ends_at(fake_clock &clock, int64_t start, long seconds,
                    const std::function<bool()> &ended)
{
    clock.set(start + seconds - 1, 999999);
    EXPECT_FALSE(wait_until(ended, std::chrono::milliseconds(200))) << "ended before the limit";
    clock.set(start + seconds);
    // The clock stays at the limit: how long the owner's thread takes to get there on a busy
    // machine says nothing of when it noticed, so this wait is only a safety net.
    EXPECT_TRUE(wait_until(ended, std::chrono::seconds(20))) << "not ended at the limit";
}
