// Byte-command client against the scriptable byte-command service on a loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "fakes/fake_vendle_server.h"
#include "network/client/net_vendle_client.h"
#include "support/client_driver.h"
#include "support/connection_watch.h"
#include "support/fake_clock.h"
#include "support/fault_proxy.h"
#include "support/log_capture.h"

namespace {

using std::chrono::milliseconds;

const milliseconds patience(10000);

class VendleClient : public ::testing::Test {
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
    connection_watch connection;  // outlives the client's thread
    net_vendle_client client;
};

}  // namespace

TEST(ReplyArray, KeepsOrderAndNeverGrowsPastItsCapacity)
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

TEST_F(VendleClient, AnswerBytesBecomeReplyValuesInOrder)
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

TEST_F(VendleClient, CommandIsTheLowByteOfTheValue)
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

TEST_F(VendleClient, NullPointerOnlyLooks)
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

TEST_F(VendleClient, AnswersOfTwoConnectionsStayQueuedOlderFirst)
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

TEST_F(VendleClient, NothingIsQueuedBeforeTheServersClose)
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

TEST_F(VendleClient, DisconnectBeforeTheServersCloseDiscardsTheAnswer)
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

TEST_F(VendleClient, CommandQueuedBeforeOnlineIsDiscarded)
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
TEST_F(VendleClient, ValuesBeyondTheQueueAreDroppedWithALogLine)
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

// A server that takes the command and goes silent, before or part-way through its answer, ends
// the connection once the answer time-out passes without a byte (fake clock): reported as a
// failed connect is, no reply value from the unfinished answer, and the next connection works.
// A step of the wall clock meanwhile (an operator, NTP) neither fires the limit nor stretches it.
TEST_F(VendleClient, SilentServerEndsTheConnectionAfterTheAnswerTimeout)
{
    const long start = 1700000000;
    struct silence_case {
        const char *name;
        std::string sent;  // what the server sends before it goes silent
        int timeout;       // 0: the default
        int64_t wall_step_us;  // the wall clock's step while the answer is awaited
    } cases[] = {
        {"silent, default", "", 0, 0},
        {"two bytes then silent, default", "\x01\x02", 0, 0},
        {"silent, 3 s", "", 3, 0},
        {"silent, wall clock stepped an hour forward", "", 0, 3600000000},
        {"silent, wall clock stepped an hour back", "", 0, -3600000000},
    };
    for (const silence_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_clock clock(start);
        const int limit = c.timeout ? c.timeout : net_vendle_client::default_answer_timeout;
        client.set_answer_timeout(limit);
        server.script({c.sent}, 1, true);
        const int answered_before = server.answered();
        log_capture log;
        ASSERT_TRUE(connect_client(client, server.port(), patience));
        ASSERT_TRUE(client.send_command(5));
        ASSERT_TRUE(wait_until([&] { return server.answered() > answered_before; }, patience));
        // The limit counts from the last byte that came: the clock moves once none can come.
        ASSERT_TRUE(connection.wait_until_at_rest([&] { return c.sent.size(); }, patience));
        if (c.wall_step_us != 0) clock.step_wall(c.wall_step_us);
        expect_ends_at(clock, start, limit, [&] { return !client.is_online(); });
        int value = -1;
        EXPECT_FALSE(client.get_reply(&value)) << value;
        std::string messages = log.messages();
        EXPECT_NE(messages.find("vendle answer from 127.0.0.1:" + std::to_string(server.port()) +
                                ": nothing came for " + std::to_string(limit) + " s\n"),
                  std::string::npos)
            << messages;
        EXPECT_NE(messages.find("Error: network/client/net_vendle_client("), std::string::npos)
            << messages;
        EXPECT_NE(messages.find("): Connection timed out\n"), std::string::npos) << messages;
        server.release();
        ASSERT_TRUE(disconnect_client(client, patience));

        // Recovered: the next connection's answer is queued as usual.
        server.script({"\x09"});
        ASSERT_TRUE(connect_client(client, server.port(), patience));
        ASSERT_TRUE(client.send_command(1));
        EXPECT_EQ(next_reply(), 9);
        ASSERT_TRUE(disconnect_client(client, patience));
    }
}

// After the server's close has completed the answer, nothing is outstanding: the connection
// stays online however long it then stays quiet, as the caller may still want it.
TEST_F(VendleClient, AnsweredConnectionIsNotTimedOut)
{
    const long start = 1700000000;
    fake_clock clock(start);
    server.script({"\x07"});
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    ASSERT_TRUE(client.send_command(1));
    EXPECT_EQ(next_reply(), 7);
    clock.set(start + 1000);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(client.is_online());
}

namespace {

// Queues a command in the moment between the client seeing the server's close and settling the
// answer time-out, from the connection thread itself: the order a caller's thread can hit.
class client_with_command_in_the_window : public net_vendle_client {
public:
    std::atomic<int> command{-1};  // queued in the window once; -1: nothing

protected:
    void after_answer_closed() override
    {
        const int queued = command.exchange(-1);
        if (queued != -1) send_command(queued);
    }
};

}  // namespace

// The close completes the answer to the commands made before it was seen; a command queued
// while the close is being taken gets no answer and must end the connection at the limit.
TEST(VendleClientAnswerWindow, CommandQueuedAsTheCloseIsTakenIsStillTimed)
{
    fake_vendle_server server;
    ASSERT_TRUE(server.listening());
    server.script({"\x07"});
    const long start = 1700000000;
    fake_clock clock(start);
    log_capture log;
    connection_watch connection;  // outlives the client's thread
    client_with_command_in_the_window client;
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    client.command = 2;
    ASSERT_TRUE(client.send_command(1));
    int value = -1;
    ASSERT_TRUE(wait_until([&] { return client.get_reply(&value); }, patience));
    EXPECT_EQ(value, 7);
    // The reply may be taken before the close that follows it has been seen.
    ASSERT_TRUE(wait_until([&] { return client.command.load() == -1; }, patience))
        << "the window was not taken";
    // The time-out starts in the pass that sends the second command, before it sends it: the
    // clock may move only once that byte has gone, or the limit would count from the move.
    ASSERT_TRUE(wait_until([&] { return connection.sent_by_client() >= 2; }, patience));
    expect_ends_at(clock, start, net_vendle_client::default_answer_timeout, [&] { return !client.is_online(); });
    EXPECT_NE(log.messages().find("): Connection timed out\n"), std::string::npos) << log.messages();
    disconnect_client(client, patience);
    client.stop();
}

// The client behind a fault-injecting proxy, one fault per row: what it reports (the reply
// values, or the connection's end without any), when it notices (at once, or at the answer
// time-out on the fake clock), that the same object works again once the path behaves, that
// stop and destruction are prompt, and that no descriptor is left.
TEST(VendleClientFaults, EachFaultIsNoticedReportedAndRecoveredFrom)
{
    const long start = 1700000000;
    using F = tcp_fault;
    const fault_way to_client = fault_way::to_client, to_server = fault_way::to_server;
    const long timeout = net_vendle_client::default_answer_timeout;
    struct row {
        const char *name;
        tcp_fault_plan plan;
        long notice_seconds;  // 0: at once
        std::vector<int> values;
        bool ends;  // the connection ends (a failure the caller sees)
    } rows[] = {
        {"no fault", {F::none, to_client, 0, 0}, 0, {1, 2, 3}, false},
        {"delay 50 ms", {F::delay, to_client, 0, 50}, 0, {1, 2, 3}, false},
        {"one byte at a time", {F::byte_at_a_time, to_client, 0, 0}, 0, {1, 2, 3}, false},
        // The answer has no length of its own: it ends at the close, wherever that comes.
        {"FIN after 1 byte", {F::fin_after, to_client, 1, 0}, 0, {1}, false},
        {"RST after 1 byte", {F::rst_after, to_client, 1, 0}, 0, {}, true},
        {"RST on the command", {F::rst_after, to_server, 0, 0}, 0, {}, true},
        {"silent after 1 byte", {F::silence_after, to_client, 1, 0}, timeout, {}, true},
        {"command never delivered", {F::silence_after, to_server, 0, 0}, timeout, {}, true},
        {"accepts, never answers", {F::accept_never_answer, to_client, 0, 0}, timeout, {}, true},
        {"refused", {F::refuse, to_client, 0, 0}, 0, {}, true},
    };
    fake_vendle_server server;
    ASSERT_TRUE(server.listening());
    server.script({"\x01\x02\x03"});
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock(start);
        const int descriptors = open_descriptor_count();
        {
            tcp_fault_proxy proxy(r.plan, server.port());
            ASSERT_TRUE(proxy.ready());
            connection_watch connection;  // outlives the client's thread
            auto client = std::make_unique<net_vendle_client>();
            ASSERT_TRUE(client->start());
            const bool online = connect_client(*client, proxy.port(), patience);
            EXPECT_EQ(online, r.plan.fault != F::refuse);
            if (online) {
                ASSERT_TRUE(client->send_command(5));
            }
            if (online && r.notice_seconds > 0) {
                // The time-out counts from the last byte that came: the clock moves only once
                // none can come.
                ASSERT_TRUE(connection.wait_until_at_rest([&] { return proxy.forwarded(to_client); }, patience));
                expect_ends_at(clock, start, r.notice_seconds, [&] { return !client->is_online(); });
            } else if (online) {
                EXPECT_TRUE(wait_until(
                    [&] { return client->get_reply(nullptr) || !client->is_online(); }, patience));
                std::this_thread::sleep_for(milliseconds(50));  // the rest of the answer, if any
            }
            std::vector<int> values;
            int value = -1;
            while (values.size() < 64 && client->get_reply(&value)) values.push_back(value);
            EXPECT_EQ(values, r.values);
            EXPECT_EQ(!client->is_online(), r.ends);
            ASSERT_TRUE(disconnect_client(*client, patience));

            // Recovered: the same object gets a whole answer once the path behaves.
            proxy.set_plan({});
            ASSERT_TRUE(connect_client(*client, proxy.port(), patience));
            ASSERT_TRUE(client->send_command(5));
            values.clear();
            EXPECT_TRUE(wait_until(
                [&] {
                    if (client->get_reply(&value)) values.push_back(value);
                    return values.size() == 3;
                },
                patience));
            EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
            ASSERT_TRUE(disconnect_client(*client, patience));

            // Stopped while a command waits on a silent server, then deleted: prompt.
            proxy.set_plan({F::accept_never_answer, to_client, 0, 0});
            ASSERT_TRUE(connect_client(*client, proxy.port(), patience));
            ASSERT_TRUE(client->send_command(5));
            const auto before = std::chrono::steady_clock::now();
            EXPECT_TRUE(client->stop());
            client.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
        }
        EXPECT_TRUE(descriptors_return_to(descriptors))
            << "a descriptor was left open: " << open_descriptor_count() << " of " << descriptors;
    }
}
