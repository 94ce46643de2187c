// The report server stepped by hand, and its threads on the fake clock away from 02:00. Its
// daily job thread with the real script path: net_report_server_netns_test.cpp; the whole
// daemon: tests/integration/daylogd_netns_test.cpp.
#include "network/server/net_report_server.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "network/system/net_logging.h"
#include "network/system/net_socket_calls.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/report_frames.h"

namespace {

using std::chrono::steady_clock;

std::string repeat_pattern(size_t n)
{
    std::string text;
    for (size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

// The header and the type byte, then `rest`: a payload of any length.
bytes short_payload(const bytes &rest)
{
    bytes payload(8, 0);
    payload.push_back(0xC0);
    payload.insert(payload.end(), rest.begin(), rest.end());
    return payload;
}

// A server on a free loopback-reachable port, stepped by hand (no threads) unless started.
class ReportServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = new net_report_server(0);
        ASSERT_TRUE(server->is_ready());
        struct sockaddr_in bound;
        socklen_t length = sizeof bound;
        ASSERT_EQ(getsockname(server->get_socket(), reinterpret_cast<struct sockaddr *>(&bound), &length), 0);
        port = ntohs(bound.sin_port);
    }

    void TearDown() override
    {
        delete server;
        net_socket_calls_reset();
    }

    // Steps until a step has logged something (or 2 s passed); returns what was logged.
    std::string step_until_logged(log_capture &log)
    {
        auto deadline = steady_clock::now() + std::chrono::seconds(2);
        while (steady_clock::now() < deadline) {
            EXPECT_EQ(server->receive_step(), 1);
            std::string logged = log.messages();
            if (!logged.empty()) return logged;
        }
        return log.messages();
    }

    // Steps until `lines` lines are logged (or 2 s passed); returns what was logged.
    std::string step_until_lines(log_capture &log, size_t lines)
    {
        auto deadline = steady_clock::now() + std::chrono::seconds(2);
        std::string logged;
        while (steady_clock::now() < deadline) {
            EXPECT_EQ(server->receive_step(), 1);
            logged = log.messages();
            if (static_cast<size_t>(std::count(logged.begin(), logged.end(), '\n')) >= lines) break;
        }
        return logged;
    }

    // Steps for a while to let anything that would be logged arrive; returns what was logged.
    std::string step_for_a_while(log_capture &log)
    {
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(server->receive_step(), 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return log.messages();
    }

    net_report_server *server = nullptr;
    int port = 0;
};

TEST_F(ReportServer, ConstructionLogsHostNameAndAnyAddress)
{
    log_capture log;
    net_report_server second(0);
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(log.messages(), "Server Name = " + std::string(host) + "\n0.0.0.0\n");
    EXPECT_TRUE(second.is_ready());
    EXPECT_EQ(second.get_status(), net_report_server::BOOT);
}

TEST_F(ReportServer, DiskFullFrameGivesItsLevelLine)
{
    bytes payload(8, 0);
    payload.push_back(0xC0);
    payload.push_back(0x05);
    const std::string text = "disk full";
    payload.insert(payload.end(), text.begin(), text.end());
    payload.resize(266, 0);
    log_capture log;
    ASSERT_TRUE(send_datagram(port, checked_frame(payload)));
    EXPECT_EQ(step_until_logged(log), "LEVEL 5: (disk full)\n");
}

// The whole line, stamp included, on the fake clock: after 2038-01-19 a 32-bit build must
// print the same date as a 64-bit one.
TEST_F(ReportServer, ReportsAfter2038CarryTheirDate)
{
    struct {
        int64_t seconds;
        long microseconds;
        const char *line;
    } cases[] = {
        {2147483647, 999999, "<2038/1/19 12:14:07.999> LEVEL 1: (last second of 32-bit time)\n"},
        {2147483648, 0, "<2038/1/19 12:14:08.000> LEVEL 1: (first second after)\n"},
        {2208956400, 7000, "<2040/1/1 00:00:00.007> LEVEL 1: (new year 2040)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        fake_clock clock(c.seconds, c.microseconds);
        const std::string line = c.line;
        const std::string text = line.substr(line.find('(') + 1, line.size() - line.find('(') - 3);
        log_capture log;
        ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(1, text))));
        step_until_logged(log);
        EXPECT_EQ(log.text(), line);
    }
}

TEST_F(ReportServer, ThreeFramesOfOneDatagramInOrderInOnePass)
{
    log_capture log;
    ASSERT_TRUE(send_datagram(port, datagram_of({checked_frame(report_payload(1, "first"), 1),
                                                 checked_frame(report_payload(2, "second"), 2),
                                                 checked_frame(report_payload(3, "third"), 3)})));
    EXPECT_EQ(step_until_logged(log), "LEVEL 1: (first)\nLEVEL 2: (second)\nLEVEL 3: (third)\n");
}

TEST_F(ReportServer, OneFrameGivesOneLine)
{
    struct report_case {
        const char *name;
        bytes payload;
        std::string line;  // empty: no line at all
    };
    const std::string full = repeat_pattern(256);
    const std::vector<report_case> cases = {
        {"text field without NUL", report_payload(9, full + "tail"), "LEVEL 9: (" + full + ")\n"},
        {"level byte 0xFF is unsigned", report_payload(0xFF, "max"), "LEVEL 255: (max)\n"},
        {"level 0, empty text", report_payload(0, ""), "LEVEL 0: ()\n"},
        {"type 191 is no report", report_payload(4, "not a report", 191), ""},
        {"line feed cannot start a line", report_payload(3, "a\nLEVEL 1: (forged)"),
         "LEVEL 3: (a#012LEVEL 1: (forged))\n"},
        {"every control byte and DEL", report_payload(3, std::string("\x01\x09\x0d\x1f\x7f", 5)),
         "LEVEL 3: (#001#011#015#037#177)\n"},
        {"bytes from 0x80 pass", report_payload(3, "caf\xc3\xa9 \x80\xff"), "LEVEL 3: (caf\xc3\xa9 \x80\xff)\n"},
        {"payload of 9 bytes", short_payload({}), "LEVEL 0: ()\n"},
        {"payload of 12 bytes", short_payload({7, 'o', 'k'}), "LEVEL 7: (ok)\n"},
        {"payload of 8 bytes", bytes(8, 0), ""},
        {"empty payload", bytes(), ""},
        {"payload of 300 bytes", [] { bytes p = report_payload(6, "long"); p.resize(300, 'z'); return p; }(),
         "LEVEL 6: (long)\n"},
    };
    for (const report_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is followed by a marker report, so that "no line" is told from "not yet".
        log_capture log;
        ASSERT_TRUE(send_datagram(port, datagram_of({checked_frame(c.payload),
                                                     checked_frame(report_payload(100, "marker"))})));
        EXPECT_EQ(step_until_logged(log), c.line + "LEVEL 100: (marker)\n");
    }
}

TEST_F(ReportServer, ShortReportNeverShowsAnEarlierFramesBytes)
{
    log_capture log;
    const bytes stale = report_payload(8, "stale text that must not come back");
    ASSERT_TRUE(send_datagram(port, datagram_of({checked_frame(stale), checked_frame(short_payload({2}))})));
    EXPECT_EQ(step_until_logged(log), "LEVEL 8: (stale text that must not come back)\nLEVEL 2: ()\n");
}

TEST_F(ReportServer, DamagedFrameIsDroppedAndTheNextDelivered)
{
    log_capture log;
    ASSERT_TRUE(send_datagram(port, datagram_of({checked_frame(report_payload(1, "damaged"), 1, true),
                                                 checked_frame(report_payload(2, "intact"), 2)})));
    EXPECT_EQ(step_until_logged(log), "LEVEL 2: (intact)\n");

    log_capture alone;
    ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(1, "damaged"), 3, true)));
    EXPECT_EQ(step_for_a_while(alone), "");
}

TEST_F(ReportServer, StrayBytesOfOneDatagramCostNoReportOfTheNext)
{
    // One sender's datagram that leaves 1 to 6 bytes behind its last whole frame, then a
    // valid report from another: the report is logged.
    for (size_t stray = 1; stray <= 6; ++stray) {
        SCOPED_TRACE(::testing::Message() << stray << " stray bytes");
        log_capture log;
        bytes misbehaving = checked_frame(report_payload(1, "before"));
        misbehaving.insert(misbehaving.end(), stray, 0x7F);
        ASSERT_TRUE(send_datagram(port, misbehaving));
        ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(2, "valid"))));
        EXPECT_EQ(step_until_lines(log, 2), "LEVEL 1: (before)\nLEVEL 2: (valid)\n");
    }
}

// Makes standard error fully buffered, as a log file opened by log_open is, for one scope.
struct fully_buffered_stderr {
    char buffer[BUFSIZ];
    fully_buffered_stderr()
    {
        fflush(stderr);
        setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    }
    ~fully_buffered_stderr()
    {
        fflush(stderr);
        setvbuf(stderr, nullptr, _IONBF, 0);
    }
};

TEST_F(ReportServer, DailyScriptOutputFollowsEveryLineLoggedBeforeIt)
{
    log_capture log;
    std::string messages;
    {
        fully_buffered_stderr buffered;
        ASSERT_TRUE(send_datagram(port, datagram_of({checked_frame(report_payload(1, "first")),
                                                     checked_frame(report_payload(2, "second"))})));
        struct pollfd readable = {server->get_socket(), POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 2000), 1);
        // The first step makes the reader active, the second receives: both lines are in the
        // stream's buffer then.
        ASSERT_EQ(server->receive_step(), 1);
        ASSERT_EQ(server->receive_step(), 1);
        // The script writes to the log's descriptor, behind the stream's back.
        server->run_daily_script("printf 'script says\\n' >&2");
        log_printf("after the script");
    }
    EXPECT_EQ(log.messages(), "LEVEL 1: (first)\nLEVEL 2: (second)\nscript says\nafter the script\n");
}

// A reader that takes one message per line (a log shipper) must never get a log line glued to
// the script's last words: when the script ends without a line end, one is added, and only
// then.
TEST_F(ReportServer, LineAfterTheDailyScriptStartsALineOfItsOwn)
{
    struct script_case {
        const char *command;
        const char *expected;
    } cases[] = {
        {"printf 'script says' >&2", "script says\nafter the script\n"},
        {"printf 'script says\\n' >&2", "script says\nafter the script\n"},
        {"printf 'one\\ntwo' >&2", "one\ntwo\nafter the script\n"},
        {"true", "after the script\n"},
        {"printf 'to the other stream'", "after the script\n"},
    };
    for (const script_case &c : cases) {
        SCOPED_TRACE(c.command);
        log_capture log;
        {
            fully_buffered_stderr buffered;
            server->run_daily_script(c.command);
            log_printf("after the script");
        }
        EXPECT_EQ(log.messages(), c.expected);
    }
}

// The daemon's threads block SIGTERM and SIGPIPE (and a process may ignore SIGPIPE); the
// script must not inherit either, or it and whatever it leaves running could not be stopped.
TEST_F(ReportServer, DailyScriptRunsWithNoSignalBlockedOrIgnored)
{
    sigset_t blocked, saved_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask), 0);
    struct sigaction ignore, saved_pipe;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved_pipe), 0);

    // The shell execs the reader in its own place, so the reader has exactly what the shell
    // was started with (some shells clear the mask only in the children they fork).
    char path[] = "/tmp/report_server_script_status_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    close(fd);
    server->run_daily_script((std::string("exec grep -E '^Sig(Blk|Ign):' /proc/self/status > ") + path).c_str());
    sigaction(SIGPIPE, &saved_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);

    std::string status;
    if (FILE *file = fopen(path, "r")) {
        char line[128];
        while (fgets(line, sizeof line, file) != nullptr) status += line;
        fclose(file);
    }
    unlink(path);
    unsigned long long blocked_bits = ~0ULL, ignored_bits = ~0ULL;
    ASSERT_EQ(sscanf(status.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked_bits, &ignored_bits), 2) << status;
    EXPECT_EQ(blocked_bits, 0u) << status;
    const unsigned long long term_or_pipe = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGPIPE - 1));
    EXPECT_EQ(ignored_bits & term_or_pipe, 0u) << status;
}

TEST_F(ReportServer, DailyScriptRunsAndTheirExitStatusesAreCounted)
{
    struct script_case {
        const char *command;
        int32_t status;  // as a shell gives it
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -TERM $$", 128 + SIGTERM},
        {"exec /nonexistent-daily-script", 127},
    };
    net_counters_snapshot counters;
    server->collect_counters(&counters);
    EXPECT_EQ(counters.script_runs, 0u);
    EXPECT_EQ(counters.last_script_status, -1) << "before the first run";
    log_capture log;  // the missing script's complaint
    uint64_t runs = 0;
    for (const script_case &c : cases) {
        SCOPED_TRACE(c.command);
        server->run_daily_script(c.command);
        server->collect_counters(&counters);
        EXPECT_EQ(counters.script_runs, ++runs);
        EXPECT_EQ(counters.last_script_status, c.status);
    }
}

// Frames that are not reports are counted by what they are; reports by the lines they gave.
TEST_F(ReportServer, CountsReportsLoggedAndPayloadsThatAreNoReport)
{
    log_capture log;
    ASSERT_TRUE(send_datagram(port, datagram_of({checked_frame(report_payload(1, "one")),
                                                 checked_frame(report_payload(1, "other", 191)),
                                                 checked_frame(bytes(8, 0)),  // no type byte
                                                 checked_frame({}),
                                                 checked_frame(short_payload({7})),  // a short report
                                                 checked_frame(report_payload(2, "two"))})));
    EXPECT_EQ(step_until_lines(log, 3), "LEVEL 1: (one)\nLEVEL 7: ()\nLEVEL 2: (two)\n");
    net_counters_snapshot counters;
    server->collect_counters(&counters);
    EXPECT_EQ(counters.datagrams_received, 1u);
    EXPECT_EQ(counters.reports_logged, 3u);
    EXPECT_EQ(counters.dropped_other_type, 1u);
    EXPECT_EQ(counters.dropped_short, 2u);
    EXPECT_EQ(counters.dropped_bad_crc + counters.dropped_bad_length + counters.dropped_too_long, 0u);
    EXPECT_GT(counters.receive_queue_bytes, 212992) << "the granted queue, larger than the default";
    EXPECT_GT(counters.start_time, 1700000000);
}

TEST_F(ReportServer, OnePassTakesWhatIsQueuedUpToItsBound)
{
    // 300 datagrams wait in the socket: the first pass takes 256 of them (the reader becomes
    // active on its first step), the next takes the rest and finds the socket empty.
    log_capture log;
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(1, "r" + std::to_string(i)))));
    EXPECT_EQ(server->receive_step(), 1);  // idle -> active, nothing taken
    EXPECT_TRUE(server->socket_drained());
    EXPECT_EQ(server->receive_step(), 1);
    EXPECT_FALSE(server->socket_drained());
    std::string first = log.messages();
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 256);
    EXPECT_EQ(server->receive_step(), 1);
    EXPECT_TRUE(server->socket_drained());
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "LEVEL 1: (r" + std::to_string(i) + ")\n";
    EXPECT_EQ(log.messages(), expected);
}

TEST_F(ReportServer, ReceiveQueueIsLargerThanTheDefault)
{
    int bytes = 0;
    socklen_t length = sizeof bytes;
    ASSERT_EQ(getsockopt(server->get_socket(), SOL_SOCKET, SO_RCVBUF, &bytes, &length), 0);
    EXPECT_GT(bytes, 212992);
}

ssize_t failing_recv(int, void *, size_t, int)
{
    errno = EIO;
    return -1;
}

int failing_recvmmsg(int, struct mmsghdr *, unsigned int, int, struct timespec *)
{
    errno = EIO;
    return -1;
}

// Every receive of the report socket fails with EIO.
void fail_receives()
{
    net_socket_calls.recv = failing_recv;
    net_socket_calls.recvmmsg = failing_recvmmsg;
}

TEST_F(ReportServer, ReceiveErrorMakesTheStepReportFailure)
{
    log_capture log;
    fail_receives();
    int result = 1;
    for (int i = 0; i < 5 && result == 1; ++i) result = server->receive_step();
    EXPECT_EQ(result, 0);
    EXPECT_NE(log.messages().find("Error: network/system/net_dgram_io("), std::string::npos) << log.messages();
    EXPECT_NE(log.messages().find("): Input/output error\n"), std::string::npos);
}

// A clock far from 02:00 UTC+9, so the daily job thread never runs the machine's script.
constexpr long dec16_1200_utc = 1797422400;

TEST_F(ReportServer, ThreadsReceiveReportsAndStop)
{
    fake_clock clock(dec16_1200_utc);
    log_capture log;
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(4, "via the thread"))));
    auto deadline = steady_clock::now() + std::chrono::seconds(5);
    while (log.messages().empty() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server->get_status(), net_report_server::WORK);
    EXPECT_TRUE(server->stop());
    EXPECT_EQ(log.messages(), "LEVEL 4: (via the thread)\n");
}

// Steps the server by hand until its reader has taken `datagrams` in all (or 2 s passed).
bool step_until_taken(net_report_server *server, uint64_t datagrams)
{
    auto deadline = steady_clock::now() + std::chrono::seconds(2);
    net_counters_snapshot counters;
    do {
        EXPECT_EQ(server->receive_step(), 1);
        server->collect_counters(&counters);
    } while (counters.datagrams_received < datagrams && steady_clock::now() < deadline);
    return counters.datagrams_received == datagrams;
}

net_allowed_senders senders(const char *list)
{
    net_allowed_senders allowed;
    char refused[net_network_text_size];
    EXPECT_TRUE(allowed.add_list(list, refused)) << refused;
    return allowed;
}

// Loopback (127.0.0.1) outside the allowed networks: its datagrams never reach the log as
// reports; each is counted, and the log notes the sender once an hour on the daemon's clock.
TEST_F(ReportServer, RefusedSenderIsCountedAndNotedOnceAnHour)
{
    fake_clock clock(dec16_1200_utc);
    server->allow_senders(senders("10.0.0.0/8,192.0.2.1"));
    log_capture log;
    const bytes report = checked_frame(report_payload(3, "from outside"));
    const std::string note =
        "refused datagrams from 127.0.0.1: not an allowed sender (noted once an hour for each address)\n";
    struct step {
        int64_t at;  // seconds after the start
        int datagrams;
        std::string logged;  // all that the log holds then
    };
    const step steps[] = {
        {0, 2, note},                     // two datagrams, one note
        {3599, 1, note},                  // within the hour: counted only
        {3600, 1, note + note},           // the hour is over: noted again
        {3601, 3, note + note},
    };
    uint64_t sent = 0;
    for (const step &s : steps) {
        SCOPED_TRACE(s.at);
        clock.set(dec16_1200_utc + s.at);
        for (int i = 0; i < s.datagrams; ++i) ASSERT_TRUE(send_datagram(port, report));
        sent += static_cast<uint64_t>(s.datagrams);
        ASSERT_TRUE(step_until_taken(server, sent));
        EXPECT_EQ(log.messages(), s.logged);
    }
    net_counters_snapshot counters;
    server->collect_counters(&counters);
    EXPECT_EQ(counters.dropped_sender, sent);
    EXPECT_EQ(counters.reports_logged, 0u);
    EXPECT_EQ(counters.dropped_bad_crc + counters.dropped_bad_length + counters.dropped_short, 0u)
        << "dropped before any frame was read";
}

// The same datagrams from a sender inside the networks are logged as reports.
TEST_F(ReportServer, AllowedSenderIsTaken)
{
    struct allow_case {
        const char *list;
        bool taken;
    };
    const allow_case cases[] = {
        {"127.0.0.1", true},           {"10.0.0.0/8, 127.0.0.0/8", true}, {"0.0.0.0/0", true},
        {"127.0.0.0/32", false},       {"127.0.0.2/32", false},            {"126.0.0.0/8", false},
    };
    uint64_t sent = 0, refused = 0;
    for (const allow_case &c : cases) {
        SCOPED_TRACE(c.list);
        server->allow_senders(senders(c.list));
        log_capture log;
        ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(2, c.list))));
        ASSERT_TRUE(step_until_taken(server, ++sent));
        if (!c.taken) ++refused;
        const std::string logged = log.messages();
        EXPECT_EQ(logged.find("LEVEL 2: (" + std::string(c.list) + ")\n") != std::string::npos, c.taken) << logged;
        net_counters_snapshot counters;
        server->collect_counters(&counters);
        EXPECT_EQ(counters.dropped_sender, refused);
    }
}

TEST_F(ReportServer, ReceiverThreadGoesToErrorOnAReceiveFailure)
{
    fake_clock clock(dec16_1200_utc);
    log_capture log;
    fail_receives();  // before the thread runs
    ASSERT_TRUE(server->start());
    auto deadline = steady_clock::now() + std::chrono::seconds(5);
    while (server->get_status() != net_report_server::ERROR && steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server->get_status(), net_report_server::ERROR);
    EXPECT_TRUE(server->stop());
}

TEST(ReportEscape, PlainTextIsNotCopied)
{
    char out[net_report_escaped_size];
    const char *text = "plain text, \xc3\xa9 included";
    EXPECT_EQ(net_escape_report_text(text, out), text);
}

TEST(ReportEscape, LongestTextFitsTheBuffer)
{
    std::vector<char> out(net_report_escaped_size + 16, '?');
    std::string text(256, '\x1b');
    const char *escaped = net_escape_report_text(text.c_str(), out.data());
    std::string expected;
    for (int i = 0; i < 256; ++i) expected += "#033";
    EXPECT_EQ(std::string(escaped), expected);
    EXPECT_EQ(out[net_report_escaped_size], '?');  // nothing written past the buffer
}

// 2026-12-16 17:00:00 UTC, which is 2026-12-17 02:00:00 at UTC+9.
constexpr long dec16_1700_utc = 1797440400;
constexpr long one_day = 86400;

bool due_at(long utc_seconds, int32_t last_run_date, int32_t *date = nullptr)
{
    fake_clock clock(utc_seconds);
    net_time now;
    now.set_now();
    if (date) *date = net_daily_date(now.utc9_fields());
    return net_daily_job_due(now.utc9_fields(), last_run_date);
}

TEST(DailyJob, NextCheckIsTheNext0200Utc9)
{
    struct {
        const char *name;
        long now;
        long next;
    } cases[] = {
        {"just before", dec16_1700_utc - 1, dec16_1700_utc},
        {"a day before, to the second", dec16_1700_utc - one_day, dec16_1700_utc},
        {"at 02:00:00 the next day's", dec16_1700_utc, dec16_1700_utc + one_day},
        {"during 02:00", dec16_1700_utc + 30, dec16_1700_utc + one_day},
        {"12 hours before", dec16_1700_utc - 12 * 3600, dec16_1700_utc},
        {"before 1970", -one_day + 3600, 17 * 3600 - one_day},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        net_time now;
        now.set(c.now, 999999);
        net_time next = net_next_daily_check(now);
        EXPECT_EQ(next.get_timeval()->tv_sec, c.next);
        EXPECT_EQ(next.get_timeval()->tv_usec, 0);
    }
}

TEST(DailyJob, DueOnlyAtTheFirst0200OfEachUtc9Date)
{
    const char *saved_tz = getenv("TZ");
    std::string saved = saved_tz ? saved_tz : "";
    setenv("TZ", "America/New_York", 1);  // whatever the zone, the job follows UTC+9
    tzset();

    int32_t date = 0;
    due_at(dec16_1700_utc, -1, &date);
    EXPECT_EQ(date, 20261217);

    struct due_case {
        const char *name;
        long utc_seconds;
        int32_t last_run_date;
        bool due;
    };
    const due_case cases[] = {
        {"02:00:00, never ran", dec16_1700_utc, -1, true},
        {"02:00:59, never ran", dec16_1700_utc + 59, -1, true},
        {"02:00:10, ran that date", dec16_1700_utc + 10, 20261217, false},
        {"02:00:00, ran the day before", dec16_1700_utc, 20261216, true},
        {"01:59:59", dec16_1700_utc - 1, -1, false},
        {"02:01:00", dec16_1700_utc + 60, -1, false},
        {"14:00:00 (02:00 on a 12-hour clock)", dec16_1700_utc + 12 * 3600, -1, false},
        {"next day 02:00:00, ran the day before", dec16_1700_utc + one_day, 20261217, true},
    };
    for (const due_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(due_at(c.utc_seconds, c.last_run_date), c.due);
    }

    // A pass every second through the minute and beyond: exactly one run per date.
    std::vector<long> runs;
    int32_t last_run = -1;
    for (long t = dec16_1700_utc - 30; t < dec16_1700_utc + one_day + 90; t += 1) {
        int32_t today = 0;
        if (due_at(t, last_run, &today)) {
            runs.push_back(t);
            last_run = today;
        }
    }
    EXPECT_EQ(runs, (std::vector<long>{dec16_1700_utc, dec16_1700_utc + one_day}));

    if (saved_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
