// IP search against a responder in the test's own network namespace: the broadcast leaves
// through eth0 (the default route) and reaches the responder on port 30500.
#include <chrono>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <thread>

#include "fakes/fake_ip_responder.h"
#include "network/client/net_ip_search.h"
#include "network/system/net_socket_calls.h"
#include "support/fake_clock.h"
#include "support/fault_proxy.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using steady = std::chrono::steady_clock;

// Steps until DONE or the time is up; returns the final status.
int step_until_done(net_ip_search &search, std::chrono::milliseconds limit)
{
    // The limit is wall time on the steady clock, not the fake clock some tests install, and each
    // pass sleeps 1 ms; the status is returned even when time ran out, so a caller can expect a
    // state other than DONE.
    auto deadline = steady::now() + limit;
    while (search.get_status() != net_ip_search::DONE && steady::now() < deadline) {
        search.step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return search.get_status();
}

std::string take_result(net_ip_search &search)
{
    char text[32];
    // Filled with '#' so bytes that get_result did not write show up in the returned string.
    memset(text, '#', sizeof text);
    // A failed get_result yields a marker that no expected result equals.
    if (!search.get_result(text, sizeof text)) return "<no result>";
    return text;
}

class socket_calls_restorer {
public:
    // Resetting in the destructor puts the real socket calls back even when an ASSERT leaves the
    // test early, so a replaced sendto or recv cannot reach later tests.
    ~socket_calls_restorer() { net_socket_calls_reset(); }
};

// A plain function cannot capture a counter, so the count lives here and the test sets it to 0
// before use.
int sendto_calls = 0;
ssize_t counting_sendto(int fd, const void *buffer, size_t length, int flags,
                        const struct sockaddr *address, socklen_t address_length)
{
    ++sendto_calls;
    // Counts the call, then sends for real, so the search behaves as it otherwise would.
    return sendto(fd, buffer, length, flags, address, address_length);
}

ssize_t failing_sendto(int, const void *, size_t, int, const struct sockaddr *, socklen_t)
{
    // EPERM reaches the log as "Operation not permitted", the text the failed-broadcast test looks
    // for.
    errno = EPERM;
    return -1;
}

ssize_t failing_recv(int, void *, size_t, int)
{
    // EBADF reaches the log as "Bad file descriptor", the text the receive-failure test looks for.
    errno = EBADF;
    return -1;
}

}  // namespace

TEST(IpSearch, TakesTheFirstWordOfTheFirstAnswer)
{
    struct answer_case {
        std::vector<std::string> datagrams;
        const char *result;
    } cases[] = {
        {{"192.168.1.20\n"}, "192.168.1.20"},
        {{"10.0.0.5 more words\n"}, "10.0.0.5"},
        {{"abcdefghijklmnopqrst"}, "abcdefghijklmnop"},  // 20 characters: the first 16
        {{"10.1.1.1\n", "10.2.2.2\n"}, "10.1.1.1"},      // only the first datagram counts
        {{""}, "127.0.0.1"},                             // an empty answer keeps the default
        {{" \t\n"}, "127.0.0.1"},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.result);
        // A new responder and search per row, so requests() counts only this row's broadcasts.
        fake_ip_responder responder(c.datagrams);
        ASSERT_TRUE(responder.listening());
        net_ip_search search;
        ASSERT_EQ(search.start(), 1);
        ASSERT_EQ(step_until_done(search, std::chrono::milliseconds(5000)), net_ip_search::DONE);
        EXPECT_EQ(take_result(search), c.result);
        // Exactly one broadcast reached the responder, even in the row that answers twice.
        ASSERT_EQ(responder.requests().size(), 1u);
        EXPECT_EQ(responder.requests()[0], 0u);  // the broadcast is empty
    }
}

TEST(IpSearch, ShortDestinationGetsTheFrontOfTheResultAndANul)
{
    fake_ip_responder responder({"192.168.1.20\n"});
    net_ip_search search;
    search.start();
    ASSERT_EQ(step_until_done(search, std::chrono::milliseconds(5000)), net_ip_search::DONE);
    char text[12];
    memset(text, '#', sizeof text);
    // With room for 8 bytes the search writes the first 7 characters, "192.168", then a NUL, and
    // returns 1.
    ASSERT_EQ(search.get_result(text, 8), 1);
    EXPECT_EQ(std::string(text, 8), std::string("192.168\0", 8));
    EXPECT_EQ(text[8], '#');  // nothing written past the given size
}

TEST(IpSearch, ResultOnlyInDoneAndTakingItStartsTheNextSearch)
{
    fake_ip_responder responder({"10.9.8.7"});
    net_ip_search search;
    char text[32] = "untouched";
    // Before DONE, get_result returns 0 and leaves the buffer untouched.
    EXPECT_EQ(search.get_result(text, sizeof text), 0);
    EXPECT_STREQ(text, "untouched");
    ASSERT_EQ(search.start(), 1);
    search.step();  // WAIT: broadcasts
    search.step();  // enters POLL
    ASSERT_EQ(search.get_status(), net_ip_search::POLL);
    // start returns 0 while a search is under way, and again once it is DONE with its result not
    // yet taken.
    EXPECT_EQ(search.start(), 0);
    EXPECT_EQ(search.get_result(text, sizeof text), 0);
    ASSERT_EQ(step_until_done(search, std::chrono::milliseconds(5000)), net_ip_search::DONE);
    EXPECT_EQ(search.start(), 0);
    EXPECT_EQ(take_result(search), "10.9.8.7");
    search.step();
    // The first step after the result was taken already sends the next broadcast and leaves the
    // search in WAIT.
    EXPECT_EQ(search.get_status(), net_ip_search::WAIT);  // and it broadcast again at once
    ASSERT_EQ(step_until_done(search, std::chrono::milliseconds(5000)), net_ip_search::DONE);
    // Two broadcasts, one for each search.
    EXPECT_EQ(responder.requests().size(), 2u);
}

TEST(IpSearch, FirstStepBroadcastsAndSecondAlreadyPolls)
{
    socket_calls_restorer restore;
    sendto_calls = 0;
    net_socket_calls.sendto = counting_sendto;
    net_ip_search search;
    // A search never started stays idle: its step sends nothing.
    search.step();  // not started: waits without sending
    EXPECT_EQ(sendto_calls, 0);
    net_ip_search started;
    ASSERT_EQ(started.start(), 1);
    // The first step after start sends the broadcast and stays in WAIT; the next moves to POLL
    // without sending again.
    started.step();
    EXPECT_EQ(started.get_status(), net_ip_search::WAIT);
    EXPECT_EQ(sendto_calls, 1);
    started.step();
    EXPECT_EQ(started.get_status(), net_ip_search::POLL);
    EXPECT_EQ(sendto_calls, 1);
}

TEST(IpSearch, GivesUpOnTheFirstPassAfterTwentyWholeSeconds)
{
    // The fake clock starts at 1000 s and 500000 µs, which is why POLL begins at 1000.5.
    fake_clock clock(1000, 500000);
    net_ip_search search;
    search.start();
    search.step();
    search.step();  // POLL entered at 1000.5
    // 19.999999 s after POLL began: not yet time to give up.
    clock.set(1020, 499999);
    search.step();
    EXPECT_EQ(search.get_status(), net_ip_search::POLL);
    // Exactly 20 s after POLL began the search gives up, and after the two steps it is DONE with
    // the default 127.0.0.1.
    clock.set(1020, 500000);
    search.step();
    search.step();
    EXPECT_EQ(search.get_status(), net_ip_search::DONE);
    EXPECT_EQ(take_result(search), "127.0.0.1");
}

TEST(IpSearch, WithoutAnAnswerEndsAfterTwentySecondsWithTheDefault)
{
    // Runs on the real clock with no responder, so the test takes at least 20 s; the 25 s bound
    // catches a search that waits far longer.
    net_ip_search search;
    search.start();
    auto began = steady::now();
    ASSERT_EQ(step_until_done(search, std::chrono::milliseconds(30000)), net_ip_search::DONE);
    double waited = std::chrono::duration<double>(steady::now() - began).count();
    EXPECT_GE(waited, 20.0);
    EXPECT_LT(waited, 25.0);
    EXPECT_EQ(take_result(search), "127.0.0.1");
}

TEST(IpSearch, FailedBroadcastIsReportedAndTheSearchStillWaits)
{
    socket_calls_restorer restore;
    // Every broadcast fails with EPERM.
    net_socket_calls.sendto = failing_sendto;
    log_capture log;
    net_ip_search search;
    search.start();
    search.step();
    search.step();
    search.step();
    // The failure is logged, yet the search still moves on to POLL and waits for an answer.
    EXPECT_EQ(search.get_status(), net_ip_search::POLL);
    std::string messages = log.messages();
    EXPECT_NE(messages.find("Error: network/system/net_arcade_misc("), std::string::npos)
        << messages;
    EXPECT_NE(messages.find("): Operation not permitted\n"), std::string::npos) << messages;
}

TEST(IpSearch, ReceiveFailureIsReportedAndEndsTheSearch)
{
    socket_calls_restorer restore;
    // Every receive fails with EBADF.
    net_socket_calls.recv = failing_recv;
    log_capture log;
    net_ip_search search;
    search.start();
    search.step();
    search.step();  // POLL: the receive fails
    search.step();
    // Unlike a failed broadcast, a failed receive ends the search with the default result.
    EXPECT_EQ(search.get_status(), net_ip_search::DONE);
    EXPECT_EQ(take_result(search), "127.0.0.1");
    EXPECT_NE(log.messages().find("): Bad file descriptor\n"), std::string::npos) << log.messages();
}

// The search behind a fault-injecting datagram proxy on port 30500 (the responder listens on
// 30501), one fault per row: the first datagram is the answer; without one the search ends
// after 20 s on the fake clock, never sooner, with the placeholder 127.0.0.1; taking the result
// starts the next search, which finds the server once the path behaves.
TEST(IpSearchFaults, EachFaultGivesTheAnswerOrThePlaceholderAfterTwentySeconds)
{
    // A fixed start time for the fake clock, which each row restarts from.
    const long start = 1700000000;
    const fault_way to_server = fault_way::to_server, to_client = fault_way::to_client;
    struct row {
        const char *name;
        udp_fault_plan plan;
        const char *result;
    } rows[] = {
        {"no fault", {udp_fault::none, to_client, 0}, "192.168.1.20"},
        {"broadcast dropped", {udp_fault::drop, to_server, 0}, "127.0.0.1"},
        {"answer dropped", {udp_fault::drop, to_client, 0}, "127.0.0.1"},
        {"answer twice", {udp_fault::duplicate, to_client, 0}, "192.168.1.20"},
        {"answer delayed 200 ms", {udp_fault::delay, to_client, 200}, "192.168.1.20"},
    };
    // The responder listens on 30501, so the proxy can take net_ip_search::port and sit between
    // search and responder.
    fake_ip_responder responder({"192.168.1.20"}, 30501);
    ASSERT_TRUE(responder.listening());
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock(start);
        // Counted before the proxy and search exist; once the block closes, all their descriptors
        // must be gone.
        const int descriptors = open_descriptor_count();
        {
            udp_fault_proxy proxy(r.plan, "0.0.0.0", net_ip_search::port, "127.0.0.1", 30501);
            ASSERT_TRUE(proxy.ready());
            net_ip_search search;
            ASSERT_EQ(search.start(), 1);
            // Only the rows that expect the default result check the timing.
            if (std::string(r.result) == "127.0.0.1") {
                search.step();  // the broadcast
                search.step();  // the wait for the answer starts, on the clock's start
                // Waits until the proxy has seen the broadcast, so the wait for an answer is
                // running before the clock moves.
                ASSERT_TRUE(wait_until([&] { return proxy.from_client() > 0; }));
                // One microsecond short of answer_timeout after the start: a whole second of real
                // stepping must leave the search in POLL.
                clock.set(start + net_ip_search::answer_timeout - 1, 999999);
                EXPECT_EQ(step_until_done(search, std::chrono::milliseconds(1000)),
                          net_ip_search::POLL)
                    << "gave up before 20 s";
                // Exactly answer_timeout after the start, so the next steps end the search.
                clock.set(start + net_ip_search::answer_timeout);
            }
            EXPECT_EQ(step_until_done(search, std::chrono::milliseconds(5000)), net_ip_search::DONE);
            EXPECT_EQ(take_result(search), r.result);

            // Recovered: the next search, started by taking the result, finds the server.
            proxy.set_plan({});
            // Longer than the 200 ms delay of the slowest row, so answers still on their way
            // arrive before the next search begins.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));  // late answers are in
            // Taking the result ended the old search; this step starts the next by broadcasting,
            // so the status is WAIT.
            search.step();  // leaves DONE: broadcasts again
            EXPECT_EQ(search.get_status(), net_ip_search::WAIT);
            EXPECT_EQ(step_until_done(search, std::chrono::milliseconds(5000)), net_ip_search::DONE);
            EXPECT_EQ(take_result(search), "192.168.1.20");
        }
        // The count must come back to where it was before the proxy and search were made.
        EXPECT_TRUE(descriptors_return_to(descriptors))
            << "a descriptor was left open: " << open_descriptor_count() << " of " << descriptors;
    }
}
