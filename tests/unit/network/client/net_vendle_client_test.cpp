// Byte-command client against the scriptable byte-command service on a loopback port.
#include <gtest/gtest.h>
#include <thread>

#include "fakes/fake_vendle_server.h"
#include "network/client/net_vendle_client.h"
#include "support/client_driver.h"
#include "support/log_capture.h"

namespace {

using std::chrono::milliseconds;

const milliseconds patience(10000);

class vendle_client : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listening());
        ASSERT_TRUE(client.start());
    }
    void TearDown() override
    {
        server.release();
        disconnect_client(client, patience);
        client.stop();
    }

    // Waits for the next reply value; -1 when none came in time.
    int next_reply()
    {
        int value = -1;
        wait_until([&] { return client.get_reply(&value); }, patience);
        return value;
    }

    fake_vendle_server server;
    net_vendle_client client;
};

}  // namespace

TEST(reply_array, keeps_order_and_never_grows_past_its_capacity)
{
    reply_array queue;
    int32_t value = -1;
    EXPECT_FALSE(queue.push(1));  // no array yet
    EXPECT_FALSE(queue.pop(&value));
    queue.allocate();
    for (int32_t i = 0; i < reply_array::default_capacity; ++i) ASSERT_TRUE(queue.push(i));
    EXPECT_FALSE(queue.push(99));
    EXPECT_TRUE(queue.pop(nullptr));
    for (int32_t i = 0; i < reply_array::default_capacity; ++i) {
        ASSERT_TRUE(queue.pop(&value));
        EXPECT_EQ(value, i);
    }
    EXPECT_FALSE(queue.pop(&value));
    EXPECT_FALSE(queue.pop(nullptr));
}

TEST_F(vendle_client, answer_bytes_become_reply_values_in_order)
{
    struct answer_case {
        std::string answer;
        std::vector<int> values;
    } cases[] = {
        {"\x07", {7}},
        {"\x01\x02\x03", {1, 2, 3}},
        {std::string("\x00\xff", 2), {0, 255}},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.answer.size());
        server.script({c.answer});
        ASSERT_TRUE(connect_client(client, server.port(), patience));
        ASSERT_TRUE(client.send_command(1));
        for (int expected : c.values) EXPECT_EQ(next_reply(), expected);
        int value = -1;
        EXPECT_FALSE(client.get_reply(&value));
        EXPECT_TRUE(client.is_online());  // the server's close does not end the connection
        ASSERT_TRUE(disconnect_client(client, patience));
    }
}

TEST_F(vendle_client, command_is_the_low_byte_of_the_value)
{
    server.script({"\x01"}, 3);
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    ASSERT_TRUE(client.send_command(0x1FF));
    ASSERT_TRUE(client.send_command(0x41));
    ASSERT_TRUE(client.send_command(-1));
    EXPECT_EQ(next_reply(), 1);
    ASSERT_EQ(server.commands().size(), 1u);
    EXPECT_EQ(server.commands()[0], "\xff\x41\xff");
}

TEST_F(vendle_client, null_pointer_only_looks)
{
    server.script({"\x2a"});
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    EXPECT_FALSE(client.get_reply(nullptr));
    ASSERT_TRUE(client.send_command(1));
    ASSERT_TRUE(wait_until([&] { return client.get_reply(nullptr); }, patience));
    EXPECT_TRUE(client.get_reply(nullptr));
    int value = -1;
    EXPECT_TRUE(client.get_reply(&value));
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(client.get_reply(nullptr));
}

TEST_F(vendle_client, answers_of_two_connections_stay_queued_older_first)
{
    server.script({"\x0b", "\x16"});
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    ASSERT_TRUE(client.send_command(1));
    ASSERT_TRUE(wait_until([&] { return client.get_reply(nullptr); }, patience));
    ASSERT_TRUE(disconnect_client(client, patience));
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    ASSERT_TRUE(client.send_command(2));
    EXPECT_EQ(next_reply(), 11);
    EXPECT_EQ(next_reply(), 22);
}

TEST_F(vendle_client, nothing_is_queued_before_the_servers_close)
{
    server.script({"\x05"}, 1, true);
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    ASSERT_TRUE(client.send_command(1));
    ASSERT_TRUE(wait_until([&] { return server.answered() == 1; }, patience));
    std::this_thread::sleep_for(milliseconds(100));  // the answer has arrived by now
    EXPECT_FALSE(client.get_reply(nullptr));
    server.release();
    EXPECT_EQ(next_reply(), 5);
}

TEST_F(vendle_client, disconnect_before_the_servers_close_discards_the_answer)
{
    server.script({"\x05"}, 1, true);
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    ASSERT_TRUE(client.send_command(1));
    ASSERT_TRUE(wait_until([&] { return server.answered() == 1; }, patience));
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(disconnect_client(client, patience));
    server.release();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(client.get_reply(nullptr));
}

TEST_F(vendle_client, command_queued_before_online_is_discarded)
{
    server.script({"\x01"});
    EXPECT_TRUE(client.send_command(9));
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    ASSERT_TRUE(client.send_command(4));
    EXPECT_EQ(next_reply(), 1);
    ASSERT_EQ(server.commands().size(), 1u);
    EXPECT_EQ(server.commands()[0], "\x04");
}

// However long the answer (the reader holds 256 bytes, the take buffer 64 KiB), the server's
// close is seen: the first 64 values are queued and the rest dropped with a log line.
TEST_F(vendle_client, values_beyond_the_queue_are_dropped_with_a_log_line)
{
    for (size_t size : {100, 255, 256, 257, 1000, 65536, 70000}) {
        SCOPED_TRACE(size);
        std::string answer;
        for (size_t i = 0; i < size; ++i) answer += static_cast<char>(i & 0xFF);
        server.script({answer});
        log_capture log;
        ASSERT_TRUE(connect_client(client, server.port(), patience));
        ASSERT_TRUE(client.send_command(1));
        for (int i = 0; i < reply_array::default_capacity; ++i) ASSERT_EQ(next_reply(), i);
        EXPECT_FALSE(client.get_reply(nullptr));
        std::string line = "vendle reply queue full: " + std::to_string(size - reply_array::default_capacity) +
                           " values dropped\n";
        EXPECT_NE(log.messages().find(line), std::string::npos) << log.messages();
        ASSERT_TRUE(disconnect_client(client, patience));
    }
}
