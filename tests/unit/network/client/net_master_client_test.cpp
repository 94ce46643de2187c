// The master client's operations that need no connection: the send-ID counter, the kick list
// as seen through the counter, and the refusals of send and receive. Its life on a connection,
// against fake peers in a namespace of its own: net_master_client_netns_test.cpp.
#include "network/client/net_master_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

const char *const request_format = "2P2P1P2P1P50EL";

TEST(MasterClient, SendIdCounterWrapsPastZero)
{
    struct row {
        int set_to;
        std::vector<int> drawn;
    };
    const row rows[] = {
        {65534, {65534, 65535, 1, 2}},
        {65535, {65535, 1}},
        {0, {1, 2}},
        {65536, {1, 2}},
        {65536 + 7, {7, 8}},
        {-1, {65535, 1}},
        {1, {1, 2}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.set_to);
        auto client = std::make_unique<net_master_client>();
        client->set_send_id(r.set_to);
        EXPECT_EQ(client->get_send_id(), r.drawn[0]);
        for (int expected : r.drawn) EXPECT_EQ(client->next_send_id(), expected);
    }
}

TEST(MasterClient, NoticeDoesNotDrawASendId)
{
    auto client = std::make_unique<net_master_client>();
    client->set_send_id(500);
    EXPECT_EQ(client->send(nullptr, request_format, 1), 1);
    EXPECT_EQ(client->get_send_id(), 500);
    int id = -7;
    EXPECT_EQ(client->send(&id, request_format, 1), 1);
    EXPECT_EQ(id, 500);
    EXPECT_EQ(client->get_send_id(), 501);
}

// A number still listed as given up is reported when it is drawn again, and forgotten.
TEST(MasterClient, DrawingAKickedNumberReportsTheOverwrap)
{
    auto client = std::make_unique<net_master_client>();
    client->kick(9);
    client->kick(12);
    log_capture log;
    client->set_send_id(9);
    EXPECT_EQ(client->next_send_id(), 9);
    EXPECT_EQ(client->next_send_id(), 10);
    client->set_send_id(9);
    EXPECT_EQ(client->next_send_id(), 9);  // the entry is gone: no second line
    client->set_send_id(12);
    EXPECT_EQ(client->next_send_id(), 12);
    EXPECT_EQ(log.messages(), "SENDID 9 OVERWRAP\nSENDID 12 OVERWRAP\n");
}

// 64 entries are kept; the 65th kick pushes out the oldest and nothing else.
TEST(MasterClient, FullKickListGivesUpItsOldestEntry)
{
    auto client = std::make_unique<net_master_client>();
    for (int id = 1; id <= 65; ++id) EXPECT_EQ(client->kick(id), 1);
    log_capture log;
    for (int id = 1; id <= 66; ++id) {
        client->set_send_id(id);
        client->next_send_id();
    }
    std::string expected;
    for (int id = 2; id <= 65; ++id) expected += "SENDID " + std::to_string(id) + " OVERWRAP\n";
    EXPECT_EQ(log.messages(), expected);
}

TEST(MasterClient, KickOfServerMessagesListsNothing)
{
    auto client = std::make_unique<net_master_client>();
    EXPECT_EQ(client->kick(0), 1);
    log_capture log;
    client->set_send_id(0);  // the next draw is 1; 0 itself is never drawn
    client->next_send_id();
    EXPECT_EQ(log.messages(), "");
}

// The writer holds 64 KiB: 46 frames of 1408 bytes fit, the 47th is refused and its number
// is lost.
TEST(MasterClient, FullWriterRefusesTheMessage)
{
    auto client = std::make_unique<net_master_client>();
    const char *largest = "2P2P1P2P1P60E1399S";  // 1408 bytes
    for (int i = 1; i <= 46; ++i) {
        int id = 0;
        ASSERT_EQ(client->send(&id, largest, "x"), 1) << i;
        ASSERT_EQ(id, i);
    }
    int id = -7;
    EXPECT_EQ(client->send(&id, largest, "x"), 0);
    EXPECT_EQ(id, -7);
    EXPECT_EQ(client->get_send_id(), 48);
    EXPECT_EQ(client->send(nullptr, largest, "x"), 0);
}

// A format describing more than the 1408-byte message buffer is refused before anything is
// built, drawn or unpacked, also when its size is past what an int holds or comes from B.
TEST(MasterClient, FormatLongerThanTheMessageBufferIsRefused)
{
    struct row {
        const char *format;
        const char *line;
    };
    const row rows[] = {
        {"2P2P1P2P1P60E1400S", "COMMDATA FORMAT OVER (1409)\n"},
        {"2P2P1P2P1P60E1396SL", "COMMDATA FORMAT OVER (1409)\n"},
        {"4294967295M", "COMMDATA FORMAT OVER (2147483647)\n"},
        {"2P2P1P2P1P60E4294967295M", "COMMDATA FORMAT OVER (2147483647)\n"},
        {"2P2P1P2P1P60E1073741824L", "COMMDATA FORMAT OVER (2147483647)\n"},
        {"2P2P1P2P1P60E100MB100M", "COMMDATA FORMAT OVER (1523)\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        auto client = std::make_unique<net_master_client>();
        log_capture log;
        int id = -7;
        EXPECT_EQ(client->send(&id, r.format, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(id, -7);
        EXPECT_EQ(client->get_send_id(), 1);
        EXPECT_EQ(client->receive(0, r.format, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(log.messages(), std::string(r.line) + r.line);
    }
    auto client = std::make_unique<net_master_client>();
    int id = -7;
    EXPECT_EQ(client->send(&id, "2P2P1P2P1P60E1399S", "x"), 1);
    EXPECT_EQ(client->send(&id, "2P2P1P2P1P60EB", 1312u, nullptr), 1);
}

TEST(MasterClient, NothingHeldBeforeAConnection)
{
    auto client = std::make_unique<net_master_client>();
    for (int send_id : {0, 1, 65535}) {
        SCOPED_TRACE(send_id);
        EXPECT_EQ(client->has_message(send_id), 0);
        EXPECT_EQ(client->peek_type(send_id), -1);
        int value = 5;
        EXPECT_EQ(client->receive(send_id, "2P2P1P2P1P1EL", &value), 0);
        EXPECT_EQ(value, 5);
    }
}

}  // namespace
