// Runs in its own network namespace, where eth0 has the fixed MAC 02:00:00:00:00:01.
#include "network/client/net_connect_thread.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/log_capture.h"
#include "unit/network/client/connect_thread_support.h"

namespace {

// The MAC text is read at each attempt, after the resolution: any attempt that gets a
// socket will do.
std::string mac_after_one_attempt()
{
    refusing_port refusing;
    recording_thread thread;
    if (!thread.start()) return "not started";
    std::string before = thread.mac();
    if (!before.empty()) return "before the first attempt: " + before;
    if (!connect_and_wait(thread, refusing.port())) return "attempt did not end";
    return thread.mac();
}

TEST(ConnectThreadNetns, MacTextOfEth0)
{
    EXPECT_EQ(mac_after_one_attempt(), "02:00:00:00:00:01");
}

TEST(ConnectThreadNetns, MacTextWithoutEth0IsZeros)
{
    ASSERT_EQ(system("ip link delete eth0"), 0);
    log_capture log;
    EXPECT_EQ(mac_after_one_attempt(), "00:00:00:00:00:00");
}

}  // namespace
