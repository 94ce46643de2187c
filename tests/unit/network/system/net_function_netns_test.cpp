// Runs in its own network and mount namespaces: eth0 is a veth with MAC 02:00:00:00:00:01 and
// 10.77.0.1/24; loopback is up.
#include "network/system/net_function.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "network/system/net_logging.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes ipv4(const char *dotted)
{
    in_addr_t a = inet_addr(dotted);
    bytes b(4);
    memcpy(b.data(), &a, 4);
    return b;
}

// Interface queries write into outputs pre-filled with this, so a test sees what was written.
const bytes junk6 = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

// regex_match must cover the whole text, so the log has to hold exactly this one line; the digits
// in parentheses may be any number.
const std::regex missing_device(R"(Error: network/system/net_function\(\d+\): No such device\n)");

void add_interface(const std::string &name, const std::string &mac, const std::string &address)
{
    ASSERT_EQ(run_program({"/sbin/ip", "link", "add", "name", name, "address", mac, "type", "veth", "peer",
                           "name", "peer0"})
                  .exit_status,
              0);
    ASSERT_EQ(run_program({"/sbin/ip", "addr", "add", address, "dev", name}).exit_status, 0);
}

// Loopback has an all-zero MAC, so the mac case checks that zeros were really written over the
// 0xEE filler rather than left out.
TEST(InterfaceQueries, AddressAndMacOfEth0AndLoopback)
{
    struct {
        const char *interface_name;
        bytes address;
        bytes mac;
    } cases[] = {
        {"eth0", ipv4("10.77.0.1"), {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {"lo", ipv4("127.0.0.1"), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    // One object serves both cases, so a query must not depend on what an earlier one left behind.
    auto f = std::make_unique<net_function>();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interface_name);
        log_capture log;
        bytes address = junk6, mac = junk6;
        EXPECT_EQ(f->get_if_address(c.interface_name, address.data()), 1);
        EXPECT_EQ(f->get_if_mac(c.interface_name, mac.data()), 1);
        bytes expected_address = c.address;
        expected_address.resize(6, 0xEE);  // only 4 bytes written
        EXPECT_EQ(address, expected_address);
        EXPECT_EQ(mac, c.mac);
        EXPECT_EQ(log.text(), "");
    }
}

// An unknown name must give 0, leave every filler byte as it was, and log one "No such device"
// line per query.
TEST(InterfaceQueries, MissingInterfaceIsReportedAndLeavesTheOutput)
{
    auto f = std::make_unique<net_function>();
    {
        log_capture log;
        bytes mac = junk6;
        EXPECT_EQ(f->get_if_mac("nosuch0", mac.data()), 0);
        EXPECT_EQ(mac, junk6);
        EXPECT_TRUE(std::regex_match(log.messages(), missing_device)) << log.messages();
    }
    {
        log_capture log;
        bytes address = junk6;
        EXPECT_EQ(f->get_if_address("nosuch0", address.data()), 0);
        EXPECT_EQ(address, junk6);
        EXPECT_TRUE(std::regex_match(log.messages(), missing_device)) << log.messages();
    }
}

// Interface names hold at most 15 characters, so the added name "abcdefghijklmno" is exactly at
// that limit.
TEST(InterfaceQueries, LongNamesAreCutTo15CharactersAndNotReadFurther)
{
    add_interface("abcdefghijklmno", "02:00:00:00:00:2a", "10.78.0.1/24");
    // 20 characters with no terminator behind them: only the first 15 may be read.
    auto exact = [](const char *text) {
        // A heap buffer of exactly 20 bytes with no terminator, so any read beyond the 20th byte
        // falls outside it.
        std::unique_ptr<char[]> name(new char[20]);
        memcpy(name.get(), text, 20);
        return name;
    };
    auto f = std::make_unique<net_function>();
    {
        SCOPED_TRACE("first 15 name an interface");
        auto name = exact("abcdefghijklmnoVWXYZ");
        log_capture log;
        bytes address = junk6, mac = junk6;
        EXPECT_EQ(f->get_if_address(name.get(), address.data()), 1);
        EXPECT_EQ(f->get_if_mac(name.get(), mac.data()), 1);
        // The address of the added interface lands in the first 4 bytes; the last 2 keep the 0xEE
        // filler.
        EXPECT_EQ(address, (bytes{10, 78, 0, 1, 0xEE, 0xEE}));
        EXPECT_EQ(mac, (bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x2a}));
        EXPECT_EQ(log.text(), "");
    }
    {
        SCOPED_TRACE("first 15 name nothing");
        // Differs from the added name at the 15th character ('p' for 'o'), so a lookup that uses
        // the first 15 characters must find nothing.
        auto name = exact("abcdefghijklmnpVWXYZ");
        log_capture log;
        bytes mac = junk6;
        EXPECT_EQ(f->get_if_mac(name.get(), mac.data()), 0);
        EXPECT_EQ(mac, junk6);
        EXPECT_TRUE(std::regex_match(log.messages(), missing_device)) << log.messages();
    }
}

TEST(HostQueries, HostNameComesInTheSameBufferEveryCall)
{
    // A private host name for this process only.
    ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
    auto f = std::make_unique<net_function>();
    // The length 10 is that of "first-name"; the UTS namespace keeps the change away from the rest
    // of the system.
    ASSERT_EQ(sethostname("first-name", 10), 0);
    const char *first = f->get_host_name();
    EXPECT_STREQ(first, "first-name");
    ASSERT_EQ(sethostname("second", 6), 0);
    const char *second = f->get_host_name();
    // The second call returns the very pointer of the first, which shows one buffer per object
    // reused on each call.
    EXPECT_EQ(second, first);
    EXPECT_STREQ(first, "second");  // the first answer is overwritten

    // The name lookup of an address answers in the same buffer.
    struct sockaddr_in loopback {};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = inet_addr("127.0.0.1");
    const char *looked_up = f->get_name_info(&loopback);
    EXPECT_EQ(looked_up, first);
    EXPECT_STREQ(first, "localhost");

    // Each object answers in its own buffer.
    auto other = std::make_unique<net_function>();
    // A second object answers elsewhere, and the first buffer still reading "localhost" shows its
    // call wrote nothing there.
    EXPECT_NE(other->get_host_name(), first);
    EXPECT_STREQ(first, "localhost");
}

TEST(HostQueries, LogAddressWritesTheBytesInMemoryOrder)
{
    struct {
        bytes memory;
        const char *line;
    } cases[] = {
        {{0xC0, 0xA8, 0x01, 0x02}, "192.168.1.2"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "255.255.255.255"},
    };
    auto f = std::make_unique<net_function>();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        uint32_t address;
        memcpy(&address, c.memory.data(), 4);
        log_capture log;
        int result = f->log_address(address);
        EXPECT_EQ(log.messages(), std::string(c.line) + "\n");
        // A second capture keeps the reference print out of the log checked above, so only the
        // return values are compared.
        log_capture reference;
        EXPECT_EQ(result, log_printf("%s", c.line));
    }
}

TEST(HostQueries, ResolveLocalhost)
{
    auto f = std::make_unique<net_function>();
    char **list = f->resolve_host("localhost");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);
    EXPECT_EQ(bytes(list[0], list[0] + 4), ipv4("127.0.0.1"));
    // The list is null-terminated within a few entries.
    int entries = 0;
    while (entries < 64 && list[entries] != nullptr) ++entries;
    EXPECT_LT(entries, 64);
}

TEST(HostQueries, UnresolvableNameGivesNullAndLogsNothing)
{
    // Point the resolver at a port nobody serves, so the lookup fails at once; the mount stays
    // inside this process's own mount namespace.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    // Making every mount private stops the bind mount below from reaching the parent namespace.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    char path[] = "/tmp/net_resolv_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    // One attempt with a one-second timeout keeps each failed lookup short.
    const char conf[] = "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";
    ASSERT_EQ(write(fd, conf, sizeof conf - 1), static_cast<ssize_t>(sizeof conf - 1));
    close(fd);
    ASSERT_EQ(mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);

    auto f = std::make_unique<net_function>();
    log_capture log;
    EXPECT_EQ(f->resolve_host("no-such-host.invalid"), nullptr);
    // 999 does not fit in a byte, so this text is not a valid dotted address and must fail as
    // well.
    EXPECT_EQ(f->resolve_host("999.1.1.1"), nullptr);
    EXPECT_EQ(log.text(), "");
    // A failed lookup leaves the object ready for the next one.
    char **list = f->resolve_host("localhost");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(bytes(list[0], list[0] + 4), ipv4("127.0.0.1"));

    // The bind mount is undone before its source file is removed.
    EXPECT_EQ(umount("/etc/resolv.conf"), 0);
    unlink(path);
}

TEST(HostQueries, SockAddressOfABoundSocket)
{
    const char *addresses[] = {"127.0.0.1", "10.77.0.1"};
    auto f = std::make_unique<net_function>();
    for (const char *dotted : addresses) {
        SCOPED_TRACE(dotted);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_NE(fd, -1);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = inet_addr(dotted);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(f->get_sock_address(fd), inet_addr(dotted));
        close(fd);
    }
}

}  // namespace
