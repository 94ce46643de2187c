// The report server's daily job thread on the fake clock, with the real daily script path (in
// this test's own mount namespace). The rest of the report server, stepped by hand:
// net_report_server_test.cpp.
#include "network/server/net_report_server.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

// 2026-12-16 17:00:00 UTC, which is 2026-12-17 02:00:00 at UTC+9.
constexpr int64_t dec16_1700_utc = 1797440400;
constexpr int64_t one_day = 86400;
// The monotonic clock counts from the machine's start, far from the time of day.
constexpr int64_t monotonic_start = 5000;

uint64_t script_runs(const net_report_server &server)
{
    net_counters_snapshot counters;
    server.collect_counters(&counters);
    return counters.script_runs;
}

// After a run of the script the daily job pauses 10 s on the monotonic clock, however the wall
// clock reads meanwhile: stepped to the next day's 02:00 at once, it runs the script again
// only when the pause is over.
TEST(DailyJobThread, PausesTenSecondsAfterTheScript)
{
    FILE *script = fopen(net_daily_script_path, "w");
    ASSERT_NE(script, nullptr) << net_daily_script_path;
    fputs("#!/bin/sh\nexit 0\n", script);
    fclose(script);
    ASSERT_EQ(chmod(net_daily_script_path, 0755), 0);

    fake_clock clock(monotonic_start);
    clock.step_wall((dec16_1700_utc - monotonic_start) * 1000000);
    log_capture log;
    net_report_server server(0);
    ASSERT_TRUE(server.is_ready());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(wait_until([&] { return script_runs(server) == 1; }, std::chrono::seconds(20))) << log.messages();

    clock.step_wall(one_day * 1000000);  // the next UTC+9 date's 02:00: due again
    expect_ends_at(clock, monotonic_start, 10, [&] { return script_runs(server) == 2; });
    EXPECT_TRUE(server.stop());
    EXPECT_EQ(script_runs(server), 2u);
}

}  // namespace
