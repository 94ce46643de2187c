// The connection thread on loopback: its statuses, requests, hooks, time-outs and stop. The
// tests that need the machine's interfaces (eth0 and the name it gives the machine) run in a
// namespace of their own: net_connect_thread_netns_test.cpp.
#include "network/client/net_connect_thread.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "unit/network/client/connect_thread_support.h"

using namespace std::chrono_literals;
using status = net_connect_thread;

namespace {

// The thread whose shutdown calls are noted: the one call that happens in DISCONNECT.
std::atomic<recording_thread *> shutdown_watch{nullptr};

}  // namespace

// Stands in for the system's shutdown in this test program, to see the status at the moment
// the connection thread closes its socket (DISCONNECT lasts a single pass).
extern "C" int shutdown(int fd, int how)
{
    using shutdown_fn = int (*)(int, int);
    // RTLD_NEXT finds the next shutdown in the lookup order, past this override, so the call below
    // reaches the system's and does not recurse; the static resolves it once, on first use.
    static shutdown_fn real = reinterpret_cast<shutdown_fn>(dlsym(RTLD_NEXT, "shutdown"));
    // note records the event with the thread's status at that moment, which is how the test
    // further down sees DISCONNECT at the shutdown.
    if (recording_thread *thread = shutdown_watch.load()) thread->note("shutdown");
    return real(fd, how);
}

namespace {

// Any number in the parentheses is accepted; only the message text is pinned.
const std::regex error_report_line(
    "Error: network/client/net_connect_thread\\([0-9]+\\): Connection refused\n");

// A fake clock that also counts how often it was read: the connection thread reads it once
// when it calls connect and once per poll of the attempt, so a second read proves the start
// of the attempt is taken.
std::atomic<int64_t> counting_now_us{0};
// Reset by counting_clock, so it counts only reads made after the clock is installed.
std::atomic<int> clock_reads{0};

// Splits the microsecond count, e.g. 1800000000500000 gives tv_sec 1800000000 and tv_usec 500000,
// and reports success with 0.
int read_counting_clock(struct timeval *now)
{
    int64_t us = counting_now_us.load();
    now->tv_sec = static_cast<time_t>(us / 1000000);
    now->tv_usec = static_cast<suseconds_t>(us % 1000000);
    clock_reads.fetch_add(1);
    return 0;
}

// The counters are set before the hook is installed, so a thread reading at once already sees the
// start value and a zero count.
struct counting_clock {
    explicit counting_clock(int64_t start_us)
    {
        counting_now_us = start_us;
        clock_reads = 0;
        net_time_set_clock(nullptr, read_counting_clock);
    }
    ~counting_clock() { net_time_set_clock(nullptr, nullptr); }
    // Atomic, because the connection thread reads the value while the test moves it.
    void advance_microseconds(int64_t us) { counting_now_us.fetch_add(us); }
};

// start() returns only once the thread has reached OFFLINE, so the checks after it need no
// waiting.
TEST(ConnectThread, StartReturnsOnceTheThreadIsOffline)
{
    recording_thread thread;
    EXPECT_EQ(thread.get_status(), status::BOOT);
    EXPECT_FALSE(thread.is_offline());
    ASSERT_TRUE(thread.start());
    EXPECT_EQ(thread.get_status(), status::OFFLINE);
    EXPECT_TRUE(thread.is_offline());
    EXPECT_FALSE(thread.is_online());
    EXPECT_TRUE(thread.is_connect_done());
    EXPECT_TRUE(thread.is_disconnect_done());
    EXPECT_EQ(thread.get_error(), status::ERROR_NONE);
    EXPECT_EQ(thread.host_text(), "");
    EXPECT_EQ(thread.mac(), "");
    EXPECT_FALSE(thread.start()) << "a second thread on the same object";
    EXPECT_TRUE(thread.stop());
    EXPECT_FALSE(thread.stop()) << "nothing left to stop";
}

// Each hook takes 20 ms, so the stop is very likely to arrive while one is running.
TEST(ConnectThread, StopEndsTheThreadBetweenHooksNeverInsideOne)
{
    listening_port server;
    recording_thread thread;
    thread.hook_delay_us = 20000;
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(connect_and_wait(thread, server.port()));
    ASSERT_TRUE(thread.is_online());
    ASSERT_TRUE(wait_until([&] { return thread.count("online") >= 2; }));
    // Entered above left means a hook is running right now when stop() is called.
    ASSERT_TRUE(wait_until([&] { return thread.hooks_entered.load() > thread.hooks_left.load(); }));

    EXPECT_TRUE(thread.stop());
    // Equal counts show that stop() waited for the running hook to return rather than cutting it
    // off.
    EXPECT_EQ(thread.hooks_entered.load(), thread.hooks_left.load());
    // No lock is left held: requests and queries still answer.
    EXPECT_EQ(thread.get_status(), status::ONLINE);
    EXPECT_TRUE(thread.request_disconnect());
    close(thread.seen().fd);
}

TEST(ConnectThread, RequestsOutsideTheirStatusAreRefused)
{
    // A filled accept queue makes a connect to this port hang, holding the thread in CONNECT.
    stalled_port stalled;
    ASSERT_TRUE(stalled.filled);
    listening_port server;
    recording_thread thread;

    // BOOT: not started yet.
    EXPECT_FALSE(thread.request_connect("127.0.0.1", server.port(), 1, 1));
    EXPECT_EQ(thread.get_error(), status::ERROR_NOT_OFFLINE);
    EXPECT_FALSE(thread.request_disconnect());
    EXPECT_EQ(thread.get_error(), status::ERROR_NOT_ONLINE);
    EXPECT_EQ(thread.host_text(), "") << "a refused request changes nothing else";

    ASSERT_TRUE(thread.start());
    EXPECT_FALSE(thread.request_disconnect());
    EXPECT_EQ(thread.get_error(), status::ERROR_NOT_ONLINE);

    // CONNECT: the attempt hangs on the full accept queue.
    ASSERT_TRUE(thread.request_connect("127.0.0.1", stalled.port(), 60, 1));
    ASSERT_TRUE(wait_until([&] { return thread.get_status() == status::CONNECT; }));
    EXPECT_FALSE(thread.is_connect_done());
    EXPECT_FALSE(thread.request_connect("127.0.0.2", server.port(), 1, 1));
    EXPECT_EQ(thread.get_error(), status::ERROR_NOT_OFFLINE);
    EXPECT_FALSE(thread.request_disconnect());
    EXPECT_EQ(thread.get_error(), status::ERROR_NOT_ONLINE);
    EXPECT_EQ(thread.host_text(), "127.0.0.1");
    int port = 0;
    thread.get_port(&port);
    EXPECT_EQ(port, stalled.port());
    EXPECT_TRUE(thread.stop());
}

TEST(ConnectThread, ConnectRequestWhileOnlineIsRefused)
{
    listening_port server;
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(connect_and_wait(thread, server.port()));
    ASSERT_TRUE(thread.is_online());
    EXPECT_FALSE(thread.request_connect("127.0.0.2", server.port() + 1, 1, 1));
    EXPECT_EQ(thread.get_error(), status::ERROR_NOT_OFFLINE);
    int port = 0;
    thread.get_port(&port);
    EXPECT_EQ(port, server.port());
    EXPECT_TRUE(thread.request_disconnect());
    EXPECT_TRUE(wait_until([&] { return thread.is_disconnect_done(); }));
    EXPECT_TRUE(wait_until([&] { return thread.is_offline(); }));
}

// A stopped thread takes no request: the first one stays pending and the second meets it.
TEST(ConnectThread, SecondPendingConnectRequestIsRefusedWithTheCodeUnchanged)
{
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    // After the stop no thread takes requests, but the status stays OFFLINE, so a connect is still
    // accepted.
    ASSERT_TRUE(thread.stop());
    ASSERT_EQ(thread.get_status(), status::OFFLINE);
    EXPECT_FALSE(thread.request_disconnect());
    ASSERT_EQ(thread.get_error(), status::ERROR_NOT_ONLINE);

    EXPECT_TRUE(thread.request_connect("127.0.0.1", 1111, 1, 1));
    EXPECT_FALSE(thread.request_connect("127.0.0.2", 2222, 1, 1));
    // The command form meets the same pending request and is refused too.
    EXPECT_FALSE(thread.request_connect_command("echo 127.0.0.3 3333 1", 1));
    EXPECT_EQ(thread.get_error(), status::ERROR_NOT_ONLINE);
    EXPECT_EQ(thread.host_text(), "127.0.0.1");
    int port = 0;
    thread.get_port(&port);
    EXPECT_EQ(port, 1111);
    EXPECT_FALSE(thread.is_connect_done());
}

TEST(ConnectThread, StopWhileOnlineLeavesTheSocketOpenAndDeletionClosesIt)
{
    listening_port server;
    // On the heap, so the moment of deletion is chosen by the test.
    auto *thread = new recording_thread;
    ASSERT_TRUE(thread->start());
    ASSERT_TRUE(connect_and_wait(*thread, server.port()));
    ASSERT_TRUE(thread->is_online());
    int peer = server.accept_one();
    ASSERT_NE(peer, -1);
    int fd = thread->seen().fd;
    ASSERT_NE(fd, -1);
    EXPECT_EQ(thread->seen().write_fd, fd);

    // The stopped thread leaves the status ONLINE and the socket open.
    ASSERT_TRUE(thread->stop());
    EXPECT_TRUE(fd_is_open(fd));
    // Nobody takes the disconnect now: a second one meets the first.
    EXPECT_FALSE(thread->request_connect("127.0.0.1", server.port(), 1, 1));
    ASSERT_EQ(thread->get_error(), status::ERROR_NOT_OFFLINE);
    EXPECT_TRUE(thread->request_disconnect());
    EXPECT_FALSE(thread->request_disconnect());
    EXPECT_EQ(thread->get_error(), status::ERROR_NOT_OFFLINE);
    EXPECT_FALSE(thread->is_disconnect_done());

    // With 0.1 s the peer sees no end yet, so only the delete below closes the connection.
    EXPECT_FALSE(peer_sees_end(peer, 0.1));
    delete thread;
    EXPECT_FALSE(fd_is_open(fd));
    EXPECT_TRUE(peer_sees_end(peer));
}

struct failed_attempt_case {
    const char *name;
    const char *host;
    // Real ports are picked per test: 0 maps to refusing.port() and -1 to stalled.port().
    int port;             // 0: the refusing port; -1: the stalled one
    int timeout_seconds;
    bool refused_report;  // the SO_ERROR text is reported
    bool timed_out;       // "connect() timed out" is logged
};

class FailedAttempt : public ::testing::TestWithParam<failed_attempt_case> {};

TEST_P(FailedAttempt, EndsOfflineWithOneConnectError)
{
    const failed_attempt_case &c = GetParam();
    refusing_port refusing;
    stalled_port stalled;
    ASSERT_TRUE(stalled.filled);
    // Any other value is used as the port as it stands.
    int port = c.port == 0 ? refusing.port() : c.port == -1 ? stalled.port() : c.port;

    recording_thread thread;
    ASSERT_TRUE(thread.start());
    log_capture log;
    ASSERT_TRUE(thread.request_connect(c.host, port, c.timeout_seconds, 1));
    EXPECT_FALSE(thread.is_connect_done());
    ASSERT_TRUE(wait_until([&] { return thread.is_connect_done(); }));
    EXPECT_FALSE(thread.is_online());
    ASSERT_TRUE(wait_until([&] { return thread.is_offline(); }));

    EXPECT_EQ(thread.count("error"), 1);
    EXPECT_EQ(thread.count("connect"), 0);
    EXPECT_EQ(thread.count("disconnect"), 0);
    // The one error note is made while the status is still CONNECT; the thread never reaches
    // ONLINE.
    EXPECT_EQ(thread.seen().statuses, std::vector<int>{status::CONNECT});
    std::string messages = log.messages();
    EXPECT_EQ(std::regex_search(messages, error_report_line), c.refused_report) << messages;
    EXPECT_EQ(messages.find("connect() timed out\n") != std::string::npos, c.timed_out)
        << messages;

    // The caller may try again.
    EXPECT_TRUE(thread.request_connect(c.host, port, c.timeout_seconds, 1));
    EXPECT_TRUE(wait_until([&] { return thread.count("error") == 2 && thread.is_offline(); }));
    EXPECT_TRUE(thread.stop());
}

INSTANTIATE_TEST_SUITE_P(
    ConnectThread, FailedAttempt,
    ::testing::Values(failed_attempt_case{"unresolvable", "999.999.999.999", 0, 2, false, false},
                      failed_attempt_case{"refused", "127.0.0.1", 0, 2, true, false},
                      failed_attempt_case{"no_answer_zero_timeout", "127.0.0.1", -1, 0, false,
                                          true}),
    [](const ::testing::TestParamInfo<failed_attempt_case> &info) { return info.param.name; });

// The time-out counts whole seconds since the connect call, by the net_time clock; given
// directly or printed by the address command.
class ConnectTimeout : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectTimeout, EndsWhenTheWholeSecondsReachTheLimit)
{
    bool by_command = GetParam();
    stalled_port stalled;
    ASSERT_TRUE(stalled.filled);
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    // Installed after start(), so only reads made for the attempt are counted, from 1800000000.5
    // s.
    counting_clock clock(1800000000500000);
    log_capture log;
    std::string command = "echo 127.0.0.1 " + std::to_string(stalled.port()) + " 2";
    ASSERT_TRUE(by_command ? thread.request_connect_command(command.c_str(), 1)
                           : thread.request_connect("127.0.0.1", stalled.port(), 2, 1));
    // A second read shows the attempt's start time has been taken, so the advances below count
    // from it.
    ASSERT_TRUE(wait_until([&] { return clock_reads.load() >= 2; }));

    // 1.999999 s elapsed is 1 whole second, below the limit of 2, so the attempt must still be in
    // CONNECT.
    clock.advance_microseconds(1999999);
    let_run(200ms);
    EXPECT_EQ(thread.get_status(), status::CONNECT);
    EXPECT_FALSE(thread.is_connect_done());
    EXPECT_EQ(thread.count("error"), 0);

    // One more microsecond makes 2.000000 s, so the next poll times out.
    clock.advance_microseconds(1);
    ASSERT_TRUE(wait_until([&] { return thread.is_connect_done(); }));
    EXPECT_FALSE(thread.is_online());
    EXPECT_EQ(thread.count("error"), 1);
    EXPECT_EQ(log.messages(), "connect() timed out\n");
    EXPECT_TRUE(thread.stop());
}

INSTANTIATE_TEST_SUITE_P(ConnectThread, ConnectTimeout, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "by_command" : "by_request";
                         });

TEST(ConnectThread, TimeOutOfOneSecondByTheSystemClock)
{
    stalled_port stalled;
    ASSERT_TRUE(stalled.filled);
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(thread.request_connect("127.0.0.1", stalled.port(), 1, 1));
    ASSERT_TRUE(wait_until([&] { return thread.is_connect_done(); }));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The lower bound allows a little scheduling skew; the upper bound catches a limit counted as
    // 2 s.
    EXPECT_GE(seconds, 0.95);
    EXPECT_LT(seconds, 2.5);
    EXPECT_EQ(thread.count("error"), 1);
    EXPECT_TRUE(thread.stop());
}

// no_delay is the TCP_NODELAY value expected for the given nagle: 1 gives 0, 0 gives 1, and 7 also
// gives 0, so any nonzero value keeps Nagle on.
struct nagle_case {
    int nagle;
    int no_delay;
};

class Nagle : public ::testing::TestWithParam<nagle_case> {};

TEST_P(Nagle, SetsNoDelayAndTheSocketIsBlockingWhileOnline)
{
    listening_port server;
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(connect_and_wait(thread, server.port(), 2, GetParam().nagle));
    ASSERT_TRUE(thread.is_online());
    ASSERT_TRUE(wait_until([&] { return thread.count("online") >= 1; }));
    recording_thread::record seen = thread.seen();
    EXPECT_EQ(seen.no_delay, GetParam().no_delay);
    // The socket is nonblocking while the connect is pending and blocking once online.
    EXPECT_EQ(seen.nonblocking_at_connect, 1);
    EXPECT_EQ(seen.nonblocking_online, 0);

    int peer = server.accept_one();
    ASSERT_NE(peer, -1);
    ASSERT_TRUE(thread.request_disconnect());
    ASSERT_TRUE(wait_until([&] { return thread.is_disconnect_done(); }));
    EXPECT_TRUE(peer_sees_end(peer));
    EXPECT_TRUE(thread.stop());
}

INSTANTIATE_TEST_SUITE_P(ConnectThread, Nagle,
                         ::testing::Values(nagle_case{1, 0}, nagle_case{0, 1}, nagle_case{7, 0}),
                         [](const ::testing::TestParamInfo<nagle_case> &info) {
                             return "nagle_" + std::to_string(info.param.nagle);
                         });

TEST(ConnectThread, OnlineReturningZeroEndsTheConnectionInTheSamePass)
{
    listening_port server;
    recording_thread thread;
    thread.online_result = 0;
    ASSERT_TRUE(thread.start());
    // Set only after start(), so only this connection's shutdown is noted.
    shutdown_watch = &thread;
    ASSERT_TRUE(thread.request_connect("127.0.0.1", server.port(), 2, 1));
    ASSERT_TRUE(wait_until([&] { return thread.count("shutdown") == 1 && thread.is_offline(); }));
    shutdown_watch = nullptr;
    // Records the status once the thread is offline, as the fifth entry.
    thread.note("after");

    recording_thread::record seen = thread.seen();
    EXPECT_EQ(seen.events,
              (std::vector<std::string>{"connect", "online", "disconnect", "shutdown", "after"}));
    // The disconnect is noted while the status still reads ONLINE; the shutdown comes in the
    // single DISCONNECT pass.
    EXPECT_EQ(seen.statuses, (std::vector<int>{status::CONNECT, status::ONLINE, status::ONLINE,
                                               status::DISCONNECT, status::OFFLINE}));
    // After the shutdown the thread has also closed the descriptor.
    EXPECT_FALSE(fd_is_open(seen.fd));
    int peer = server.accept_one();
    ASSERT_NE(peer, -1);
    EXPECT_TRUE(peer_sees_end(peer));
    EXPECT_TRUE(thread.stop());
}

// The pass that takes the request still calls on_online, after on_disconnect.
TEST(ConnectThread, DisconnectRequestCallsOnDisconnectThenOnlineOnceMore)
{
    listening_port server;
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(connect_and_wait(thread, server.port()));
    ASSERT_TRUE(thread.is_online());
    ASSERT_TRUE(thread.request_disconnect());
    ASSERT_TRUE(wait_until([&] { return thread.is_disconnect_done(); }));
    EXPECT_FALSE(thread.is_online());
    ASSERT_TRUE(wait_until([&] { return thread.is_offline(); }));

    // The request may be taken before the first on_online: connect, [online...], disconnect,
    // online.
    std::vector<std::string> events = thread.seen().events;
    // At least connect, disconnect and the final online; any number of online calls may come
    // between.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "connect");
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
              (std::vector<std::string>{"disconnect", "online"}));
    EXPECT_EQ(thread.count("disconnect"), 1);
    EXPECT_TRUE(thread.stop());
}

// A caller that asks to disconnect just as the server ends the connection (on_online
// returned 0 in this pass; the status still reads ONLINE) must not end the next connection.
TEST(ConnectThread, LateDisconnectRequestDoesNotEndTheNextConnection)
{
    listening_port server;
    recording_thread thread;
    thread.online_result = 0;
    // The recording thread asks for a disconnect from inside the pass where on_online returned 0.
    thread.late_disconnect_request = true;
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(thread.request_connect("127.0.0.1", server.port(), 1, 1));
    ASSERT_TRUE(wait_until([&] { return thread.count("disconnect") == 1 && thread.is_offline(); }));
    ASSERT_EQ(thread.count("late request accepted"), 1);
    // The late request was consumed by the ending connection, leaving nothing pending.
    EXPECT_TRUE(thread.is_disconnect_done());

    thread.online_result = 1;
    ASSERT_TRUE(connect_and_wait(thread, server.port()));
    // Twenty online passes show the new connection was not ended by the late request.
    ASSERT_TRUE(wait_until([&] { return thread.count("online") >= 20; }));
    EXPECT_TRUE(thread.is_online());
    EXPECT_EQ(thread.count("disconnect"), 1);
    ASSERT_TRUE(thread.request_disconnect());
    EXPECT_TRUE(wait_until([&] { return thread.is_disconnect_done(); }));
    EXPECT_EQ(thread.count("disconnect"), 2);
    EXPECT_TRUE(thread.stop());
}

// Overrides only what every client must: on_online and on_connect_error keep the base's.
class minimal_thread : public net_connect_thread {
public:
    // Stopping here ends the thread while this class's hooks still exist to be called.
    ~minimal_thread() override { stop(); }
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};

protected:
    // Returns the new count, so the first connect gives 1, a nonzero result.
    int on_connect(int, int) override { return ++connects; }
    int on_disconnect() override { return ++disconnects; }
};

TEST(ConnectThread, BaseOnlineEndsTheConnectionAndBaseConnectErrorDoesNothing)
{
    listening_port server;
    refusing_port refusing;
    minimal_thread thread;
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(thread.request_connect("127.0.0.1", server.port(), 1, 1));
    ASSERT_TRUE(wait_until([&] { return thread.disconnects.load() == 1 && thread.is_offline(); }));
    EXPECT_EQ(thread.connects.load(), 1);
    int peer = server.accept_one();
    ASSERT_NE(peer, -1);
    EXPECT_TRUE(peer_sees_end(peer));

    // The base on_connect_error runs for this refusal: the test ends normally and the connect
    // count stays at 1.
    ASSERT_TRUE(thread.request_connect("127.0.0.1", refusing.port(), 1, 1));
    ASSERT_TRUE(wait_until([&] { return thread.is_connect_done() && thread.is_offline(); }));
    EXPECT_EQ(thread.connects.load(), 1);
    EXPECT_TRUE(thread.stop());
}

// A client that forgot a hook stops at once under a debugger, or dies.
class hookless_thread : public net_connect_thread {
public:
    ~hookless_thread() override { stop(); }
};

// Supplies on_connect only, so the base on_disconnect is still reached and must trap as well.
class connect_only_thread : public hookless_thread {
protected:
    int on_connect(int, int) override { return 1; }
};

template <typename Thread>
void connect_once()
{
    listening_port server;
    Thread thread;
    thread.start();
    thread.request_connect("127.0.0.1", server.port(), 1, 1);
    wait_until([&] { return thread.is_connect_done() && thread.is_offline(); });
    // Reached only if no hook trapped; exit(0) is what the minimal_thread case expects.
    exit(0);
}

TEST(ConnectThreadDeathTest, BaseOnConnectAndOnDisconnectRaiseSigtrap)
{
    // The threadsafe style re-runs the test binary for the child instead of forking this process,
    // which already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(connect_once<hookless_thread>(), ::testing::KilledBySignal(SIGTRAP), "");
    EXPECT_EXIT(connect_once<connect_only_thread>(), ::testing::KilledBySignal(SIGTRAP), "");
    EXPECT_EXIT(connect_once<minimal_thread>(), ::testing::ExitedWithCode(0), "");
}

// The connection and a certificate check use the host name: one that does not fit whole is
// refused, never cut (a cut name may be another host); 127 characters fit. The copies handed
// out are cut to the caller's buffer and terminated.
TEST(ConnectThread, HostIsKeptWholeOrRefusedAndCopiesAreTerminated)
{
    refusing_port refusing;
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    // Both lengths exceed the 127 characters that fit.
    for (size_t length : {128u, 200u}) {
        SCOPED_TRACE(length);
        log_capture log;
        EXPECT_FALSE(thread.request_connect(std::string(length, '9').c_str(), refusing.port(), 1, 1));
        EXPECT_EQ(thread.get_error(), status::ERROR_HOST_TOO_LONG);
        EXPECT_EQ(thread.host_text(), "") << "nothing of the name is kept";
        EXPECT_NE(log.messages().find("connect to a host name of " + std::to_string(length) +
                                      " characters refused: at most 127 fit"),
                  std::string::npos)
            << log.messages();
    }
    // All digits: it fails to resolve without asking any name server.
    std::string long_host(127, '9');
    // Exactly 127 fits and is accepted; all digits makes resolution fail with no name-server
    // lookup.
    ASSERT_TRUE(thread.request_connect(long_host.c_str(), refusing.port(), 1, 1));
    ASSERT_TRUE(wait_until([&] { return thread.is_connect_done(); }));
    EXPECT_EQ(thread.host_text(), long_host);
    // A 4-byte buffer holds 3 characters plus the terminator; a 1-byte buffer holds only the
    // terminator.
    EXPECT_EQ(thread.host_text(4), "999");
    EXPECT_EQ(thread.host_text(1), "");

    ASSERT_TRUE(wait_until([&] { return thread.is_offline(); }));
    ASSERT_TRUE(connect_and_wait(thread, refusing.port()));
    EXPECT_EQ(thread.host_text(), "127.0.0.1");
    std::string mac = thread.mac();
    // 17 characters is six two-digit hex pairs with five colons.
    EXPECT_EQ(mac.size(), 17u);
    // Nine bytes give the first 8 characters and the terminator.
    EXPECT_EQ(thread.mac(9), mac.substr(0, 8));
    EXPECT_TRUE(thread.stop());
}

}  // namespace
