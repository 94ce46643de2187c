// The scenario routines' pure parts (log texts, the run's time-out, report lines and progress)
// on the fake clock; the scenarios against their fake peers are in
// netbench_scenarios_netns_test.cpp.
#include "netbench/netbench_scenarios.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

TEST(Scenarios, Base64LogsTheTextOfZeroBlocks)
{
    log_capture log;
    test_base64();
    EXPECT_EQ(log.messages(), "OUT0=(" + std::string(22, 'A') + "==)\nOUT1=(" + std::string(43, 'A') + "=)\n");
}

TEST(Scenarios, MessageSizesAreLoggedInTableOrder)
{
    log_capture log;
    test_message_sizes();
    EXPECT_EQ(log.messages(),
              "HB = 9\nHB = 9\nGR = 11\nGR = 11\nPM = 16\nPR = 20\nPR = 10\nOS = 23\nOS = 10\n"
              "OS = 16\nOS = 10\nCS = 11\nCS = 10\nRP = 1035\nRP = 10\nRP = 1033\nRS = 43\n"
              "RS = 10\nRS = 41\nRD = 43\nRD = 10\nRD = 41\nSN = 12\nSN = 11\nSN = 10\n");
}

TEST(ScenarioRun, TimeIsUpOnceTheWholeSecondsReachTheTimeOut)
{
    fake_clock clock(1000);
    scenario_run run(3);
    clock.set(1002, 999999);
    EXPECT_TRUE(run.keep_waiting());
    EXPECT_FALSE(run.timed_out());
    clock.set(1003);
    EXPECT_FALSE(run.keep_waiting());
    EXPECT_TRUE(run.timed_out());
    clock.set(1000);  // stays up even if the clock goes back
    EXPECT_FALSE(run.keep_waiting());
}

TEST(ScenarioRun, WithoutATimeOutTheWaitGoesOn)
{
    fake_clock clock(1000);
    scenario_run run;
    clock.set(1000 + 86400 * 365);
    EXPECT_TRUE(run.keep_waiting());
    EXPECT_FALSE(run.timed_out());
}

TEST(ScenarioRun, KeepsEveryReportLineAndTheFirstReason)
{
    scenario_run run(7);
    EXPECT_TRUE(run.ok());
    run.report("a %d", 1);
    run.report("b");
    run.fail("first %s", "reason");
    run.fail("second");
    run.fail_timeout("ignored too");
    EXPECT_FALSE(run.ok());
    EXPECT_STREQ(run.result(), "a 1\nb\n");
    EXPECT_STREQ(run.reason(), "first reason");

    scenario_run late(7);
    late.fail_timeout("no answer");
    EXPECT_STREQ(late.reason(), "no answer within 7 s");
}

TEST(ScenarioRun, ReportsBeyondTheTextSizeAreCutNotOverrun)
{
    scenario_run run;
    const std::string line(100, 'x');
    for (int i = 0; i < 50; ++i) run.report("%s", line.c_str());
    const std::string result = run.result();
    EXPECT_LT(result.size(), static_cast<size_t>(scenario_run::text_size));
    EXPECT_EQ(result.substr(0, 101), line + "\n");
}

TEST(ScenarioRun, ProgressIsDrawnOncePerSecondAndClearedAtTheEnd)
{
    fake_clock clock(1000);
    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    {
        scenario_run run(10, stream);
        run.waiting_for("waiting for %s", "x");
        EXPECT_TRUE(run.progress_due());
        run.keep_waiting();
        EXPECT_FALSE(run.progress_due());
        run.keep_waiting();  // same second: nothing new
        run.waiting_for("waiting for x");  // nor the same text again
        run.keep_waiting();
        clock.set(1001, 500000);
        EXPECT_TRUE(run.progress_due());
        run.keep_waiting();
        run.end_wait();
        run.end_wait();  // nothing left to clear
        run.waiting_for("next");
        clock.set(1002);
        run.keep_waiting();
    }  // the run clears its line
    fflush(stream);
    EXPECT_EQ(read_whole_file(fileno(stream)),
              "\r\x1b[Kwaiting for x ... 0 s\r\x1b[Kwaiting for x ... 1 s\r\x1b[K"
              "\r\x1b[Knext ... 2 s\r\x1b[K");
    fclose(stream);
}

// A pause sleeps what it is asked, but never past the time-out (measured on the run's clock).
TEST(ScenarioRun, APauseEndsAtTheTimeOut)
{
    using std::chrono::milliseconds;
    struct {
        const char *name;
        int timeout;
        long passed_us;  // on the run's clock before the pause
        int asked_ms;
        milliseconds at_least;
        milliseconds below;
    } cases[] = {
        {"no time-out", 0, 0, 50, milliseconds(50), milliseconds(1000)},
        {"well within the time-out", 10, 0, 50, milliseconds(50), milliseconds(1000)},
        {"the time-out comes first", 1, 900000, 60000, milliseconds(100), milliseconds(1000)},
        {"the time-out has passed", 1, 1500000, 60000, milliseconds(0), milliseconds(100)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_clock clock(1000);
        scenario_run run(c.timeout);
        clock.advance_microseconds(c.passed_us);
        const auto started = std::chrono::steady_clock::now();
        run.pause(c.asked_ms);
        const auto slept = std::chrono::steady_clock::now() - started;
        EXPECT_GE(slept, c.at_least);
        EXPECT_LT(slept, c.below);
    }
}

TEST(ScenarioRun, NothingIsDrawnWithoutAStream)
{
    fake_clock clock(1000);
    scenario_run run(10);
    run.waiting_for("quiet");
    EXPECT_FALSE(run.progress_due());
    EXPECT_TRUE(run.keep_waiting());
}

}  // namespace

// What the passes of a flood take by their pauses, for the command's default time-out: ten
// steps a pass, rounded up to whole seconds; an endless flood has no such time.
TEST(NetbenchFloodTime, PassesTakeTenIntervalsEach)
{
    const struct {
        int passes;
        int interval_ms;
        long seconds;
    } cases[] = {{0, 1000, 0}, {1, 1000, 10}, {4, 1000, 40}, {3, 100, 3}, {1, 1, 1}, {1000000, 60000, 600000000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.passes) + " x " + std::to_string(c.interval_ms));
        flood_options options;
        options.passes = c.passes;
        options.interval_ms = c.interval_ms;
        EXPECT_EQ(dgram_flood_seconds(options), c.seconds);
    }
}
