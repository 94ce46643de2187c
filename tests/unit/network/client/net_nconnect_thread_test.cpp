/*
 * Tests the life of an net_nconnect_thread job: start runs on_boot, then on_work is called again
 * and again while the status is WORK until it returns 0, after which on_done runs once and the
 * status becomes DONE. A requested ERROR ends the work without on_done. The subclasses count their
 * hook calls in atomics because the test thread polls these counters while the job is running.
 */
#include "network/client/net_nconnect_thread.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// ++works starts at 1, so it never equals -1 and on_work keeps returning 1.
constexpr int never = -1;

// Records its hooks; on_work finishes at its `finishing_call`-th call (never: keeps working).
class recording_job : public net_nconnect_thread {
public:
    explicit recording_job(int finishing_call) : finishing_call(finishing_call) {}

    std::atomic<int> boots{0}, works{0}, dones{0};
    std::atomic<int> status_at_boot{-1}, status_at_done{-1};
    std::atomic<bool> worked_outside_work{false};

protected:
    void on_boot() override
    {
        // Tests expect BOOT here: on_boot runs before WORK becomes current.
        status_at_boot = get_status();
        ++boots;
    }
    int on_work() override
    {
        // Catches a pass taken after a requested ERROR or after DONE.
        if (get_status() != WORK) worked_outside_work = true;
        // Example: with finishing_call 3 the calls return 1, 1, 0, so the third pass ends the
        // work.
        return ++works == finishing_call ? 0 : 1;
    }
    void on_done() override
    {
        // Tests expect WORK here: on_done runs before DONE becomes current.
        status_at_done = get_status();
        ++dones;
    }

private:
    const int finishing_call;
};

// Keeps the base on_work.
class default_work_job : public net_nconnect_thread {
public:
    std::atomic<int> boots{0}, dones{0};

protected:
    void on_boot() override { ++boots; }
    void on_done() override { ++dones; }
};

// Nothing overridden; the hooks are opened up so a test can call the placeholders.
class bare_job : public net_nconnect_thread {
public:
    using net_nconnect_thread::on_boot;
    using net_nconnect_thread::on_done;
    using net_nconnect_thread::on_work;
};

TEST(NconnectThread, JobRunsBootThenWorkUntilDoneWithEachEndHookOnce)
{
    const struct {
        int finishing_call;
    } cases[] = {{1}, {3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.finishing_call);
        recording_job job(c.finishing_call);
        ASSERT_TRUE(job.start());
        EXPECT_EQ(job.boots, 1);  // start returns after the first pass
        // With finishing_call 1 the job may already be DONE when start returns, so either status
        // is accepted.
        int status = job.get_status();
        EXPECT_TRUE(status == net_nconnect_thread::WORK || status == net_nconnect_thread::DONE)
            << status;
        ASSERT_TRUE(wait_until([&] { return job.get_status() == net_nconnect_thread::DONE; }));
        // Waits a while so that an extra pass or a second on_done would show in the counts below.
        let_run(20ms);  // a finished job stays idle
        EXPECT_EQ(job.get_status(), net_nconnect_thread::DONE);
        EXPECT_EQ(job.boots, 1);
        EXPECT_EQ(job.works, c.finishing_call);
        EXPECT_EQ(job.dones, 1);
        EXPECT_EQ(job.status_at_boot, net_nconnect_thread::BOOT);
        EXPECT_EQ(job.status_at_done, net_nconnect_thread::WORK);
        EXPECT_FALSE(job.worked_outside_work);
        EXPECT_TRUE(job.stop());
    }
}

TEST(NconnectThread, UnfinishedJobIsInWorkRightAfterStart)
{
    recording_job job(never);
    ASSERT_TRUE(job.start());
    EXPECT_EQ(job.get_status(), net_nconnect_thread::WORK);
    ASSERT_TRUE(wait_until([&] { return job.works >= 3; }));
    EXPECT_EQ(job.get_status(), net_nconnect_thread::WORK);
    EXPECT_EQ(job.dones, 0);
    EXPECT_TRUE(job.stop());
}

TEST(NconnectThread, BaseWorkFinishesAtTheFirstPass)
{
    default_work_job job;
    ASSERT_TRUE(job.start());
    ASSERT_TRUE(wait_until([&] { return job.get_status() == net_nconnect_thread::DONE; }));
    let_run(10ms);
    EXPECT_EQ(job.boots, 1);
    EXPECT_EQ(job.dones, 1);
    EXPECT_TRUE(job.stop());
}

TEST(NconnectThread, ErrorRequestEndsWorkWithoutDone)
{
    recording_job job(never);
    ASSERT_TRUE(job.start());
    ASSERT_TRUE(wait_until([&] { return job.works >= 2; }));
    job.request_status(net_nconnect_thread::ERROR);
    ASSERT_TRUE(wait_until([&] { return job.get_status() == net_nconnect_thread::ERROR; }));
    // The count is taken once ERROR is current; any later pass would raise it during the wait.
    int works = job.works;
    let_run(30ms);
    EXPECT_EQ(job.works, works);
    EXPECT_FALSE(job.worked_outside_work);
    EXPECT_EQ(job.dones, 0);
    EXPECT_EQ(job.get_status(), net_nconnect_thread::ERROR);
    EXPECT_TRUE(job.stop());
}

// start returns right after WORK became current, before the pass has taken its entry: a
// request made at that moment must still take effect.
TEST(NconnectThread, RequestMadeAsWorkBeginsIsKept)
{
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The race lasts only an instant, so many rounds are tried, capped at 10 s in all.
    for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE(round);
        recording_job job(never);
        ASSERT_TRUE(job.start());
        job.request_status(net_nconnect_thread::ERROR);
        bool kept = wait_until([&] { return job.get_status() == net_nconnect_thread::ERROR; },
                               2s);
        // Stopping before the ASSERT means each round's job is stopped and checked even when the
        // request was lost.
        EXPECT_TRUE(job.stop());
        ASSERT_TRUE(kept);
    }
}

TEST(NconnectThreadDeathTest, BaseBootAndDoneAreTraps)
{
    // Runs the death tests in a re-executed child, since this process may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bare_job job;
    // The base on_work returns 0, which is why default_work_job finishes after its first pass.
    EXPECT_EQ(job.on_work(), 0);
    EXPECT_EXIT(job.on_boot(), testing::KilledBySignal(SIGTRAP), "");
    EXPECT_EXIT(job.on_done(), testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
