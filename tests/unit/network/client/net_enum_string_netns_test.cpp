// The enumeration query against a fake enumeration service on UDP port 30600, inside the
// test's own network namespace.
#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "fakes/fake_enum_service.h"
#include "network/client/net_enum_string.h"
#include "network/system/net_socket_calls.h"
#include "network/system/net_thread.h"
#include "support/fake_clock.h"
#include "support/fault_proxy.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Steps the query until DONE or the deadline; returns the final status.
int step_until_done(net_enum_string &query, std::chrono::seconds limit = 5s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (query.get_status() != net_enum_string::DONE && std::chrono::steady_clock::now() < deadline) {
        query.step();
        std::this_thread::sleep_for(100us);
    }
    return query.get_status();
}

int32_t result_of(const net_enum_string &query)
{
    int32_t number = 12345;
    EXPECT_EQ(query.get_result(&number), 1);
    return number;
}

TEST(EnumString, AnswerIsReadAsALeadingDecimalNumber)
{
    struct row {
        const char *answer;
        int32_t expected;
    };
    const row rows[] = {
        {"42", 42},                                   // no terminator
        {"\n7", 7},                                   // leading white space is skipped
        {"abc", -1},                                  // no number: the result stays -1
        {"-13 and more", -13},                        // sign, then anything
        {"", -1},                                     // an empty datagram still ends the query
        {"2147483647", 2147483647},                   // the int range, both ends
        {"-2147483648", INT32_MIN},
        {"2147483648", -1},                           // out of range counts as no number
        {"-2147483649", -1},
        {"4294967551", -1},                           // would wrap to 255
        {"99999999999999999999999", -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("answer \"") + r.answer + "\"");
        fake_enum_service service("127.0.0.1", r.answer);
        ASSERT_TRUE(service.listening());
        net_enum_string query("127.0.0.1");
        ASSERT_EQ(query.get_status(), net_enum_string::WAIT);
        ASSERT_EQ(query.start("ATESTTEST"), 1);
        ASSERT_EQ(step_until_done(query), net_enum_string::DONE);
        EXPECT_EQ(result_of(query), r.expected);
        ASSERT_TRUE(service.wait_requests(1, 2s));
        EXPECT_EQ(service.requests()[0], "ATESTTEST");
    }
}

// Only the first 255 bytes of an answer are looked at, however long the datagram.
TEST(EnumString, AnswerIsCutAtTheBufferEnd)
{
    struct row {
        size_t spaces;
        int32_t expected;
    };
    const row rows[] = {{252, 618}, {253, 61}, {254, 6}, {255, -1}, {1500, -1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.spaces);
        fake_enum_service service("127.0.0.1", std::string(r.spaces, ' ') + "618" + std::string(1500, 'z'));
        net_enum_string query("127.0.0.1");
        query.start("X");
        ASSERT_EQ(step_until_done(query), net_enum_string::DONE);
        EXPECT_EQ(result_of(query), r.expected);
    }
}

TEST(EnumString, RequestIsCutToItsFirst23Characters)
{
    fake_enum_service service("127.0.0.1", "1");
    net_enum_string query("127.0.0.1");
    const std::string thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    ASSERT_EQ(thirty.size(), 30u);
    ASSERT_EQ(query.start(thirty.c_str()), 1);
    ASSERT_EQ(step_until_done(query), net_enum_string::DONE);
    ASSERT_TRUE(service.wait_requests(1, 2s));
    EXPECT_EQ(service.requests()[0], thirty.substr(0, 23));
}

TEST(EnumString, StartAndResultOnlyInTheirStatuses)
{
    fake_enum_service service("127.0.0.1", "5", /*silent=*/true);
    net_enum_string query("127.0.0.1");
    int32_t untouched = 777;
    EXPECT_EQ(query.get_result(&untouched), 0);
    EXPECT_EQ(untouched, 777);

    ASSERT_EQ(query.start("FIRST"), 1);
    query.step();  // WAIT: sends
    query.step();  // POLL entered
    ASSERT_EQ(query.get_status(), net_enum_string::POLL);
    EXPECT_EQ(query.start("SECOND"), 0);
    EXPECT_EQ(query.get_result(&untouched), 0);
    EXPECT_EQ(untouched, 777);
    ASSERT_TRUE(service.wait_requests(1, 2s));
    EXPECT_EQ(service.requests(), std::vector<std::string>{"FIRST"});
}

TEST(EnumString, StaysInWaitUntilStarted)
{
    fake_enum_service service("127.0.0.1", "5");
    net_enum_string query("127.0.0.1");
    for (int i = 0; i < 5; ++i) query.step();
    EXPECT_EQ(query.get_status(), net_enum_string::WAIT);
    EXPECT_FALSE(service.wait_requests(1, 50ms));
}

// The 20-second limit, on a fake clock: DONE on the first pass at 20 whole seconds.
TEST(EnumString, SilenceEndsTheQueryAtTwentyWholeSeconds)
{
    fake_clock clock(1000000, 500000);
    fake_enum_service service("127.0.0.1", "5", /*silent=*/true);
    net_enum_string query("127.0.0.1");
    query.start("ATESTTEST");
    query.step();  // sends
    query.step();  // POLL entered: the wait starts at 1000000.5
    ASSERT_EQ(query.get_status(), net_enum_string::POLL);

    clock.set(1000020, 499999);  // 19.999999 s
    for (int i = 0; i < 3; ++i) query.step();
    EXPECT_EQ(query.get_status(), net_enum_string::POLL);

    clock.set(1000020, 500000);  // 20 s
    query.step();
    query.step();
    EXPECT_EQ(query.get_status(), net_enum_string::DONE);
    EXPECT_EQ(result_of(query), -1);
    EXPECT_TRUE(service.wait_requests(1, 2s));
}

// The same limit on the real clock (the one slow test of this unit).
TEST(EnumString, SilenceGivesMinusOneAfterTwentySeconds)
{
    fake_enum_service service("127.0.0.1", "5", /*silent=*/true);
    net_enum_string query("127.0.0.1");
    query.start("ATESTTEST");
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(step_until_done(query, 30s), net_enum_string::DONE);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 20s);
    EXPECT_LT(waited, 25s);
    EXPECT_EQ(result_of(query), -1);
}

TEST(EnumString, RefusedRequestIsReportedAndEndsTheQuery)
{
    // Nobody listens on port 30600: the platform reports the refusal on the next receive.
    log_capture log;
    net_enum_string query("127.0.0.1");
    query.start("ATESTTEST");
    ASSERT_EQ(step_until_done(query), net_enum_string::DONE);
    EXPECT_EQ(result_of(query), -1);
    EXPECT_TRUE(std::regex_match(log.messages(), std::regex(
        R"(Error: network/system/net_arcade_misc\(\d+\): Connection refused\n)")))
        << log.messages();
}

TEST(EnumString, FailedSetUpStartsInDone)
{
    // A broadcast destination cannot be connected without the broadcast option.
    log_capture log;
    net_enum_string query("255.255.255.255");
    EXPECT_EQ(query.get_status(), net_enum_string::DONE);
    EXPECT_EQ(query.start("ATESTTEST"), 0);
    query.step();
    EXPECT_EQ(query.get_status(), net_enum_string::DONE);
    EXPECT_EQ(result_of(query), -1);
    EXPECT_TRUE(std::regex_match(log.messages(), std::regex(
        R"(Error: network/system/net_arcade_misc\(\d+\): Permission denied\n)")))
        << log.messages();
}

ssize_t failing_send(int, const void *, size_t, int)
{
    errno = ENOBUFS;
    return -1;
}

// A request that never left ends the query without a result: an owner that steps until DONE
// (the master client's connect hook) must not wait for ever.
TEST(EnumString, FailedSendEndsTheQueryWithoutResult)
{
    fake_enum_service service("127.0.0.1", "9");
    net_enum_string query("127.0.0.1");
    query.start("FIRST");
    {
        log_capture log;
        net_socket_calls.send = failing_send;
        query.step();
        net_socket_calls_reset();
        EXPECT_TRUE(std::regex_match(log.messages(), std::regex(
            R"(Error: network/system/net_arcade_misc\(\d+\): No buffer space available\n)")))
            << log.messages();
    }
    query.step();
    EXPECT_EQ(query.get_status(), net_enum_string::DONE);
    EXPECT_EQ(result_of(query), -1);
    for (int i = 0; i < 3; ++i) query.step();  // not retried
    EXPECT_FALSE(service.wait_requests(1, 50ms));
    EXPECT_EQ(query.start("SECOND"), 0) << "one object serves one query";
}

// An owner that sleeps in a waiter between steps wakes for the answer or, on a silent service,
// for the time-out (here the fake clock moving past it), never stepping in a tight loop.
TEST(EnumString, OwnerSleepsOnTheSocketUntilTheAnswerOrTheTimeOut)
{
    const struct {
        const char *name;
        bool silent;
        int32_t result;
    } rows[] = {{"answer", false, 9}, {"silence", true, -1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock(1000000);
        fake_enum_service service("127.0.0.1", "9", r.silent);
        net_enum_string query("127.0.0.1");
        ASSERT_EQ(query.start("X"), 1);
        std::thread mover;
        if (r.silent) {
            mover = std::thread([&] {
                service.wait_requests(1, 5s);
                std::this_thread::sleep_for(300ms);
                clock.set(1000000 + net_enum_string::answer_timeout);
            });
        }
        net_waiter waiter;
        int steps = 0;
        for (; query.get_status() != net_enum_string::DONE && steps < 1000; ++steps) {
            query.step();
            query.declare_wait(waiter);
            waiter.wait();
        }
        if (mover.joinable()) mover.join();
        ASSERT_EQ(query.get_status(), net_enum_string::DONE);
        EXPECT_EQ(result_of(query), r.result);
        EXPECT_LT(steps, 30) << "stepped without sleeping";
    }
}

}  // namespace

// The query behind a fault-injecting datagram proxy on port 30600 (the service listens on
// 127.0.0.2), one fault per row: the first datagram is the answer, a lost one leaves -1 after
// 20 s on the fake clock and never sooner, a new query works, and nothing is left open.
TEST(EnumStringFaults, EachFaultGivesTheAnswerOrMinusOneAfterTwentySeconds)
{
    const long start = 1700000000;
    const fault_way to_server = fault_way::to_server, to_client = fault_way::to_client;
    struct row {
        const char *name;
        udp_fault_plan plan;
        int32_t number;  // -1: no answer came
    } rows[] = {
        {"no fault", {udp_fault::none, to_client, 0}, 42},
        {"request dropped", {udp_fault::drop, to_server, 0}, -1},
        {"answer dropped", {udp_fault::drop, to_client, 0}, -1},
        {"answer twice", {udp_fault::duplicate, to_client, 0}, 42},
        {"request twice", {udp_fault::duplicate, to_server, 0}, 42},
        {"answer delayed 200 ms", {udp_fault::delay, to_client, 200}, 42},
    };
    fake_enum_service service("127.0.0.2", "42");
    ASSERT_TRUE(service.listening());
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock(start);
        const int descriptors = open_descriptor_count();
        {
            udp_fault_proxy proxy(r.plan, "127.0.0.1", net_enum_string::port, "127.0.0.2",
                                  net_enum_string::port);
            ASSERT_TRUE(proxy.ready());
            {
                net_enum_string query("127.0.0.1");
                ASSERT_EQ(query.start("AA:BB"), 1);
                if (r.number == -1) {
                    query.step();  // the request leaves
                    query.step();  // the wait for the answer starts, on the clock's start
                    ASSERT_TRUE(wait_until([&] { return proxy.from_client() > 0; }));
                    clock.set(start + net_enum_string::answer_timeout - 1, 999999);
                    EXPECT_EQ(step_until_done(query, 1s), net_enum_string::POLL)
                        << "gave up before 20 s";
                    clock.set(start + net_enum_string::answer_timeout);
                }
                EXPECT_EQ(step_until_done(query), net_enum_string::DONE);
                EXPECT_EQ(result_of(query), r.number);
            }
            // Recovered: a new query (one object serves one query) through the same path
            // once it behaves gets the answer.
            proxy.set_plan({});
            net_enum_string next("127.0.0.1");
            ASSERT_EQ(next.start("AA:BB"), 1);
            EXPECT_EQ(step_until_done(next), net_enum_string::DONE);
            EXPECT_EQ(result_of(next), 42);
        }
        EXPECT_TRUE(descriptors_return_to(descriptors))
            << "a descriptor was left open: " << open_descriptor_count() << " of " << descriptors;
    }
}
