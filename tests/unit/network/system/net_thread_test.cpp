#include "network/system/net_thread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point begin)
{
    return std::chrono::duration<double>(steady::now() - begin).count();
}

struct socket_pair {
    int fds[2] = {-1, -1};
    socket_pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~socket_pair()
    {
        close(fds[0]);
        close(fds[1]);
    }
};

TEST(Waiter, WakeBeforeTheWaitEndsItAtOnceAndIsDrained)
{
    fake_clock clock(1800000000);
    net_waiter waiter;
    ASSERT_TRUE(waiter.is_ready());
    waiter.wake();
    waiter.wake();  // two wakes make one
    net_time far;
    far.set(1800000000 + 3600, 0);
    waiter.wake_at(far);
    EXPECT_EQ(waiter.wait(), net_waiter::WOKEN);
    auto begin = steady::now();
    EXPECT_EQ(waiter.wait(), 0) << "the wake was drained; the cap ends this wait";
    EXPECT_GE(seconds_since(begin), 0.09);
}

TEST(Waiter, WakeFromAnotherThreadEndsAWaitInProgress)
{
    net_waiter waiter;
    std::atomic<int> result{-1};
    std::atomic<int> rounds{0};
    // The cap ends each wait; the thread waits again until a wait ends by the wake.
    std::thread owner([&] {
        for (int i = 0; i < 200 && result != net_waiter::WOKEN; ++i) {
            ++rounds;
            result = waiter.wait();
        }
    });
    ASSERT_TRUE(wait_until([&] { return rounds > 0; }));
    waiter.wake();
    owner.join();
    EXPECT_EQ(result, net_waiter::WOKEN);
}

// A wake is only a flag while the owner looks without sleeping, and reaches it through the
// descriptor while it sleeps: in rounds that end in either way, no wake may be lost (a lost
// one leaves its round waiting for good, bounded here by a count of caps) nor wait for the
// cap (a sleep that the descriptor did not end).
TEST(Waiter, EveryWakeIsSeenWhetherTheOwnerLooksOrSleeps)
{
    constexpr int rounds = 300;
    net_waiter waiter;
    std::atomic<int> finished{0};
    std::atomic<int> caps_total{0};
    std::atomic<bool> lost{false};
    std::thread owner([&] {
        for (int round = 0; round < rounds && !lost; ++round) {
            for (int caps = 0;;) {
                auto begin = steady::now();
                int result = waiter.wait();
                if (seconds_since(begin) >= 0.09) ++caps_total;
                if (result == net_waiter::WOKEN) break;
                if (++caps == 50) {
                    lost = true;
                    return;
                }
            }
            finished = round + 1;
        }
    });
    for (int round = 0; round < rounds && !lost; ++round) {
        ASSERT_TRUE(wait_until([&] { return finished == round || lost; }));
        // Every other round lets the owner's look after the last wake run out first.
        if (round % 2 == 0) std::this_thread::sleep_for(200us);
        waiter.wake();
    }
    owner.join();
    EXPECT_FALSE(lost);
    EXPECT_EQ(finished, rounds);
    // Half the rounds sleep; only a waker held up for a whole cap may make one last that long.
    EXPECT_LT(caps_total, rounds / 20);
}

TEST(Waiter, WatchedDescriptorReadyEndsTheWaitWithItsEvents)
{
    socket_pair pair;
    net_waiter waiter;
    // Nothing to read: only the room for writing is ready.
    waiter.watch(pair.fds[0], POLLIN);
    waiter.watch(pair.fds[0], POLLOUT);  // the same descriptor: events add up
    EXPECT_EQ(waiter.wait(), net_waiter::READY);
    EXPECT_EQ(waiter.ready_events(pair.fds[0]), POLLOUT);

    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    waiter.watch(pair.fds[0], POLLIN);
    EXPECT_EQ(waiter.wait(), net_waiter::READY);
    EXPECT_EQ(waiter.ready_events(pair.fds[0]), POLLIN);
    EXPECT_EQ(waiter.ready_events(pair.fds[1]), 0) << "not watched";
}

TEST(Waiter, WithoutADeclarationTheWaitLastsTheCap)
{
    net_waiter waiter;
    EXPECT_FALSE(waiter.has_plan());
    auto begin = steady::now();
    EXPECT_EQ(waiter.wait(), 0);
    double waited = seconds_since(begin);
    EXPECT_GE(waited, 0.09);
    EXPECT_LT(waited, 2.0);
}

// A pause is counted on the system's own clock: a stopped fake clock does not stretch it to
// the cap, and the nearer of a pause and a deadline ends the wait. A wait never ends before
// its time, but a busy machine may wake the thread late: a wait that ignored the pause never
// ends before the cap (100 ms), so one of a few tries that ends well before it shows the pause.
TEST(Waiter, PauseEndsTheWaitAfterItsMillisecondsWhateverTheFakeClock)
{
    fake_clock clock(1800000000);
    const struct {
        const char *name;
        int first_pause;
        int second_pause;  // -1: none
        bool deadline_reached;
        double at_least;
    } cases[] = {
        {"one pause", 20, -1, false, 0.019},
        {"the shorter of two pauses", 60, 20, false, 0.019},
        {"a deadline already reached", 20, -1, true, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        double shortest = 1e9;
        for (int attempt = 0; attempt < 10 && shortest >= 0.09; ++attempt) {
            net_waiter waiter;
            socket_pair pair;
            waiter.watch(pair.fds[0], POLLIN);
            waiter.pause_for(c.first_pause);
            if (c.second_pause >= 0) waiter.pause_for(c.second_pause);
            if (c.deadline_reached) {
                net_time start;
                start.set(1800000000 - 1, 0);
                waiter.wake_after(start, 1);
            }
            EXPECT_TRUE(waiter.has_plan());
            auto begin = steady::now();
            EXPECT_EQ(waiter.wait(), 0);
            const double waited = seconds_since(begin);
            EXPECT_GE(waited, c.at_least);
            EXPECT_FALSE(waiter.has_plan());
            shortest = std::min(shortest, waited);
        }
        EXPECT_LT(shortest, 0.09) << "ended by the pause, not by the cap";
    }
}

// The deadline is read on the net_time clock, in whole seconds from a start.
TEST(Waiter, DeadlineReachedOrNoWaitDoesNotSleep)
{
    fake_clock clock(1800000000, 500000);
    net_time start;
    start.set(1800000000 - 2, 500000);
    const struct {
        const char *name;
        long seconds;
        bool no_wait;
    } cases[] = {{"two seconds ago reached", 2, false}, {"no wait", 0, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        net_waiter waiter;
        socket_pair pair;
        waiter.watch(pair.fds[0], POLLIN);
        if (c.no_wait) waiter.no_wait();
        else waiter.wake_after(start, c.seconds);
        EXPECT_TRUE(waiter.has_plan());
        auto begin = steady::now();
        EXPECT_EQ(waiter.wait(), 0);
        EXPECT_LT(seconds_since(begin), 0.09);
        EXPECT_FALSE(waiter.has_plan()) << "a wait forgets what was declared for it";
    }
}

// Whole seconds after a start past 2038 (beyond a 32-bit long) are still ahead: the wait
// lasts the cap instead of finding the deadline reached.
TEST(Waiter, DeadlinePast2038IsStillAhead)
{
    const time_t year_2100 = static_cast<time_t>(4102444800LL);
    fake_clock clock(year_2100, 0);
    net_time start;
    start.set(year_2100, 0);
    net_waiter waiter;
    waiter.wake_after(start, 5);
    auto begin = steady::now();
    EXPECT_EQ(waiter.wait(), 0);
    EXPECT_GE(seconds_since(begin), 0.09);
}

TEST(Waiter, MovingTheFakeClockWakesEveryWaiter)
{
    fake_clock clock(1800000000);
    net_waiter first, second;
    clock.advance_microseconds(1);
    EXPECT_EQ(first.wait(), net_waiter::WOKEN);
    EXPECT_EQ(second.wait(), net_waiter::WOKEN);
}

// A thread that sleeps at the end of every pass on a descriptor that is never readable.
struct sleeper_job {
    net_waiter waiter;
    std::atomic<int> passes{0};
    std::atomic<int> cleanups{0};
    socket_pair pair;

    static void *body(void *argument)
    {
        sleeper_job *job = static_cast<sleeper_job *>(argument);
        net_thread_begin();
        for (;;) {
            ++job->passes;
            job->waiter.watch(job->pair.fds[0], POLLIN);
            net_thread_cancel_window([](void *a) { ++static_cast<sleeper_job *>(a)->cleanups; },
                                     job, job->waiter);
        }
        return nullptr;
    }
};

// A thread sleeping in the end-of-pass window ends when stopped: the stop wakes its waiter; the
// cleanup runs.
TEST(ThreadFrame, StopEndsAThreadWaitingInTheCancelWindow)
{
    sleeper_job job;
    net_thread_runner runner{&job.waiter};
    ASSERT_TRUE(runner.start(sleeper_job::body, &job));
    ASSERT_TRUE(wait_until([&] { return job.passes >= 1; }));
    let_run(30ms);
    int passes = job.passes;
    EXPECT_LE(passes, 2) << "the thread sleeps, it does not spin";
    EXPECT_TRUE(runner.stop());
    EXPECT_EQ(job.cleanups, 1);
}

TEST(ThreadRunner, SecondStartIsRefusedAndStopWithoutAThreadReturnsFalse)
{
    log_capture log;
    static std::atomic<int> bodies{0};
    bodies = 0;
    auto body = [](void *) -> void * {
        ++bodies;
        net_thread_begin();
        for (;;) net_thread_cancel_window(net_thread_no_cleanup, nullptr);
        return nullptr;
    };
    net_thread_runner runner;
    EXPECT_FALSE(runner.is_running());
    EXPECT_FALSE(runner.stop()) << "nothing to stop";
    ASSERT_TRUE(runner.start(body, nullptr));
    EXPECT_TRUE(runner.is_running());
    EXPECT_FALSE(runner.start(body, nullptr)) << "a second thread";
    EXPECT_TRUE(runner.stop());
    EXPECT_FALSE(runner.stop());
    EXPECT_EQ(bodies, 1);
    ASSERT_TRUE(runner.start(body, nullptr)) << "started again after a stop";
    EXPECT_TRUE(runner.stop());
    EXPECT_EQ(log.messages(), "");
}

}  // namespace
