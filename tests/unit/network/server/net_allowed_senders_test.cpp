/*
 * Tests for the sender allow-list and the refusal-note limiter. net_parse_ipv4_network turns text
 * into an address and mask, and net_format_ipv4_network prints them back so parses can be compared
 * as text. net_allowed_senders gathers networks through add_list and answers allows for a
 * host-order address. net_refusal_notes decides, for each address and time, whether a refusal is
 * noted, kept quiet, or reported once as a full table.
 */
#include "network/server/net_allowed_senders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

uint32_t address_of(const char *text)
{
    struct in_addr in;
    EXPECT_EQ(inet_pton(AF_INET, text, &in), 1) << text;
    return ntohl(in.s_addr);
}

std::string formatted(const net_ipv4_network &network)
{
    char text[32];
    net_format_ipv4_network(network, text, sizeof text);
    return text;
}

TEST(AllowedSenders, ParsesAddressesAndNetworks)
{
    struct parse_case {
        const char *text;
        const char *network;  // as formatted back
    };
    const parse_case cases[] = {
        {"192.0.2.7", "192.0.2.7/32"},
        {"192.0.2.7/32", "192.0.2.7/32"},
        {"10.77.0.0/24", "10.77.0.0/24"},
        {"10.77.0.99/24", "10.77.0.0/24"},  // bits outside the mask are cleared
        {"172.16.0.0/12", "172.16.0.0/12"},
        {"255.255.255.255/1", "128.0.0.0/1"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"1.2.3.4/0", "0.0.0.0/0"},
        {"0.0.0.0", "0.0.0.0/32"},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.text);
        net_ipv4_network network = {1, 1};
        ASSERT_TRUE(net_parse_ipv4_network(c.text, &network));
        EXPECT_EQ(formatted(network), c.network);
    }
}

TEST(AllowedSenders, RefusesWhatIsNoNetwork)
{
    // Leading zeros, signs, spaces, trailing text, IPv6 and out-of-range octets or prefixes are
    // all refused.
    const char *const cases[] = {
        "300.1.1.1", "1.2.3.4/33", "text", "", "1.2.3", "1.2.3.4.5", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/+8",
        "1.2.3.4/08", "1.2.3.4/100", "1.2.3.4/8/9", "/8", " 1.2.3.4", "1.2.3.4 ", "010.1.1.1", "10.1",
        "1.2.3.4/24x", "256.0.0.0/8", "::1", "1.2.3.4/ 8",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(std::string("'") + text + "'");
        // A refused text must leave this seed untouched, so a caller's earlier value survives a
        // bad parse.
        net_ipv4_network network = {0x01020304, 0xFFFFFFFF};
        EXPECT_FALSE(net_parse_ipv4_network(text, &network));
        EXPECT_EQ(network.address, 0x01020304u) << "left as it was";
        EXPECT_EQ(network.mask, 0xFFFFFFFFu);
    }
}

// The edges of each network: its first and last address are in, the ones just outside not.
TEST(AllowedSenders, TakesExactlyTheAddressesOfTheNetworks)
{
    net_allowed_senders allowed;
    char refused[net_network_text_size] = "";
    // Elements are split on commas, and surrounding blanks or tabs are skipped; refused names the
    // failing element.
    ASSERT_TRUE(allowed.add_list("10.77.0.0/24,192.0.2.77", refused)) << refused;
    ASSERT_TRUE(allowed.add_list(" 172.16.0.0/12\t", refused)) << refused;
    EXPECT_TRUE(allowed.restricts());
    EXPECT_EQ(allowed.size(), 3);
    struct sender_case {
        const char *address;
        bool taken;
    };
    const sender_case cases[] = {
        {"10.77.0.0", true},       {"10.77.0.255", true},     {"10.77.0.1", true},
        {"10.76.255.255", false},  {"10.77.1.0", false},      {"192.0.2.77", true},
        {"192.0.2.76", false},     {"192.0.2.78", false},     {"172.16.0.0", true},
        {"172.31.255.255", true},  {"172.15.255.255", false}, {"172.32.0.0", false},
        {"127.0.0.1", false},      {"0.0.0.0", false},        {"255.255.255.255", false},
    };
    for (const sender_case &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(allowed.allows(address_of(c.address)), c.taken);
    }
}

TEST(AllowedSenders, NoNetworkOrTheWholeSpaceTakesEverySender)
{
    net_allowed_senders none;
    EXPECT_FALSE(none.restricts());
    net_allowed_senders everything;
    char refused[net_network_text_size] = "";
    ASSERT_TRUE(everything.add_list("10.0.0.0/8", refused));
    EXPECT_TRUE(everything.restricts());
    ASSERT_TRUE(everything.add_list("0.0.0.0/0", refused));
    EXPECT_FALSE(everything.restricts());
    for (const char *address : {"0.0.0.0", "127.0.0.1", "203.0.113.9", "255.255.255.255"}) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(none.allows(address_of(address)));
        EXPECT_TRUE(everything.allows(address_of(address)));
    }
}

// The element at fault is named; a list that names nothing is named whole.
TEST(AllowedSenders, ListNamesTheElementAtFault)
{
    struct list_case {
        std::string list;
        std::string refused;
        int added;  // before the fault
    };
    std::string too_many;
    // The loop runs to the limit inclusive, so it builds one network more than fit, and the
    // refused element is that extra one.
    for (int i = 0; i <= net_max_allowed_networks; ++i) too_many += "10.0." + std::to_string(i) + ".0/24,";
    const std::string far_too_long(300, '1');
    const list_case cases[] = {
        {"", "", 0},
        {",, ,", ",, ,", 0},
        {"10.0.0.0/8,300.1.1.1", "300.1.1.1", 1},
        {"text", "text", 0},
        {"1.2.3.4/33 10.0.0.0/8", "1.2.3.4/33", 0},
        {too_many, "10.0.64.0/24", net_max_allowed_networks},
        {far_too_long, far_too_long.substr(0, net_network_text_size - 1), 0},
    };
    for (const list_case &c : cases) {
        SCOPED_TRACE(c.list.substr(0, 40));
        net_allowed_senders allowed;
        char refused[net_network_text_size];
        // The 'x' fill shows add_list writes a terminated string in every case, including the
        // empty list.
        memset(refused, 'x', sizeof refused);
        EXPECT_FALSE(allowed.add_list(c.list.c_str(), refused));
        EXPECT_EQ(std::string(refused), c.refused);
        EXPECT_EQ(allowed.size(), c.added);
    }
}

constexpr int64_t hour = net_refusal_note_seconds;
constexpr int64_t start = 1797422400;

TEST(RefusalNotes, OneNotePerAddressAndHour)
{
    net_refusal_notes notes;
    const uint32_t a = address_of("203.0.113.9");
    const uint32_t b = address_of("203.0.113.10");
    struct step {
        uint32_t address;
        int64_t at;  // seconds after the start
        net_refusal_notes::verdict verdict;
    };
    // Traced: a is noted at 0 and again only at hour; b, first noted at 1, stays quiet until hour
    // + 1. When the clock steps back to 10, the hour is counted as passed.
    const step steps[] = {
        {a, 0, net_refusal_notes::NOTE},         {a, 0, net_refusal_notes::QUIET},
        {b, 1, net_refusal_notes::NOTE},         {a, hour - 1, net_refusal_notes::QUIET},
        {a, hour, net_refusal_notes::NOTE},      {b, hour, net_refusal_notes::QUIET},
        {b, hour + 1, net_refusal_notes::NOTE},
        {a, hour + 5, net_refusal_notes::QUIET},
        // A clock stepped back counts as an hour passed: early, but never silenced.
        {a, 10, net_refusal_notes::NOTE},        {a, 11, net_refusal_notes::QUIET},
    };
    int i = 0;
    for (const step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        EXPECT_EQ(notes.decide(s.address, start + s.at), s.verdict);
    }
}

// A flood from many addresses: the table's senders are noted, then one note says the table is
// full, and the rest of the hour is quiet; after the hour the table takes new senders again.
TEST(RefusalNotes, FullTableKeepsTheLogBounded)
{
    net_refusal_notes notes;
    const uint32_t base = address_of("198.51.100.0");
    int noted = 0, full = 0;
    for (uint32_t i = 0; i < 1000; ++i) {
        // Twenty senders per second, so the times run from start to start + 49, all within one
        // hour.
        const net_refusal_notes::verdict verdict = notes.decide(base + i, start + i / 20);
        noted += verdict == net_refusal_notes::NOTE;
        full += verdict == net_refusal_notes::FULL;
    }
    EXPECT_EQ(noted, net_refusal_note_slots);
    EXPECT_EQ(full, 1);
    EXPECT_EQ(notes.decide(base, start + 100), net_refusal_notes::QUIET) << "a noted sender stays noted";
    // The table is still full here, and its single FULL note was already given, so a new sender
    // stays quiet.
    EXPECT_EQ(notes.decide(base + 5000, start + hour - 1), net_refusal_notes::QUIET);
    // The slots were noted at start + 0 .. 3, 20 a second; from start + hour + 3 all are free.
    EXPECT_EQ(notes.decide(base + 5000, start + hour), net_refusal_notes::NOTE);
    // Slots noted at start + 3 are free from start + hour + 3, so this sender finds room.
    EXPECT_EQ(notes.decide(base + 5001, start + hour + 3), net_refusal_notes::NOTE);
    int later_full = 0;
    // Filling the table again within the new hour gives exactly one FULL verdict.
    for (uint32_t i = 0; i < 200; ++i)
        later_full += notes.decide(base + 6000 + i, start + hour + 4) == net_refusal_notes::FULL;
    EXPECT_EQ(later_full, 1) << "the full table is noted again in the next hour";
}

}  // namespace
