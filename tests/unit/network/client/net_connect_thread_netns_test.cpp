// Runs in its own network namespace, where eth0 has the fixed MAC 02:00:00:00:00:01: the name
// a connection gives the machine. The connection thread's other tests, on loopback without a
// namespace: net_connect_thread_test.cpp.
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

// Without the named interface the first one that is up, is not loopback and has a hardware
// address names the machine, and one line says which, however many attempts there are; with
// none such the name is zeros, and one line says so. Never an error report.
TEST(ConnectThreadNetns, WithoutTheNamedInterfaceTheFirstUpWithAHardwareAddressIsTaken)
{
    const struct {
        const char *name;
        const char *change;  // to the namespace, after the rows before
        const char *mac;
        const char *line;  // logged by the first attempt only; "" none
    } rows[] = {
        {"eth0 is there", "true", "02:00:00:00:00:01", ""},
        {"ens3 in place of eth0",
         "ip link delete eth0 && ip link add ens3 address 02:00:00:00:00:03 type veth peer name ens3peer"
         " && ip link set ens3 up",
         "02:00:00:00:00:03",
         "interface eth0 not found: ens3, the first interface up with a hardware address, names this machine\n"},
        {"only loopback", "ip link delete ens3", "00:00:00:00:00:00",
         "interface eth0 not found, nor any other up with a hardware address: this machine is named "
         "00:00:00:00:00:00\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(system(row.change), 0);
        refusing_port refusing;
        recording_thread thread;
        ASSERT_TRUE(thread.start());
        log_capture log;
        for (int attempt = 0; attempt < 2; ++attempt) {
            ASSERT_TRUE(wait_until([&] { return thread.is_offline(); }));  // the last attempt is over
            ASSERT_TRUE(connect_and_wait(thread, refusing.port()));
            EXPECT_EQ(thread.mac(), row.mac);
        }
        EXPECT_EQ(log.text().find("Error: network/system/net_function"), std::string::npos) << log.text();
        const std::string text = log.text();
        const size_t first = row.line[0] ? text.find(row.line) : std::string::npos;
        if (row.line[0]) {
            EXPECT_NE(first, std::string::npos) << text;
            EXPECT_EQ(text.find(row.line, first + 1), std::string::npos) << "said twice: " << text;
        } else {
            EXPECT_EQ(text.find("interface eth0"), std::string::npos) << text;
        }
        EXPECT_TRUE(thread.stop());
    }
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
// interface can have is taken (and, as no interface has it, eth0 stands in).
TEST(ConnectThreadNetns, NamesNoInterfaceCanHaveAreRefused)
{
    ASSERT_EQ(system("ip link set eth0peer address 02:00:00:00:00:02 && ip link set eth0peer down"), 0);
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
            EXPECT_EQ(thread.mac(), "02:00:00:00:00:01") << "no interface " << c.name;
        } else {
            EXPECT_EQ(thread.mac(), "02:00:00:00:00:02") << "eth0peer stays the interface";
        }
        EXPECT_TRUE(thread.stop());
    }
}

}  // namespace
