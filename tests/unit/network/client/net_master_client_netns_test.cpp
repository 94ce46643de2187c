// The master client on a real connection to a fake master server, with a fake enumeration
// service on UDP port 30600, inside the test's own network namespace (eth0's hardware address
// is 02:00:00:00:00:01, so the satellite ID request is that text). The operations that need no
// connection: net_master_client_test.cpp.
#include "network/client/net_master_client.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_enum_service.h"
#include "fakes/fake_master_server.h"
#include "network/client/net_connect_keeper.h"
#include "network/system/net_socket_calls.h"
#include "support/fake_clock.h"
#include "support/fault_proxy.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

const char *const mac_text = "02:00:00:00:00:01";
const long clock_start = 1700000000;
const uint32_t connected_marker = 1000000;

fake_bytes int_body(uint32_t value)
{
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The first 8 bytes every message of the client carries, for a send_id and satellite byte.
fake_bytes client_header(int send_id, int satellite)
{
    return {static_cast<uint8_t>(send_id >> 8), static_cast<uint8_t>(send_id), 0xFF, 0xFF,
            static_cast<uint8_t>(satellite), 0xFF, 0xFF, 0xFF};
}

fake_bytes hello(int satellite_id)
{
    fake_bytes message = client_header(0, satellite_id);
    message.push_back(1);
    fake_bytes body = int_body(static_cast<uint32_t>(satellite_id));
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// A client connected to a fake master server, torn down in the order owners must follow. The
// client is given `master_host` (by default the server's own address).
class master_session {
public:
    explicit master_session(const char *master_address = "127.0.0.1", const char *master_host = nullptr)
        : server(master_address), client(std::make_unique<net_master_client>()),
          address(master_host ? master_host : master_address)
    {
    }

    ~master_session()
    {
        if (!client) return;  // the test deleted it itself
        if (client->is_online() && client->request_disconnect())
            wait_until([&] { return client->is_disconnect_done(); }, 5s);
        if (started) client->stop();
    }

    void start_connect()
    {
        ASSERT_TRUE(server.listening());
        ASSERT_TRUE(client->start());
        started = true;
        ASSERT_TRUE(client->request_connect(address, server.port(), 5, 0));
    }

    // Connects and waits until the hello has reached the server and the pass that sent it
    // has ended (so that a test moving the clock afterwards cannot race its time stamp).
    void connect()
    {
        start_connect();
        ASSERT_TRUE(wait_until([&] { return client->is_connect_done(); }, 10s));
        ASSERT_TRUE(client->is_online());
        ASSERT_TRUE(server.wait_frames(1, 5s));
        sync(connected_marker);
    }

    // Waits for a server message the client has filed and takes it; returns its value.
    int take_server_message()
    {
        if (!wait_until([&] { return client->has_message(0) == 1; }, 5s)) return -1;
        int value = -1;
        EXPECT_EQ(client->receive(0, "2P2P1P2P1P70EL", &value), 1);
        return value;
    }

    // Sends a server message and waits until the client has taken it in: every frame the
    // server sent before it has been filed or dropped by then, and every pass that sent what
    // the server had received before it has ended.
    void sync(uint32_t marker)
    {
        ASSERT_TRUE(server.send_frame(fake_message(0, 70, int_body(marker))));
        ASSERT_EQ(take_server_message(), static_cast<int>(marker));
    }

    bool wait_offline()
    {
        return wait_until([&] { return client->is_offline(); }, 5s);
    }

    fake_master_server server;
    std::unique_ptr<net_master_client> client;

private:
    const char *address;
    bool started = false;
};

TEST(MasterClientNetns, ConnectAsksTheMastersHostThenSendsTheHelloFirst)
{
    fake_enum_service loopback_service("127.0.0.1", "17");
    fake_enum_service eth0_service("10.77.0.1", "\n23");
    ASSERT_TRUE(loopback_service.listening());
    ASSERT_TRUE(eth0_service.listening());

    struct row {
        const char *master;
        const char *host;  // as the client is given it
        int satellite_id;
        fake_enum_service *asked;
        fake_enum_service *not_asked;
    };
    const row rows[] = {
        {"127.0.0.1", "127.0.0.1", 17, &loopback_service, &eth0_service},
        {"10.77.0.1", "10.77.0.1", 23, &eth0_service, &loopback_service},
        {"127.0.0.1", "localhost", 17, &loopback_service, &eth0_service},  // a name, not an address
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.host);
        size_t asked_before = r.asked->requests().size();
        size_t not_asked_before = r.not_asked->requests().size();
        master_session session(r.master, r.host);
        session.connect();

        std::vector<std::string> requests = r.asked->requests();
        ASSERT_EQ(requests.size(), asked_before + 1);
        EXPECT_EQ(requests.back(), mac_text);
        EXPECT_EQ(r.not_asked->requests().size(), not_asked_before);

        std::vector<fake_bytes> frames = session.server.frames();
        ASSERT_GE(frames.size(), 1u);
        EXPECT_EQ(frames[0], hello(r.satellite_id));
        EXPECT_EQ(frames[0].size(), 13u);
    }
}

TEST(MasterClientNetns, AnswersAreMatchedBySendIdAndHeartbeatsNeverFiled)
{
    fake_enum_service service("127.0.0.1", "42");
    master_session session;
    session.connect();
    net_master_client &client = *session.client;

    int first = 0, second = 0;
    ASSERT_EQ(client.send(&first, "2P2P1P2P1P50EL", 1111), 1);
    ASSERT_EQ(client.send(&second, "2P2P1P2P1P50EL", 2222), 1);
    ASSERT_EQ(client.send(nullptr, "2P2P1P2P1P55EC", 9), 1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    ASSERT_TRUE(session.server.wait_frames(4, 5s));

    // Every message carries the same header fields; only send_id differs.
    std::vector<fake_bytes> frames = session.server.frames();
    fake_bytes expected_first = client_header(1, 42);
    expected_first.push_back(50);
    fake_bytes value = int_body(1111);
    expected_first.insert(expected_first.end(), value.begin(), value.end());
    EXPECT_EQ(frames[1], expected_first);
    EXPECT_EQ(fake_send_id(frames[2]), 2);
    EXPECT_EQ(fake_send_id(frames[3]), 0);
    EXPECT_EQ(fake_type(frames[3]), 55);
    EXPECT_EQ(fake_satellite_id(frames[3]), 42);

    // Answers in the other order, heartbeats around them, then a server message.
    session.server.send_heartbeat();
    session.server.send_frame(fake_message(second, 52, int_body(22)));
    session.server.send_heartbeat();
    session.server.send_frame(fake_message(first, 51, int_body(11)));
    session.server.send_frame(fake_message(0, 70, int_body(7)));
    ASSERT_TRUE(wait_until([&] { return client.has_message(0) == 1; }, 5s));

    EXPECT_EQ(client.peek_type(first), 51);
    EXPECT_EQ(client.peek_type(second), 52);
    EXPECT_EQ(client.peek_type(0), 70);  // not a heartbeat
    EXPECT_EQ(client.peek_type(3), -1);
    int got = 0;
    EXPECT_EQ(client.receive(first, "2P2P1P2P1P51EL", &got), 1);
    EXPECT_EQ(got, 11);
    EXPECT_EQ(client.receive(second, "2P2P1P2P1P52EL", &got), 1);
    EXPECT_EQ(got, 22);
    EXPECT_EQ(client.receive(0, "2P2P1P2P1P70EL", &got), 1);
    EXPECT_EQ(got, 7);
    for (int id : {0, first, second}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(client.has_message(id), 0);
        EXPECT_EQ(client.receive(id, "2P2P1P2P1P51EL", &got), 0);
    }
}

TEST(MasterClientNetns, OlderOfTwoAnswersWithTheSameIdComesFirst)
{
    fake_enum_service service("127.0.0.1", "3");
    master_session session;
    session.connect();
    net_master_client &client = *session.client;

    int id = 0;
    ASSERT_EQ(client.send(&id, "2P2P1P2P1P50EL", 5), 1);
    ASSERT_TRUE(session.server.wait_frames(2, 5s));
    session.server.send_frame(fake_message(id, 51, int_body(100)));
    session.server.send_frame(fake_message(id, 51, int_body(200)));
    session.sync(1);

    int got = 0;
    EXPECT_EQ(client.receive(id, "2P2P1P2P1P51EL", &got), 1);
    EXPECT_EQ(got, 100);
    EXPECT_EQ(client.receive(id, "2P2P1P2P1P51EL", &got), 1);
    EXPECT_EQ(got, 200);
    EXPECT_EQ(client.has_message(id), 0);
}

TEST(MasterClientNetns, EchoedTwiceByTheServerGivesTwoAnswers)
{
    fake_enum_service service("127.0.0.1", "3");
    master_session session;
    session.server.set_echo_answers(2);
    session.connect();
    net_master_client &client = *session.client;

    int id = 0;
    ASSERT_EQ(client.send(&id, "2P2P1P2P1P50EL", 77), 1);
    ASSERT_TRUE(wait_until([&] { return client.has_message(id) == 1; }, 5s));
    session.sync(1);
    for (int copy = 0; copy < 2; ++copy) {
        int got = 0;
        EXPECT_EQ(client.receive(id, "2P2P1P2P1P50EL", &got), 1);
        EXPECT_EQ(got, 77);
    }
    EXPECT_EQ(client.has_message(id), 0);
}

TEST(MasterClientNetns, KickBeforeTheAnswerDropsItOnceAndKickAfterRemovesIt)
{
    fake_enum_service service("127.0.0.1", "3");
    master_session session;
    session.connect();
    net_master_client &client = *session.client;

    // Before: the answer is dropped, and the entry with it; a second answer is filed.
    int before = 0;
    ASSERT_EQ(client.send(&before, "2P2P1P2P1P50EL", 1), 1);
    EXPECT_EQ(client.kick(before), 1);
    session.server.send_frame(fake_message(before, 51, int_body(10)));
    session.sync(1);
    EXPECT_EQ(client.has_message(before), 0);
    session.server.send_frame(fake_message(before, 51, int_body(20)));
    session.sync(2);
    int got = 0;
    EXPECT_EQ(client.receive(before, "2P2P1P2P1P51EL", &got), 1);
    EXPECT_EQ(got, 20);

    // After: the held answer is removed and nothing is listed, so a repeat is filed.
    int after = 0;
    ASSERT_EQ(client.send(&after, "2P2P1P2P1P50EL", 2), 1);
    session.server.send_frame(fake_message(after, 51, int_body(30)));
    session.sync(3);
    ASSERT_EQ(client.has_message(after), 1);
    EXPECT_EQ(client.kick(after), 1);
    EXPECT_EQ(client.has_message(after), 0);
    session.server.send_frame(fake_message(after, 51, int_body(40)));
    session.sync(4);
    EXPECT_EQ(client.receive(after, "2P2P1P2P1P51EL", &got), 1);
    EXPECT_EQ(got, 40);

    // Kicking 0 removes the oldest server message.
    session.server.send_frame(fake_message(0, 71, int_body(1)));
    session.server.send_frame(fake_message(0, 72, int_body(2)));
    ASSERT_TRUE(wait_until([&] { return client.peek_type(0) == 71; }, 5s));
    EXPECT_EQ(client.kick(0), 1);
    ASSERT_TRUE(wait_until([&] { return client.peek_type(0) == 72; }, 5s));
}

// While a kick runs, its answer is filed: the kick reads the clock between its look into the
// holder and its listing of the number, and this test's clock has the server answer right then
// and waits until the client has filed the answer. Nothing may stay held, and the number must
// not stay listed either: a repeated answer is filed.
namespace kick_window {
std::atomic<bool> armed{false};
std::atomic<bool> filed_during_kick{false};
std::thread::id kicking_thread;
master_session *session;
int send_id;

int clock_that_answers(struct timeval *now)
{
    if (std::this_thread::get_id() == kicking_thread && armed.exchange(false)) {
        session->server.send_frame(fake_message(send_id, 51, int_body(10)));
        filed_during_kick = wait_until([] { return session->client->has_message(send_id) == 1; }, 2s);
    }
    struct timespec reading;
    clock_gettime(CLOCK_MONOTONIC, &reading);
    now->tv_sec = reading.tv_sec;
    now->tv_usec = static_cast<suseconds_t>(reading.tv_nsec / 1000);
    return 0;
}
}  // namespace kick_window

TEST(MasterClientNetns, AnswerFiledDuringTheKickIsDroppedToo)
{
    fake_enum_service service("127.0.0.1", "3");
    master_session session;
    session.connect();
    net_master_client &client = *session.client;

    int id = 0;
    ASSERT_EQ(client.send(&id, "2P2P1P2P1P50EL", 1), 1);
    kick_window::session = &session;
    kick_window::send_id = id;
    kick_window::kicking_thread = std::this_thread::get_id();
    kick_window::armed = true;
    net_time_set_clock(nullptr, kick_window::clock_that_answers);  // the kick takes its time
    EXPECT_EQ(client.kick(id), 1);
    net_time_set_clock(nullptr, nullptr);
    ASSERT_TRUE(kick_window::filed_during_kick);
    EXPECT_EQ(client.has_message(id), 0);

    session.server.send_frame(fake_message(id, 51, int_body(20)));
    session.sync(1);
    int got = 0;
    EXPECT_EQ(client.receive(id, "2P2P1P2P1P51EL", &got), 1);
    EXPECT_EQ(got, 20);
}

// A given-up request's entry lasts 150 whole seconds: an answer at 149 s is dropped, one at
// 150 s is filed. The server keeps the connection alive with a message every 30 s.
TEST(MasterClientNetns, KickEntryExpiresAfter150Seconds)
{
    struct row {
        long answer_at;
        bool filed;
    };
    for (const row &r : {row{149, false}, row{150, true}}) {
        SCOPED_TRACE(r.answer_at);
        fake_clock clock(clock_start);
        fake_enum_service service("127.0.0.1", "3");
        master_session session;
        session.connect();
        net_master_client &client = *session.client;

        int id = 0;
        ASSERT_EQ(client.send(&id, "2P2P1P2P1P50EL", 1), 1);
        client.kick(id);
        uint32_t marker = 0;
        for (long at = 30; at < r.answer_at; at += 30) {
            clock.set(clock_start + at);
            session.sync(++marker);
        }
        clock.set(clock_start + r.answer_at);
        session.sync(++marker);
        session.server.send_frame(fake_message(id, 51, int_body(5)));
        session.sync(++marker);
        EXPECT_EQ(client.has_message(id), r.filed ? 1 : 0);
        EXPECT_TRUE(client.is_online());
    }
}

// Drawing a number whose old request is still listed forgets that entry: the answer to the
// new request is filed.
TEST(MasterClientNetns, OverwrappedNumberIsAnsweredAgain)
{
    fake_enum_service service("127.0.0.1", "3");
    master_session session;
    session.connect();
    net_master_client &client = *session.client;

    int old_id = 0;
    ASSERT_EQ(client.send(&old_id, "2P2P1P2P1P50EL", 1), 1);
    client.kick(old_id);
    client.set_send_id(old_id);
    int new_id = 0;
    {
        log_capture log;
        ASSERT_EQ(client.send(&new_id, "2P2P1P2P1P50EL", 2), 1);
        EXPECT_EQ(log.messages(), "SENDID " + std::to_string(old_id) + " OVERWRAP\n");
    }
    ASSERT_EQ(new_id, old_id);
    session.server.send_frame(fake_message(new_id, 51, int_body(6)));
    session.sync(1);
    EXPECT_EQ(client.has_message(new_id), 1);
}

TEST(MasterClientNetns, HeartbeatAfterTenSecondsWithoutSending)
{
    fake_clock clock(clock_start);
    fake_enum_service service("127.0.0.1", "42");
    master_session session;
    session.connect();

    clock.set(clock_start + 9, 999999);
    session.sync(1);  // a pass ran at 9.999999 s
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(session.server.frames().size(), 1u);

    clock.set(clock_start + 10);
    ASSERT_TRUE(session.server.wait_frames(2, 5s));
    fake_bytes heartbeat = client_header(0, 42);
    heartbeat.push_back(0);
    EXPECT_EQ(session.server.frames()[1], heartbeat);
    session.sync(2);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(session.server.frames().size(), 2u);  // the next one is 10 s later

    clock.set(clock_start + 20);
    ASSERT_TRUE(session.server.wait_frames(3, 5s));
    EXPECT_EQ(session.server.frames()[2], heartbeat);
}

TEST(MasterClientNetns, SendingPutsTheHeartbeatOff)
{
    fake_clock clock(clock_start);
    fake_enum_service service("127.0.0.1", "42");
    master_session session;
    session.connect();

    clock.set(clock_start + 8);
    ASSERT_EQ(session.client->send(nullptr, "2P2P1P2P1P55EC", 1), 1);
    ASSERT_TRUE(session.server.wait_frames(2, 5s));
    session.sync(1);
    clock.set(clock_start + 17);
    session.sync(2);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(session.server.frames().size(), 2u);
    clock.set(clock_start + 18);
    ASSERT_TRUE(session.server.wait_frames(3, 5s));
    EXPECT_EQ(fake_type(session.server.frames()[2]), 0);
}

// The connection ends on the first pass more than 40 whole seconds after the last byte came.
TEST(MasterClientNetns, SilentServerIsLeftAfterMoreThanFortySeconds)
{
    fake_clock clock(clock_start);
    fake_enum_service service("127.0.0.1", "42");
    master_session session;
    session.connect();
    clock.set(clock_start + 5);
    session.sync(1);  // the last byte arrives at 5 s

    clock.set(clock_start + 45, 999999);
    ASSERT_TRUE(session.server.wait_frames(2, 5s));  // a heartbeat: passes ran at 40.999999 s
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(session.server.ended(), 0);
    EXPECT_TRUE(session.client->is_online());

    clock.set(clock_start + 46);
    EXPECT_TRUE(session.server.wait_ended(1, 5s));
    EXPECT_TRUE(session.wait_offline());
}

TEST(MasterClientNetns, ClosedOrBrokenConnectionEndsTheSession)
{
    fake_enum_service service("127.0.0.1", "42");
    master_session session;
    session.connect();
    session.server.close_connection();
    EXPECT_TRUE(session.wait_offline());
    EXPECT_EQ(session.client->has_message(0), 0);
}

TEST(MasterClientNetns, SatelliteId255EndsTheConnectionBeforeTheHelloLeaves)
{
    fake_enum_service service("127.0.0.1", "255");
    master_session session;
    session.start_connect();
    ASSERT_TRUE(session.server.wait_ended(1, 5s));
    EXPECT_TRUE(session.wait_offline());
    EXPECT_EQ(session.server.frames().size(), 0u);
    EXPECT_TRUE(service.wait_requests(1, 1s));
}

// A send seam that fails every send on a socket of `type` with `error`; sends on other
// sockets go through. With SOCK_DGRAM it fails the enumeration query's datagram while the
// connection's own stream sends go through; with SOCK_STREAM and EAGAIN the connection's
// sends never get through, so its queue only grows.
template <int type, int error>
ssize_t failing_send(int fd, const void *buffer, size_t length, int flags)
{
    int found = 0;
    socklen_t size = sizeof found;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &found, &size) == 0 && found == type) {
        errno = error;
        return -1;
    }
    return ::send(fd, buffer, length, flags);
}

// Without an answer the satellite ID is -1: the hello carries all bits set and every later
// header the byte 0xFF.
TEST(MasterClientNetns, NoSatelliteIdAnswerSendsMinusOne)
{
    struct row {
        const char *name;
        bool service_listens;
        bool send_fails;
        const char *log;
    };
    const row rows[] = {
        {"silent service", true, false, ""},
        {"nobody listening", false, false, R"(Error: network/system/net_arcade_misc\(\d+\): Connection refused\n)"},
        // The request never leaves: the connect still completes, and stop returns.
        {"failed send", true, true, R"(Error: network/system/net_arcade_misc\(\d+\): No buffer space available\n)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock(clock_start);
        std::unique_ptr<fake_enum_service> service;
        if (r.service_listens) service = std::make_unique<fake_enum_service>("127.0.0.1", "", true);
        log_capture log;
        {
            // Swapped only while no connection thread runs: before the start, after the stop.
            if (r.send_fails) net_socket_calls.send = failing_send<SOCK_DGRAM, ENOBUFS>;
            master_session session;
            // After a failed assertion the session ends while the query may still wait on the
            // frozen clock: the time passes first, so that the stop returns.
            struct clock_release {
                fake_clock &clock;
                ~clock_release()
                {
                    if (::testing::Test::HasFailure()) clock.set(clock_start + 60);
                }
            } release{clock};
            session.start_connect();
            if (service && !r.send_fails) {
                // The query waits on the frozen clock; let 20 s pass once it waits for the answer.
                ASSERT_TRUE(service->wait_requests(1, 5s));
                std::this_thread::sleep_for(50ms);
                clock.set(clock_start + 20);
                if (!session.server.wait_frames(1, 2s)) clock.set(clock_start + 40);
            }
            ASSERT_TRUE(session.server.wait_frames(1, 5s));
            EXPECT_EQ(session.server.frames()[0], hello(-1));
            EXPECT_EQ(session.server.frames()[0].size(), 13u);
            EXPECT_TRUE(session.client->is_online());

            ASSERT_EQ(session.client->send(nullptr, "2P2P1P2P1P55EC", 1), 1);
            ASSERT_TRUE(session.server.wait_frames(2, 5s));
            EXPECT_EQ(fake_satellite_id(session.server.frames()[1]), 0xFF);
        }
        net_socket_calls_reset();
        if (service) {
            EXPECT_EQ(service->requests().size(), r.send_fails ? 0u : 1u);
        }
        // A heartbeat queued as the clock jumped may still wait in the writer at the end.
        const std::string dropped_at_end =
            R"((master client: 1 queued messages not sent and 0 received messages not collected, dropped at the disconnect\n)?)";
        EXPECT_TRUE(std::regex_match(log.messages(), std::regex(r.log + dropped_at_end)))
            << log.messages();
    }
}

// A stop while the satellite-ID query waits for its answer (on a frozen clock, so the query
// could wait for ever) returns at once; deleting the client then ends the connection, as after
// any other stop.
TEST(MasterClientNetns, StopDuringTheSatelliteIdQueryReturnsAtOnce)
{
    fake_clock clock(clock_start);
    fake_enum_service service("127.0.0.1", "", true);
    master_session session;
    session.start_connect();
    ASSERT_TRUE(service.wait_requests(1, 5s));
    std::this_thread::sleep_for(50ms);  // the query sleeps on its socket by now
    std::atomic<bool> stopped{false};
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        stopped = session.client->stop();
        done = true;
    });
    bool returned = wait_until([&] { return done.load(); }, 1s);
    if (!returned) clock.set(clock_start + 60);  // lets a stop that still waits return
    stopper.join();
    EXPECT_TRUE(returned) << "stop waited for the query";
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(session.client->is_online());
    session.client.reset();
    EXPECT_TRUE(session.server.wait_ended(1, 5s));
    EXPECT_EQ(session.server.frames().size(), 0u) << "nothing is sent after the stop";
}

// What a connect or disconnect throws away stays lost, but one log line counts it: messages
// queued and not sent, and messages received and not collected.
TEST(MasterClientNetns, DroppedMessagesAreCountedInOneLogLine)
{
    struct row {
        const char *name;
        int queued_offline;   // sent before the connect
        bool stream_blocked;  // nothing leaves the writer
        int queued_online;
        int server_messages;  // received and not collected
        const char *line;     // the expected log line, or "" for none
    };
    const row rows[] = {
        {"queued while offline", 2, false, 0, 0,
         "master client: 2 queued messages not sent and 0 received messages not collected, "
         "dropped at the connect\n"},
        {"queued and stuck", 0, true, 3, 0,
         // the hello and three messages
         "master client: 4 queued messages not sent and 0 received messages not collected, "
         "dropped at the disconnect\n"},
        {"answers not collected", 0, false, 0, 2,
         "master client: 0 queued messages not sent and 2 received messages not collected, "
         "dropped at the disconnect\n"},
        {"nothing left", 0, false, 1, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_enum_service service("127.0.0.1", "42");
        if (r.stream_blocked) net_socket_calls.send = failing_send<SOCK_STREAM, EAGAIN>;
        log_capture log;
        {
            master_session session;
            for (int i = 0; i < r.queued_offline; ++i)
                ASSERT_EQ(session.client->send(nullptr, "2P2P1P2P1P55EC", 1), 1);
            session.start_connect();
            ASSERT_TRUE(wait_until([&] { return session.client->is_connect_done(); }, 10s));
            ASSERT_TRUE(session.client->is_online());
            for (int i = 0; i < r.queued_online; ++i)
                ASSERT_EQ(session.client->send(nullptr, "2P2P1P2P1P55EC", 1), 1);
            if (!r.stream_blocked) {
                ASSERT_TRUE(session.server.wait_frames(static_cast<size_t>(1 + r.queued_online), 5s));
                // Answers the client files and nobody collects; the marker after them is
                // taken once they are filed.
                for (int i = 0; i < r.server_messages; ++i)
                    ASSERT_TRUE(session.server.send_frame(fake_message(5, 70, int_body(7))));
                session.sync(1);
            }
            ASSERT_TRUE(session.client->request_disconnect());
            ASSERT_TRUE(session.wait_offline());
        }
        net_socket_calls_reset();
        const std::string messages = log.messages();
        if (r.line[0] != '\0') {
            EXPECT_NE(messages.find(r.line), std::string::npos) << messages;
        } else {
            EXPECT_EQ(messages.find("master client:"), std::string::npos) << messages;
        }
    }
}

// A full holder refuses the next message with its own log line; the connection goes on.
TEST(MasterClientNetns, FullHolderDropsTheMessage)
{
    struct row {
        const char *holder;
        int send_id;
        int marker_id;  // a message that lands in the other holder
    };
    for (const row &r : {row{"replies", 7, 0}, row{"server messages", 0, 7}}) {
        SCOPED_TRACE(r.holder);
        fake_enum_service service("127.0.0.1", "3");
        master_session session;
        session.connect();
        net_master_client &client = *session.client;

        // 46 messages of 1408 bytes fill 64768 of the holder's 65536 bytes.
        log_capture log;
        for (uint32_t i = 0; i < 47; ++i) {
            fake_bytes body = int_body(i);
            body.resize(1408 - 9, 'p');
            ASSERT_TRUE(session.server.send_frame(fake_message(r.send_id, 80, body)));
        }
        ASSERT_TRUE(session.server.send_frame(fake_message(r.marker_id, 81)));
        ASSERT_TRUE(wait_until([&] { return client.has_message(r.marker_id) == 1; }, 5s));
        EXPECT_EQ(log.messages(), "DATA HOLDER: BUFFER OVER!!\n");

        for (int i = 0; i < 46; ++i) {
            int got = -1;
            ASSERT_EQ(client.receive(r.send_id, "2P2P1P2P1P80EL", &got), 1) << i;
            EXPECT_EQ(got, i);
        }
        EXPECT_EQ(client.has_message(r.send_id), 0);
        EXPECT_TRUE(client.is_online());
    }
}

// Frames longer than the 1408-byte message buffer are dropped with a log line; the frames
// around them still arrive and the connection goes on.
TEST(MasterClientNetns, FrameLongerThanTheMessageBufferIsDropped)
{
    struct row {
        size_t length;
        bool kept;
    };
    for (const row &r : {row{1408, true}, row{1409, false}, row{5000, false}}) {
        SCOPED_TRACE(r.length);
        fake_enum_service service("127.0.0.1", "3");
        master_session session;
        session.connect();
        net_master_client &client = *session.client;

        log_capture log;
        fake_bytes body(r.length - 9, 'q');
        session.server.send_frame(fake_message(0, 90, int_body(1)));
        session.server.send_frame(fake_message(0, 91, body));
        session.server.send_frame(fake_message(0, 90, int_body(2)));
        ASSERT_TRUE(wait_until([&] { return client.peek_type(0) == 90; }, 5s));
        int got = 0;
        ASSERT_EQ(client.receive(0, "2P2P1P2P1P90EL", &got), 1);
        EXPECT_EQ(got, 1);
        if (r.kept) {
            ASSERT_TRUE(wait_until([&] { return client.peek_type(0) == 91; }, 5s));
            ASSERT_EQ(client.receive(0, "2P2P1P2P1P91E"), 1);
        }
        ASSERT_TRUE(wait_until([&] { return client.peek_type(0) == 90; }, 5s));
        ASSERT_EQ(client.receive(0, "2P2P1P2P1P90EL", &got), 1);
        EXPECT_EQ(got, 2);
        EXPECT_EQ(log.messages(), r.kept ? std::string()
                                         : "COMMDATA READ FRAME OVER (" + std::to_string(r.length) +
                                               "), DROPPED\n");
        EXPECT_TRUE(client.is_online());
    }
}

// A short message is unpacked as if the missing bytes were zero.
TEST(MasterClientNetns, ShortMessageReadsZerosBeyondItsEnd)
{
    fake_enum_service service("127.0.0.1", "3");
    master_session session;
    session.connect();
    net_master_client &client = *session.client;

    session.server.send_frame(fake_message(0, 92, {0xAB}));
    ASSERT_TRUE(wait_until([&] { return client.peek_type(0) == 92; }, 5s));
    int first = -1, rest = -1;
    ASSERT_EQ(client.receive(0, "2P2P1P2P1P92ECL", &first, &rest), 1);
    EXPECT_EQ(first, 0xAB);
    EXPECT_EQ(rest, 0);
}

// A B field of `length` bytes of 0x33 (only `held` of them present) followed by the L 42.
fake_bytes block_body(uint32_t length, uint32_t held)
{
    fake_bytes body = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    body.insert(body.end(), held, 0x33);
    fake_bytes after = int_body(42);
    body.insert(body.end(), after.begin(), after.end());
    return body;
}

// A server message with a B field: its length is the peer's to choose, but what is read
// behind it stays inside the message buffer; after an over-long field the rest reads zero.
TEST(MasterClientNetns, BlockFieldFromThePeerIsReadWithinTheMessage)
{
    struct row {
        fake_bytes body;  // behind the type byte
        int length;
        uint8_t first_data;
        int after;
    };
    const row rows[] = {
        {block_body(3, 3), 3, 0x33, 42},
        {block_body(1312, 1312), 1312, 0x33, 42},
        {block_body(1313, 1313), 1313, 0x33, 0},
        {block_body(65535, 3), 65535, 0x33, 0},
    };
    fake_enum_service service("127.0.0.1", "3");
    master_session session;
    session.connect();
    net_master_client &client = *session.client;
    for (const row &r : rows) {
        SCOPED_TRACE(r.length);
        session.server.send_frame(fake_message(0, 5, r.body));
        ASSERT_TRUE(wait_until([&] { return client.peek_type(0) == 5; }, 5s));
        int length = -1, after = -1;
        std::vector<uint8_t> data(1312, 0xEE);
        ASSERT_EQ(client.receive(0, "2P2P1P2P1P5EBL", &length, data.data(), &after), 1);
        EXPECT_EQ(length, r.length);
        EXPECT_EQ(data[0], r.first_data);
        EXPECT_EQ(after, r.after);
    }
    EXPECT_TRUE(client.is_online());
}

// One application thread sends, receives and kicks while the connection thread runs and the
// server answers and sends messages of its own accord.
TEST(MasterClientNetns, ApplicationAndConnectionThreadsShareTheClient)
{
    fake_enum_service service("127.0.0.1", "9");
    master_session session;
    session.server.set_echo_answers(1);
    session.connect();
    net_master_client &client = *session.client;

    std::atomic<bool> done{false};
    std::thread pusher([&] {
        for (uint32_t i = 0; i < 200 && !done; ++i) {
            session.server.send_frame(fake_message(0, 70, int_body(i)));
            std::this_thread::sleep_for(200us);
        }
    });

    int answered = 0;
    uint32_t next_server_value = 0;
    for (int i = 0; i < 1000; ++i) {
        int id = 0;
        ASSERT_EQ(client.send(&id, "2P2P1P2P1P50EL", i), 1);
        if (i % 10 == 9) {
            client.kick(id);
        } else {
            ASSERT_TRUE(wait_until([&] { return client.has_message(id) == 1; }, 5s)) << i;
            int got = -1;
            ASSERT_EQ(client.receive(id, "2P2P1P2P1P50EL", &got), 1);
            EXPECT_EQ(got, i);
            ++answered;
        }
        int value = -1;
        while (client.peek_type(0) == 70 && client.receive(0, "2P2P1P2P1P70EL", &value) == 1) {
            EXPECT_EQ(static_cast<uint32_t>(value), next_server_value);
            ++next_server_value;
        }
    }
    done = true;
    pusher.join();
    EXPECT_EQ(answered, 900);
    EXPECT_GT(next_server_value, 0u);
    EXPECT_TRUE(client.is_online());
}

}  // namespace

// The client kept by a keeper behind a fault-injecting proxy, one fault per row: the loss of
// the connection is noticed at once, or after more than 40 s without a byte (fake clock); a
// request meanwhile gets no answer; once the path behaves the keeper reconnects after its
// 5-second interval and a request is answered; stop and destruction are prompt; no descriptor
// is left.
TEST(MasterClientFaults, EachFaultIsNoticedAndTheKeeperReconnects)
{
    using F = tcp_fault;
    const fault_way to_client = fault_way::to_client, to_server = fault_way::to_server;
    const long interval = 5;
    const long idle_limit = net_master_client::idle_seconds + 1;
    struct row {
        const char *name;
        tcp_fault_plan plan;
        long notice_seconds;  // 0: at once
        bool answered;        // the request made while the fault lasts is answered
    } rows[] = {
        {"no fault", {F::none, to_client, 0, 0}, 0, true},
        {"delay 50 ms", {F::delay, to_client, 0, 50}, 0, true},
        {"one byte at a time", {F::byte_at_a_time, to_client, 0, 0}, 0, true},
        {"FIN at the answer", {F::fin_after, to_client, 0, 0}, 0, false},
        {"RST at the answer", {F::rst_after, to_client, 0, 0}, 0, false},
        {"FIN at the hello", {F::fin_after, to_server, 0, 0}, 0, false},
        {"silent towards the client", {F::silence_after, to_client, 0, 0}, idle_limit, false},
        {"accepts, never answers", {F::accept_never_answer, to_client, 0, 0}, idle_limit, false},
        {"refused", {F::refuse, to_client, 0, 0}, 0, false},
    };
    fake_enum_service service("127.0.0.1", "42");
    ASSERT_TRUE(service.listening());
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock(clock_start);
        const int descriptors = open_descriptor_count();
        {
            fake_master_server server;
            ASSERT_TRUE(server.listening());
            server.set_echo_answers(1);
            tcp_fault_proxy proxy(r.plan, static_cast<uint16_t>(server.port()));
            ASSERT_TRUE(proxy.ready());
            auto client = std::make_unique<net_master_client>();
            ASSERT_TRUE(client->start());
            auto keeper = std::make_unique<net_connect_keeper>(client.get(), "127.0.0.1", nullptr,
                                                               proxy.port(), 5, interval, 0);
            auto keep_until = [&](const std::function<bool()> &done, std::chrono::milliseconds limit) {
                return wait_until(
                    [&] {
                        keeper->step();
                        return done();
                    },
                    limit);
            };
            // A request and its answer, by the echoing server.
            auto round_trip = [&](std::chrono::milliseconds limit) {
                int id = 0;
                if (client->send(&id, "2P2P1P2P1P50EL", 7) != 1) return false;
                return keep_until([&] { return client->has_message(id) == 1; }, limit);
            };

            const bool connected = keep_until([&] { return client->is_online(); }, 2s);
            if (r.plan.fault == F::refuse) {
                EXPECT_FALSE(connected);
            }
            if (connected) {
                EXPECT_EQ(round_trip(r.answered ? 10s : 300ms), r.answered);
            }
            if (r.notice_seconds > 0) {
                ASSERT_TRUE(connected);
                expect_ends_at(clock, clock_start, r.notice_seconds, [&] {
                    keeper->step();
                    return !client->is_online();
                });
            } else if (!r.answered) {
                EXPECT_TRUE(keep_until([&] { return !client->is_online(); }, 5s));
            }

            // Recovered: the keeper connects again once its interval has passed.
            proxy.set_plan({});
            if (!r.answered) {
                // The connect request of a keeper is refused until the disconnect is over, and
                // the keeper would then wait another interval on the frozen clock.
                ASSERT_TRUE(wait_until([&] { return client->is_offline(); }, 5s));
                keeper->step();  // the keeper notes when the connection was lost
                // On a busy machine the thread may still refuse the first request for a moment
                // after it reads offline; the keeper then asks again an interval later.
                bool online = false;
                for (long k = 1; k <= 3 && !online; ++k) {
                    clock.set(clock_start + r.notice_seconds + k * interval);
                    online = keep_until([&] { return client->is_online(); }, 5s);
                }
                EXPECT_TRUE(online);
                EXPECT_TRUE(round_trip(10s));
            }

            // Stop and destruction are prompt.
            const auto before = std::chrono::steady_clock::now();
            keeper.reset();  // disconnects
            EXPECT_TRUE(client->stop());
            client.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        }
        EXPECT_TRUE(descriptors_return_to(descriptors))
            << "a descriptor was left open: " << open_descriptor_count() << " of " << descriptors;
    }
}
