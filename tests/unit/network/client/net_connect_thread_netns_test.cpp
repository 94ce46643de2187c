// Runs in its own network namespace, where eth0 has the fixed MAC 02:00:00:00:00:01.
#include "network/client/net_connect_thread.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/log_capture.h"
#include "unit/network/client/connect_thread_support.h"

namespace {

// The MAC text is read at each attempt, after the resolution: any attempt that gets a
// socket will do. `interface`: the one to name, none for the default.
std::string mac_after_one_attempt(const char *interface = nullptr)
{
    refusing_port refusing;
    recording_thread thread;
    if (interface != nullptr && !thread.set_interface(interface)) return "interface refused";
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
    EXPECT_NE(log.text().find("No such device"), std::string::npos) << log.text();
}

// A machine whose interface has another name (as Debian names them) names it, and is known
// by its own address, without the "No such device" line.
TEST(ConnectThreadNetns, MacTextOfANamedInterface)
{
    ASSERT_EQ(system("ip link set eth0 down && ip link set eth0 name enp1s0 && ip link set enp1s0 up"), 0);
    log_capture log;
    EXPECT_EQ(mac_after_one_attempt("enp1s0"), "02:00:00:00:00:01");
    EXPECT_EQ(log.text().find("No such device"), std::string::npos) << log.text();

    // The other end of the pair, with an address of its own: the named interface is the one read.
    ASSERT_EQ(system("ip link set eth0peer address 02:00:00:00:00:02"), 0);
    EXPECT_EQ(mac_after_one_attempt("eth0peer"), "02:00:00:00:00:02");
}

// A name that no interface can have is refused and the last one stays; the longest name an
// interface can have is taken.
TEST(ConnectThreadNetns, NamesNoInterfaceCanHaveAreRefused)
{
    ASSERT_EQ(system("ip link set eth0peer address 02:00:00:00:00:02"), 0);
    const std::string longest(15, 'n');
    const std::string too_long(16, 'n');
    const struct {
        const char *name;
        bool taken;
    } cases[] = {{nullptr, false}, {"", false}, {too_long.c_str(), false}, {longest.c_str(), true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? "\"" + std::string(c.name) + "\"" : "null");
        refusing_port refusing;
        recording_thread thread;
        ASSERT_TRUE(thread.set_interface("eth0peer"));
        EXPECT_EQ(thread.set_interface(c.name), c.taken);
        ASSERT_TRUE(thread.start());
        log_capture log;
        ASSERT_TRUE(connect_and_wait(thread, refusing.port()));
        if (c.taken) {
            EXPECT_EQ(thread.mac(), "00:00:00:00:00:00") << "no interface " << c.name;
        } else {
            EXPECT_EQ(thread.mac(), "02:00:00:00:00:02") << "eth0peer stays the interface";
        }
        EXPECT_TRUE(thread.stop());
    }
}

}  // namespace
