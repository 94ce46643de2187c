/*
 * Tests that drive net_connect_keeper by calling step() again and again against a
 * recording_thread, with a port that refuses or one that listens. They check three things: how
 * often the keeper retries, that a retry waits for whole seconds on a fake clock, and that the
 * keeper file exists only while the keeper has seen the connection online. Each test starts the
 * thread before building the keeper. The keeper lives in an inner block, so it is destroyed before
 * thread.stop() and the directory removal.
 */
#include "network/client/net_connect_keeper.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "network/client/net_connect_thread.h"
#include "support/fake_clock.h"
#include "unit/network/client/connect_thread_support.h"

using namespace std::chrono_literals;

namespace {

// Any stat failure counts as absent, not only a missing file.
bool file_exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string make_temp_dir()
{
    char path[] = "/tmp/net_connect_keeper_XXXXXX";
    // mkdtemp fills in the XXXXXX in the writable array itself, and the result is copied into the
    // string before the array goes out of scope; on failure the test gets "".
    return mkdtemp(path) ? path : "";
}

TEST(ConnectKeeper, RetriesEveryIntervalWhileTheServerIsDown)
{
    refusing_port refusing;
    std::string dir = make_temp_dir();
    std::string keeper_file = dir + "/online";
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    {
        net_connect_keeper keeper(&thread, "127.0.0.1", keeper_file.c_str(), refusing.port(), 1,
                                  1, 1);
        bool file_seen = false;
        keep_doing(
            [&] {
                keeper.step();
                // The sticky flag catches a file that is present at any single step, even one that
                // is gone again by the end.
                file_seen = file_seen || file_exists(keeper_file);
            },
            2.5);
        // Attempts at 0, 1 and 2 seconds.
        EXPECT_EQ(thread.count("error"), 3);
        EXPECT_FALSE(file_seen);
    }
    EXPECT_TRUE(thread.stop());
    // rmdir only succeeds on an empty directory, and no file was ever written here.
    rmdir(dir.c_str());
}

TEST(ConnectKeeper, RetryWaitsUntilTheWholeSecondsReachTheInterval)
{
    refusing_port refusing;
    // The start is 1800000000.7 s, so the fraction matters: after 2999999 µs the elapsed time is
    // 2.999999 s, which is 2 whole seconds, not yet 3.
    fake_clock clock(1800000000, 700000);
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    // A null keeper file means no file is written; the middle of the three numbers, 3, is the wait
    // that the clock steps below test.
    net_connect_keeper keeper(&thread, "127.0.0.1", nullptr, refusing.port(), 1, 3, 1);
    keeper.step();
    ASSERT_TRUE(wait_until([&] { return thread.count("error") == 1 && thread.is_connect_done(); }));
    // One step sees the attempt done, the next enters the wait (and notes the time).
    keeper.step();
    keeper.step();
    // The thread must be offline before the clock moves, or the advance would land before the
    // wait's start is noted.
    ASSERT_TRUE(wait_until([&] { return thread.is_offline(); }));

    clock.advance_microseconds(2999999);
    for (int i = 0; i < 100; i++) keeper.step();
    // Gives the thread time to act on any request the 100 steps might have made; still one error.
    let_run(100ms);
    EXPECT_EQ(thread.count("error"), 1);

    // Now exactly 3.000000 s have passed, so the next step retries.
    clock.advance_microseconds(1);
    keeper.step();
    EXPECT_TRUE(wait_until([&] { return thread.count("error") == 2; }));
}

TEST(ConnectKeeper, KeeperFileExistsExactlyWhileOnline)
{
    listening_port server;
    std::string dir = make_temp_dir();
    std::string keeper_file = dir + "/online";
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    {
        net_connect_keeper keeper(&thread, "127.0.0.1", keeper_file.c_str(), server.port(), 1, 1,
                                  1);
        // wait_until polls the predicate repeatedly, so every poll also steps the keeper, which
        // acts only when stepped.
        auto step_until = [&](auto done) {
            return wait_until([&] {
                keeper.step();
                return done();
            });
        };
        // The file appears once the keeper has seen the connection, not before.
        ASSERT_TRUE(step_until([&] { return thread.is_online(); }));
        EXPECT_FALSE(file_exists(keeper_file));
        ASSERT_TRUE(step_until([&] { return file_exists(keeper_file); }));
        EXPECT_TRUE(thread.is_online());

        // The connection drops: the file goes; a second later the keeper is back online.
        thread.online_result = 0;
        ASSERT_TRUE(step_until([&] { return !file_exists(keeper_file); }));
        EXPECT_FALSE(thread.is_online());
        thread.online_result = 1;
        auto dropped = std::chrono::steady_clock::now();
        ASSERT_TRUE(step_until([&] { return file_exists(keeper_file); }));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
        // 0.9 rather than 1.0 leaves room for clock granularity with a one-second retry.
        EXPECT_GE(seconds, 0.9);
        EXPECT_TRUE(thread.is_online());
        EXPECT_EQ(thread.count("connect"), 2);
    }
    // The keeper's end disconnected the thread and left the file.
    EXPECT_TRUE(thread.is_disconnect_done());
    EXPECT_FALSE(thread.is_online());
    // Destroying the keeper disconnects but does not remove the file, so the test unlinks it
    // itself.
    EXPECT_TRUE(file_exists(keeper_file));
    EXPECT_TRUE(thread.stop());
    unlink(keeper_file.c_str());
    rmdir(dir.c_str());
}

}  // namespace
