/*
 * Tests for the stream reader, writer and frame reader/writer objects, which are driven one step
 * at a time. Each object is opened on a socket, its first step only settles it in STREAM_IDLE, and
 * later steps move bytes. A receive or send failure is logged when it happens but changes the
 * status only at the following step. Tests use real socket pairs or loopback TCP from the support
 * helpers, or a seam that swaps the net_socket_calls recv/send pointers for fakes playing scripted
 * results from the shared `fake` object. A scripted_transport subclass covers the same machinery
 * when bytes go through a transport instead of the socket.
 */
#include "network/system/net_stream_io.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "network/system/net_crc.h"
#include "network/system/net_socket_calls.h"
#include "network/system/net_thread.h"
#include "support/log_capture.h"
#include "support/stream_sockets.h"

namespace {

// ---- helpers ----

long long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Seconds are scaled to milliseconds and nanoseconds are truncated to milliseconds. The
    // monotonic clock keeps the 5 s deadlines below unaffected by wall-clock changes.
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

std::string pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    // Each byte mixes the index, the seed and the index divided by 251, keeping the low 8 bits.
    // For example, pattern(3) gives 7, 138 and 13, because 262 + 7 = 269 and 269 & 0xff = 13. A
    // different seed shifts every byte, so two payloads of the same size still differ.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    return s;
}

std::string frame_bytes(const std::string &payload)
{
    std::string f;
    // The header is the payload length in two bytes, high byte first. For 300 this gives 1 and
    // 0x2c (256 + 44). Only the low 16 bits of the size reach the header.
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
    return f + payload;
}

// open, then the first step (IDLE): the next step transfers.
template <typename T>
void activate(T &object, int fd, int argument)
{
    // open must return 1 (accepted) before the idle step means anything.
    ASSERT_EQ(object.open(fd, argument), 1);
    // The flag is preset to a value step never writes, so the next check proves step actively
    // stored 0, meaning no socket call was made.
    int32_t did_io = 7;
    EXPECT_EQ(object.step(&did_io), 0);
    EXPECT_EQ(did_io, 0);
    EXPECT_EQ(object.get_status(), STREAM_IDLE);
}

// Steps until `done` holds; bounded by 5 s. Returns whether it held.
template <typename T, typename Done>
bool step_until(T &object, Done done)
{
    // The loop gives up after 5 s and returns false, so a stuck stream fails the test instead of
    // hanging it.
    long long deadline = now_ms() + 5000;
    while (!done()) {
        if (now_ms() > deadline) return false;
        object.step();
        // Yielding after each step lets the peer side and the kernel make progress between polls.
        sched_yield();
    }
    return true;
}

// Takes every ready frame out of a frame reader.
template <typename Reader>
std::vector<std::string> drain_frames(Reader &reader)
{
    std::vector<std::string> frames;
    // 65535 is the largest payload a two-byte header can describe, so any frame read_frame
    // delivers fits.
    std::vector<char> payload(65535);
    // read_frame returns nonzero while a frame is ready; the loop collects frames in arrival order
    // and stops at the first call that delivers nothing.
    int length = -1;
    while (reader.read_frame(payload.data(), &length)) frames.emplace_back(payload.data(), length);
    return frames;
}

// The seam: scripted recv/send results, recording what each call was asked for.
struct scripted_call {
    ssize_t result;  // -1: fail with `error`; otherwise the count (capped at the length asked)
    int error;
};

struct fake_socket {
    // Each call takes one entry. Once the script runs out, the fallback is returned for every
    // later call.
    std::vector<scripted_call> script;  // consumed from the front; when empty, `fallback`
    scripted_call fallback{-1, EAGAIN};
    std::vector<size_t> asked;         // length of every call
    std::string sent;                  // bytes the fake send accepted
    bool pass_through = false;         // recv: forward to the real call (after recording)
};
// One shared instance read by fake_recv, fake_send and the tests. Each seam constructor replaces
// it with a default one, so state never leaks between cases.
fake_socket fake;

ssize_t scripted_result(size_t length)
{
    // The length is recorded before the outcome is chosen, so failed calls also appear in `asked`.
    fake.asked.push_back(length);
    scripted_call call = fake.fallback;
    if (!fake.script.empty()) {
        call = fake.script.front();
        fake.script.erase(fake.script.begin());
    }
    // A negative scripted result becomes a -1 return with errno set, as the real calls report
    // failure.
    if (call.result < 0) {
        errno = call.error;
        return -1;
    }
    // A success never exceeds the length asked. For example, fallback {100000, 0} on a 1000-byte
    // request returns 1000.
    return std::min(call.result, static_cast<ssize_t>(length));
}

ssize_t fake_recv(int fd, void *buffer, size_t length, int flags)
{
    // Only recv can pass through; send is always scripted. The length is still recorded, so tests
    // can check request sizes against real data.
    if (fake.pass_through) {
        fake.asked.push_back(length);
        return ::recv(fd, buffer, length, flags);
    }
    ssize_t n = scripted_result(length);
    // Received bytes are filled with 'r' because the fake has no real data to give.
    if (n > 0) memset(buffer, 'r', static_cast<size_t>(n));
    return n;
}

ssize_t fake_send(int, const void *buffer, size_t length, int)
{
    ssize_t n = scripted_result(length);
    // Only the accepted prefix is appended, so after a partial send `sent` holds exactly what a
    // peer would have seen.
    if (n > 0) fake.sent.append(static_cast<const char *>(buffer), static_cast<size_t>(n));
    return n;
}

// Installs the fake recv and send while it lives.
struct seam {
    // The constructor clears `fake` before installing the pointers, so scripts from an earlier
    // case never reach a new one. The destructor restores the table through
    // net_socket_calls_reset, so tests after this scope use the real calls again.
    seam()
    {
        fake = fake_socket();
        net_socket_calls.recv = fake_recv;
        net_socket_calls.send = fake_send;
    }
    ~seam() { net_socket_calls_reset(); }
};

// The pattern captures the message after the numeric tag and requires the trailing newline.
const std::regex error_report(R"(Error: network/system/net_stream_io\(\d+\): (.*)\n)");

// Checks that `log` is exactly one error report with the text of `error`.
void expect_one_error_report(const std::string &log, int error)
{
    std::smatch m;
    // regex_match must cover the whole log, so a second report or any extra text fails the check,
    // not just a missing report.
    ASSERT_TRUE(std::regex_match(log, m, error_report)) << log;
    // The captured message must equal strerror of the expected errno.
    EXPECT_EQ(m[1].str(), strerror(error));
}

// ---- the state machine ----

template <typename Reader>
void check_first_receive_on_second_step(int argument)
{
    stream_sockets pair;
    make_socket_pair(pair);
    auto reader = std::make_unique<Reader>();
    pair.peer_send("hello");
    int32_t did_io = 7;
    // Stepping an object that was never opened is a no-op returning 0, even though bytes are
    // waiting on the socket.
    EXPECT_EQ(reader->step(&did_io), 0);  // not opened: idles, never touches a socket
    EXPECT_EQ(reader->step(&did_io), 0);
    EXPECT_EQ(did_io, 0);
    EXPECT_EQ(reader->get_status(), STREAM_IDLE);
    activate(*reader, pair.ours, argument);
    // The second step after open is the first receive. It returns the five waiting bytes and sets
    // the flag to 1.
    EXPECT_EQ(reader->step(&did_io), 5);
    EXPECT_EQ(did_io, 1);
    EXPECT_EQ(reader->get_status(), STREAM_ACTIVE);
    EXPECT_EQ(reader->step(&did_io), 0);  // nothing waiting: EAGAIN, no status change
    // The flag stays 1 because a recv call was made, even though it only reported EAGAIN.
    EXPECT_EQ(did_io, 1);
    EXPECT_EQ(reader->get_status(), STREAM_ACTIVE);
}

TEST(StreamIo, ReadersReceiveFirstOnTheSecondStepAfterOpen)
{
    {
        SCOPED_TRACE("net_stream_reader");
        // All three reader types are checked with argument 0.
        check_first_receive_on_second_step<net_stream_reader>(0);
    }
    {
        SCOPED_TRACE("net_stream_frame_reader");
        check_first_receive_on_second_step<net_stream_frame_reader>(0);
    }
    {
        SCOPED_TRACE("net_stream_frame_reader_big");
        check_first_receive_on_second_step<net_stream_frame_reader_big>(0);
    }
}

template <typename Writer, typename Queue>
void check_first_send_on_second_step(Queue queue, const std::string &wire)
{
    stream_sockets pair;
    make_socket_pair(pair);
    auto writer = std::make_unique<Writer>();
    // The bytes are queued before open. They must stay held through activate and leave only at the
    // step after it.
    ASSERT_EQ(queue(*writer), 1);
    int32_t did_io = 7;
    activate(*writer, pair.ours, 0);
    // Open and the idle step put nothing on the wire.
    EXPECT_EQ(pair.peer_drain(), "");
    // The frame writers put the two-byte header on the wire along with the payload, so the
    // expected count is wire.size() and not 5.
    EXPECT_EQ(writer->step(&did_io), static_cast<int32_t>(wire.size()));
    EXPECT_EQ(did_io, 1);
    EXPECT_EQ(writer->get_status(), STREAM_ACTIVE);
    EXPECT_EQ(pair.peer_receive(wire.size()), wire);
    EXPECT_EQ(writer->step(&did_io), 0);  // nothing held: no call
    EXPECT_EQ(did_io, 0);
}

TEST(StreamIo, WritersSendFirstOnTheSecondStepAfterOpen)
{
    {
        SCOPED_TRACE("net_stream_writer");
        check_first_send_on_second_step<net_stream_writer>(
            [](net_stream_writer &w) { return w.write("hello", 5); }, "hello");
    }
    {
        SCOPED_TRACE("net_stream_frame_writer");
        check_first_send_on_second_step<net_stream_frame_writer>(
            [](net_stream_frame_writer &w) { return w.write_frame("hello", 5); },
            frame_bytes("hello"));
    }
    {
        SCOPED_TRACE("net_stream_frame_writer_big");
        check_first_send_on_second_step<net_stream_frame_writer_big>(
            [](net_stream_frame_writer_big &w) { return w.write_frame("hello", 5); },
            frame_bytes("hello"));
    }
}

TEST(StreamIo, OpenWithNoSocketRefusedByReadersOnly)
{
    auto reader = std::make_unique<net_stream_reader>();
    auto frame_reader = std::make_unique<net_stream_frame_reader>();
    // Readers reject a negative descriptor with 0 and remain unopened.
    EXPECT_EQ(reader->open(-1, 1024), 0);
    EXPECT_EQ(frame_reader->open(-1, 0), 0);
    int32_t did_io = 7;
    for (int i = 0; i < 3; ++i) {  // still not opened: never leaves IDLE
        reader->step(&did_io);
        EXPECT_EQ(did_io, 0);
        frame_reader->step(&did_io);
        EXPECT_EQ(did_io, 0);
    }
    EXPECT_EQ(reader->get_status(), STREAM_IDLE);
    EXPECT_EQ(frame_reader->get_status(), STREAM_IDLE);

    // A writer takes -1 and fails at its first send.
    auto writer = std::make_unique<net_stream_writer>();
    ASSERT_EQ(writer->write("x", 1), 1);
    // The writer's open accepts -1, so the failure only appears at the first real send.
    activate(*writer, -1, 0);
    log_capture log;
    // The failed send returns 0 but sets the flag, and produces exactly one report for EBADF.
    EXPECT_EQ(writer->step(&did_io), 0);
    EXPECT_EQ(did_io, 1);
    expect_one_error_report(log.messages(), EBADF);
    // The error status takes effect only at this following step.
    writer->step();
    EXPECT_EQ(writer->get_status(), STREAM_ERROR);
}

TEST(StreamIo, RefusedOpenKeepsTheReaderAsItWas)
{
    stream_sockets pair;
    make_socket_pair(pair);
    auto reader = std::make_unique<net_stream_reader>();
    activate(*reader, pair.ours, 4);
    // 70000 would otherwise be clamped to 65536. The step below still returns exactly 4, which
    // shows the earlier limit of 4 survived the rejected open.
    EXPECT_EQ(reader->open(-1, 70000), 0);  // neither the limit nor the machine change
    pair.peer_send("abcdefgh");
    EXPECT_EQ(reader->step(), 4);
    EXPECT_EQ(reader->get_status(), STREAM_ACTIVE);
}

TEST(StreamIo, ReopenAfterCloseGoesBackThroughIdleAndKeepsTheBytes)
{
    stream_sockets first, second;
    make_socket_pair(first);
    make_socket_pair(second);
    auto reader = std::make_unique<net_stream_reader>();
    activate(*reader, first.ours, 0);
    first.peer_send("abc");
    first.close_theirs();
    // All three bytes arrive in one step; the peer's end has not been seen yet.
    EXPECT_EQ(reader->step(), 3);
    // This receive returns 0, meaning the peer ended; nothing is received.
    EXPECT_EQ(reader->step(), 0);
    // The close noticed at the previous step is applied here.
    reader->step();
    EXPECT_EQ(reader->get_status(), STREAM_CLOSE);
    int32_t did_io = 7;
    reader->step(&did_io);  // closed: no further calls
    EXPECT_EQ(did_io, 0);
    EXPECT_EQ(reader->get_status(), STREAM_CLOSE);

    // Opening again after STREAM_CLOSE goes through the idle step once more before receiving.
    activate(*reader, second.ours, 0);
    second.peer_send("de");
    EXPECT_EQ(reader->step(), 2);
    EXPECT_EQ(reader->get_status(), STREAM_ACTIVE);
    char out[8] = {};
    // The buffer still holds "abc" from the first socket, so a single read returns all five bytes
    // in order.
    EXPECT_EQ(reader->read(out, sizeof out), 5u);
    EXPECT_EQ(std::string(out, 5), "abcde");

    reader->reset();  // empties the buffer, leaves the machine alone
    second.peer_send("f");
    EXPECT_EQ(reader->step(), 1);
    EXPECT_EQ(reader->read(out, sizeof out), 1u);
    EXPECT_EQ(out[0], 'f');
}

// ---- raw reader ----

TEST(StreamIo, ReaderFillLimitIsClampedAndAskedForWhatIsLeft)
{
    // A limit of zero, below zero or above 65536 becomes 65536; values from 1 to 65536 are kept.
    // For example, 65537 is clamped to 65536 and 1 stays 1.
    struct {
        int limit;
        size_t first_ask;
    } cases[] = {{0, 65536}, {-5, 65536}, {70000, 65536}, {65537, 65536},
                 {65536, 65536}, {1, 1}, {1024, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        seam fake_calls;
        auto reader = std::make_unique<net_stream_reader>();
        // 3 is only a descriptor value handed to the fake calls that the seam installs.
        activate(*reader, 3, c.limit);
        reader->step();
        // One step makes exactly one receive call, sized to the room left under the limit.
        ASSERT_EQ(fake.asked.size(), 1u);
        EXPECT_EQ(fake.asked[0], c.first_ask);
    }
}

TEST(StreamIo, ReaderNeverAsksForMoreThanItsLimitLeaves)
{
    stream_sockets pair;
    make_socket_pair(pair);
    seam fake_calls;
    fake.pass_through = true;
    auto reader = std::make_unique<net_stream_reader>();
    activate(*reader, pair.ours, 1024);
    std::string sent = pattern(3000);
    pair.peer_send(sent);

    // 3000 bytes are waiting, but the first receive asks for only the 1024-byte limit.
    EXPECT_EQ(reader->step(), 1024);
    int32_t did_io = 7;
    EXPECT_EQ(reader->step(&did_io), 0);  // full at the limit: no call
    EXPECT_EQ(did_io, 0);
    std::string got(1000, '\0');
    EXPECT_EQ(reader->read(&got[0], 1000), 1000u);
    // After 1000 of the 1024 held bytes are taken, 24 remain, so the room and the request are both
    // exactly 1000.
    EXPECT_EQ(reader->step(), 1000);
    EXPECT_EQ(fake.asked, (std::vector<size_t>{1024, 1000}));

    // Taking odd amounts while stepping keeps the bytes in order.
    std::string rest(4000, '\0');
    size_t taken = 0;
    // The bound of 400 rounds keeps the loop finite if reading stalls. 37 is an uneven amount so
    // reads and receives never line up.
    for (int i = 0; i < 400 && taken < 2000; ++i) {
        taken += reader->read(&rest[taken], 37);
        reader->step();
    }
    // 1000 bytes already read plus the 2000 remaining equals all 3000 sent, in order.
    EXPECT_EQ(got + rest.substr(0, 2000), sent);
    // Even with reads in between, no request ever exceeds the 1024-byte limit.
    for (size_t ask : fake.asked) EXPECT_LE(ask, 1024u);
}

TEST(StreamIo, ReadAndReadExactWithNineBytesHeld)
{
    stream_sockets pair;
    make_socket_pair(pair);
    auto reader = std::make_unique<net_stream_reader>();
    activate(*reader, pair.ours, 0);
    EXPECT_FALSE(reader->has_data());
    pair.peer_send("123456789");
    ASSERT_EQ(reader->step(), 9);
    EXPECT_TRUE(reader->has_data());

    char out[16];
    memset(out, '#', sizeof out);
    // read_exact is all or nothing: asking for 10 while 9 are held returns 0 and leaves the output
    // untouched.
    EXPECT_EQ(reader->read_exact(out, 10), 0u);
    EXPECT_EQ(std::string(out, sizeof out), std::string(16, '#'));  // nothing written
    EXPECT_EQ(reader->read_exact(out, 4), 4u);
    EXPECT_EQ(std::string(out, 5), "1234#");
    // Plain read returns what is held, up to the size asked: 5 of the 10.
    EXPECT_EQ(reader->read(out, 10), 5u);
    EXPECT_EQ(std::string(out, 6), "56789#");
    EXPECT_FALSE(reader->has_data());
    EXPECT_EQ(reader->read(out, 10), 0u);
    EXPECT_EQ(reader->read_exact(out, 0), 0u);  // nothing held

    pair.peer_send("123456789");
    ASSERT_EQ(reader->step(), 9);
    EXPECT_EQ(reader->read(out, 10), 9u);
}

TEST(StreamIo, PeerCloseMovesTheReaderToCloseWithoutAReport)
{
    stream_sockets pair;
    // Loopback TCP is used here, and the reader is polled with step_until because the peer's close
    // may not be visible at the very next step.
    make_loopback_tcp(pair);
    auto reader = std::make_unique<net_stream_frame_reader>();
    activate(*reader, pair.ours, 0);
    pair.close_theirs();
    log_capture log;
    int32_t did_io = 7;
    ASSERT_TRUE(step_until(*reader, [&] {
        return reader->get_status() == STREAM_CLOSE || reader->get_status() == STREAM_ERROR;
    }));
    EXPECT_EQ(reader->get_status(), STREAM_CLOSE);
    reader->step(&did_io);
    EXPECT_EQ(did_io, 0);
    // A peer close is not an error, so nothing is logged.
    EXPECT_EQ(log.text(), "");
}

TEST(StreamIo, ReceiveFailuresGoToErrorWithOneReport)
{
    for (int error : {ECONNRESET, ETIMEDOUT, EBADF}) {
        SCOPED_TRACE(error);
        seam fake_calls;
        // Every call fails with this errno, since the script is left empty.
        fake.fallback = {-1, error};
        auto reader = std::make_unique<net_stream_reader>();
        // 3 is just the descriptor value the fake calls receive.
        activate(*reader, 3, 0);
        log_capture log;
        int32_t did_io = 7;
        EXPECT_EQ(reader->step(&did_io), 0);
        EXPECT_EQ(did_io, 1);
        EXPECT_EQ(reader->get_status(), STREAM_ACTIVE);  // takes effect at the next step
        expect_one_error_report(log.messages(), error);
        reader->step(&did_io);
        EXPECT_EQ(reader->get_status(), STREAM_ERROR);
        // The step that applies STREAM_ERROR makes no call, so the flag is 0.
        EXPECT_EQ(did_io, 0);
        reader->step(&did_io);
        EXPECT_EQ(fake.asked.size(), 1u);  // never retried
        expect_one_error_report(log.messages(), error);
    }
}

TEST(StreamIo, ReceiveFailureOnARealSocket)
{
    // A listening socket is not connected: recv fails with ENOTCONN.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // listen makes the socket a listener that has no connected peer, so recv on it fails.
    ASSERT_EQ(listen(listener, 1), 0);
    auto reader = std::make_unique<net_stream_frame_reader>();
    activate(*reader, listener, 0);
    log_capture log;
    // The first step reports the failure and the second applies STREAM_ERROR.
    reader->step();
    reader->step();
    close(listener);
    EXPECT_EQ(reader->get_status(), STREAM_ERROR);
    expect_one_error_report(log.messages(), ENOTCONN);
}

TEST(StreamIo, AgainAndInterruptedAreNotFailures)
{
    for (int error : {EAGAIN, EINTR}) {
        SCOPED_TRACE(error);
        seam fake_calls;
        fake.fallback = {-1, error};
        auto reader = std::make_unique<net_stream_reader>();
        auto writer = std::make_unique<net_stream_writer>();
        activate(*reader, 3, 0);
        activate(*writer, 4, 0);
        // The bytes are queued after activate, so every step in the loop attempts a send that the
        // fake refuses with the chosen errno.
        ASSERT_EQ(writer->write("abc", 3), 1);
        log_capture log;
        for (int i = 0; i < 3; ++i) {
            int32_t did_io = 7;
            // Both objects attempt a call each round, so the flag is 1, but no byte moves and
            // nothing is logged.
            EXPECT_EQ(reader->step(&did_io), 0);
            EXPECT_EQ(did_io, 1);
            EXPECT_EQ(writer->step(&did_io), 0);
            EXPECT_EQ(did_io, 1);
        }
        EXPECT_EQ(reader->get_status(), STREAM_ACTIVE);
        EXPECT_EQ(writer->get_status(), STREAM_ACTIVE);
        EXPECT_EQ(log.text(), "");
        // The fake now accepts up to 1000 bytes per call, so the next send can take all three held
        // bytes.
        fake.fallback = {1000, 0};
        EXPECT_EQ(writer->step(), 3);  // the bytes were kept
        EXPECT_EQ(fake.sent, "abc");
    }
}

// ---- raw writer ----

TEST(StreamIo, WriterRefusesWhatExceedsItsLimit)
{
    seam fake_calls;
    fake.fallback = {100000, 0};
    auto writer = std::make_unique<net_stream_writer>();
    activate(*writer, 3, 1024);
    std::string first = pattern(1000);
    ASSERT_EQ(writer->write(first.data(), 1000), 1);
    {
        log_capture log;
        // 1000 held plus 25 is 1025, over the 1024 limit, so the write is rejected whole.
        EXPECT_EQ(writer->write("0123456789012345678901234", 25), 0);
        // The log line gives the rejected size, the limit and the count already held.
        EXPECT_EQ(log.messages(), "SIZ=25, BUFSIZ=1024, READSIZE=1000\n");
    }
    {
        log_capture log;
        // 1000 + 24 = 1024 fills the buffer exactly and is accepted; an empty write is also
        // accepted.
        EXPECT_EQ(writer->write("012345678901234567890123", 24), 1);
        EXPECT_EQ(writer->write("", 0), 1);
        EXPECT_EQ(log.text(), "");
    }
    // The fallback accepts up to 100000 bytes, capped to the 1024 asked, so one step empties the
    // buffer.
    EXPECT_EQ(writer->step(), 1024);
    EXPECT_EQ(fake.sent, first + "012345678901234567890123");
}

TEST(StreamIo, WriterLimitIsClamped)
{
    struct {
        int limit;
        int refused_at;
    } cases[] = {{0, 65536}, {-5, 65536}, {70000, 65536}, {1, 1}, {256, 256}};
    std::string full = pattern(65536);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        auto writer = std::make_unique<net_stream_writer>();
        // The object is never stepped here, so no socket call is made and no seam is needed.
        ASSERT_EQ(writer->open(3, c.limit), 1);
        ASSERT_EQ(writer->write(full.data(), c.refused_at), 1);
        log_capture log;
        EXPECT_EQ(writer->write("x", 1), 0);
        // With the buffer full, the held count equals the limit.
        EXPECT_EQ(log.messages(), "SIZ=1, BUFSIZ=" + std::to_string(c.refused_at) +
                                      ", READSIZE=" + std::to_string(c.refused_at) + "\n");
    }
}

TEST(StreamIo, LoweredLimitOverHeldBytesLeavesNoRoom)
{
    // Bytes survive a re-open; a limit below them must not wrap around into a huge room.
    seam fake_calls;
    auto writer = std::make_unique<net_stream_writer>();
    ASSERT_EQ(writer->open(3, 0), 1);
    std::string bytes = pattern(2000);
    ASSERT_EQ(writer->write(bytes.data(), 2000), 1);
    // Opening again keeps the 2000 held bytes but lowers the limit to 1024.
    ASSERT_EQ(writer->open(3, 1024), 1);
    log_capture log;
    // The room is taken as none, not 1024 minus 2000 wrapped to a huge unsigned value, so even one
    // byte is rejected.
    EXPECT_EQ(writer->write("x", 1), 0);
    EXPECT_EQ(log.messages(), "SIZ=1, BUFSIZ=1024, READSIZE=2000\n");

    stream_sockets pair;
    make_socket_pair(pair);
    auto reader = std::make_unique<net_stream_reader>();
    fake.pass_through = true;
    // The seam passes recv through to the real socket while recording each request size.
    activate(*reader, pair.ours, 0);
    pair.peer_send(bytes);
    ASSERT_EQ(reader->step(), 2000);
    // With 2000 held under a new limit of 1024, the next step has no room and must not call recv.
    activate(*reader, pair.ours, 1024);
    int32_t did_io = 7;
    EXPECT_EQ(reader->step(&did_io), 0);
    EXPECT_EQ(did_io, 0);
    // The only request recorded is the first one, sized to the default 65536 limit.
    EXPECT_EQ(fake.asked, (std::vector<size_t>{65536}));
}

TEST(StreamIo, PartialSendLeavesTheRestAtTheFront)
{
    seam fake_calls;
    // The first send accepts 300 bytes; later sends accept whatever is asked.
    fake.script = {{300, 0}};
    fake.fallback = {100000, 0};
    auto writer = std::make_unique<net_stream_writer>();
    activate(*writer, 3, 0);
    std::string bytes = pattern(1000);
    ASSERT_EQ(writer->write(bytes.data(), 1000), 1);
    EXPECT_EQ(writer->step(), 300);
    ASSERT_EQ(writer->write("tail", 4), 1);
    // 700 bytes remain from the first write, plus 4 from "tail", so 704 are sent, starting with
    // the unsent part.
    EXPECT_EQ(writer->step(), 704);
    EXPECT_EQ(fake.asked, (std::vector<size_t>{1000, 704}));
    // The peer sees the original bytes and then "tail", with no gap or reordering.
    EXPECT_EQ(fake.sent, bytes + "tail");
}

// The frame writer counts the frames still queued: one that left in part counts until its last
// byte leaves, whatever pieces the socket takes; reset forgets them all.
TEST(StreamIo, FrameWriterCountsTheFramesNotYetWhollySent)
{
    seam fake_calls;
    // Frames of 12, 2, 302 and 7 bytes; the socket takes them in these pieces.
    struct piece_case {
        ssize_t taken;
        uint32_t pending_after;
    } pieces[] = {
        {1, 4},    // half of the first length field
        {11, 3},   // the rest of the first frame
        {2, 2},    // the empty frame, whole
        {150, 2},  // part of the 302-byte frame
        {153, 1},  // its rest and the first byte of the last frame
        {6, 0},    // the rest of the last frame
    };
    // Each piece becomes one scripted send result, so each step accepts exactly that many bytes.
    // The pieces add up to 323, the total of the four frames.
    for (const piece_case &p : pieces) fake.script.push_back({p.taken, 0});
    auto writer = std::make_unique<net_stream_frame_writer>();
    activate(*writer, 3, 0);
    const std::string payloads[] = {pattern(10), "", pattern(300), pattern(5)};
    for (const std::string &payload : payloads)
        ASSERT_EQ(writer->write_frame(payload.data(), static_cast<uint32_t>(payload.size())), 1);
    EXPECT_EQ(writer->pending_frames(), 4u);
    for (const piece_case &p : pieces) {
        SCOPED_TRACE(p.taken);
        EXPECT_EQ(writer->step(), p.taken);
        EXPECT_EQ(writer->pending_frames(), p.pending_after);
    }
    // pending() counts held bytes, which are all gone after the last piece.
    EXPECT_EQ(writer->pending(), 0u);

    // A frame queued behind one that left in part is counted on its own.
    fake.script = {{5, 0}};
    ASSERT_EQ(writer->write_frame(payloads[0].data(), 10), 1);
    EXPECT_EQ(writer->step(), 5);
    ASSERT_EQ(writer->write_frame(payloads[3].data(), 5), 1);
    EXPECT_EQ(writer->pending_frames(), 2u);
    // reset clears both the held bytes and the frame count.
    writer->reset();
    EXPECT_EQ(writer->pending_frames(), 0u);
    EXPECT_EQ(writer->pending(), 0u);
}

TEST(StreamIo, SmallSendBufferOverLoopbackDeliversEverythingInOrder)
{
    stream_sockets pair;
    make_loopback_tcp(pair, 4096);
    auto writer = std::make_unique<net_stream_writer>();
    activate(*writer, pair.ours, 0);
    std::string bytes = pattern(60000, 3);
    // 40000 bytes are queued at once; the first step shows the socket accepted only part of them.
    ASSERT_EQ(writer->write(bytes.data(), 40000), 1);
    int32_t first = writer->step();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 40000);  // the socket took only part of the backlog
    // The remaining 20000 bytes are added while the earlier bytes are still held, and must follow
    // them on the wire.
    ASSERT_EQ(writer->write(bytes.data() + 40000, 20000), 1);
    std::string got;
    long long deadline = now_ms() + 5000;
    // The loop alternates a writer step with draining the peer until everything has arrived or 5 s
    // have passed.
    while (got.size() < bytes.size() && now_ms() < deadline) {
        writer->step();
        got += pair.peer_drain();
    }
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(writer->get_status(), STREAM_ACTIVE);
}

TEST(StreamIo, BrokenPipeClosesTheWriterWithAReport)
{
    stream_sockets pair;
    make_socket_pair(pair);
    auto writer = std::make_unique<net_stream_frame_writer>();
    activate(*writer, pair.ours, 0);
    // The peer is closed first, so the send fails with EPIPE.
    pair.close_theirs();
    ASSERT_EQ(writer->write_frame("bye", 3), 1);
    log_capture log;
    int32_t did_io = 7;
    EXPECT_EQ(writer->step(&did_io), 0);  // no SIGPIPE either: the test would die
    EXPECT_EQ(did_io, 1);
    expect_one_error_report(log.messages(), EPIPE);
    writer->step();
    // A broken pipe is logged but ends in STREAM_CLOSE rather than STREAM_ERROR.
    EXPECT_EQ(writer->get_status(), STREAM_CLOSE);
}

TEST(StreamIo, SendFailuresPickCloseOrError)
{
    struct {
        int error;
        int status;
    } cases[] = {{EPIPE, STREAM_CLOSE}, {ECONNRESET, STREAM_ERROR}, {EBADF, STREAM_ERROR},
                 {ENOBUFS, STREAM_ERROR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        seam fake_calls;
        fake.fallback = {-1, c.error};
        auto writer = std::make_unique<net_stream_frame_writer_big>();
        activate(*writer, 3, 0);
        ASSERT_EQ(writer->write_frame("x", 1), 1);
        log_capture log;
        EXPECT_EQ(writer->step(), 0);
        EXPECT_EQ(writer->get_status(), STREAM_ACTIVE);
        expect_one_error_report(log.messages(), c.error);
        int32_t did_io = 7;
        writer->step(&did_io);
        EXPECT_EQ(writer->get_status(), c.status);
        EXPECT_EQ(did_io, 0);
        // The status change happens without a second call, so only the failing send is recorded.
        EXPECT_EQ(fake.asked.size(), 1u);
    }
}

TEST(StreamIo, SendReturningZeroKeepsEverything)
{
    seam fake_calls;
    // The first send accepts nothing; after that, everything asked is accepted.
    fake.script = {{0, 0}};
    fake.fallback = {100000, 0};
    auto writer = std::make_unique<net_stream_writer>();
    activate(*writer, 3, 0);
    ASSERT_EQ(writer->write("abc", 3), 1);
    int32_t did_io = 7;
    // A zero return counts as an attempt (the flag is 1), but it keeps all three bytes and changes
    // no status.
    EXPECT_EQ(writer->step(&did_io), 0);
    EXPECT_EQ(did_io, 1);
    EXPECT_EQ(writer->step(), 3);
    EXPECT_EQ(fake.sent, "abc");
    EXPECT_EQ(writer->get_status(), STREAM_ACTIVE);
}

// ---- frames ----

TEST(StreamIo, FrameWireFormat)
{
    std::string long_payload = pattern(300);
    seam fake_calls;
    fake.fallback = {1000000, 0};
    auto writer = std::make_unique<net_stream_frame_writer>();
    activate(*writer, 3, 0);
    ASSERT_EQ(writer->write_frame("abc", 3), 1);
    ASSERT_EQ(writer->write_frame("", 0), 1);
    ASSERT_EQ(writer->write_frame(long_payload.data(), 300), 1);
    // Header plus payload for each frame: 2 + 3, then 2 + 0, then 2 + 300, for 309 bytes in total.
    EXPECT_EQ(writer->step(), 3 + 2 + 2 + 2 + 300);
    // The expected bytes are the length 3 then "abc", the empty frame's two zero bytes, then 1 and
    // 0x2c for 300.
    EXPECT_EQ(fake.sent, std::string("\0\3abc\0\0\1\x2c", 9) + long_payload);

    // Scrambled: the same header, the payload through the scrambler with its length.
    auto scrambling = std::make_unique<net_stream_frame_writer>();
    // Argument 1 turns on scrambling. The header stays plain, and only the payload is passed
    // through scramble_payload.
    activate(*scrambling, 3, 1);
    ASSERT_EQ(scrambling->write_frame(long_payload.data(), 300), 1);
    fake.sent.clear();
    EXPECT_EQ(scrambling->step(), 302);
    std::string scrambled(300, '\0');
    scramble_payload(reinterpret_cast<uint8_t *>(&scrambled[0]),
                     reinterpret_cast<const uint8_t *>(long_payload.data()), 300);
    // The test first confirms that scrambling changes the bytes, so the check below it cannot pass
    // on plain data.
    EXPECT_NE(scrambled, long_payload);
    EXPECT_EQ(fake.sent, std::string("\1\x2c", 2) + scrambled);
}

TEST(StreamIo, FrameArrivingInPiecesAtEverySplit)
{
    std::vector<std::string> payloads = {pattern(10), "", pattern(1), pattern(300, 2)};
    std::string wire;
    for (const auto &p : payloads) wire += frame_bytes(p);
    // Every split point is tried across the first 20 bytes, then every 37th, so splits inside
    // headers and inside payloads are both covered.
    for (size_t split = 0; split <= wire.size(); split += (split < 20 ? 1 : 37)) {
        SCOPED_TRACE(split);
        stream_sockets pair;
        make_socket_pair(pair);
        auto reader = std::make_unique<net_stream_frame_reader>();
        activate(*reader, pair.ours, 0);
        pair.peer_send(wire.substr(0, split));
        reader->step();
        std::vector<std::string> got = drain_frames(*reader);
        // Only frames whole in the first piece come out; the partial one is not ready.
        size_t whole = 0, end = 0;
        // The count is the number of frames that end within the first piece. An empty frame whose
        // header ends exactly at the split is excluded, because it becomes ready only after
        // another byte follows. For example, at split 14 the 12-byte first frame counts but the
        // empty frame ending at 14 does not, giving 1.
        while (whole < payloads.size() && end + 2 + payloads[whole].size() <= split &&
               !(payloads[whole].empty() && end + 2 == split)) {
            end += 2 + payloads[whole].size();
            ++whole;
        }
        EXPECT_EQ(got.size(), whole);
        // After draining, whatever is left is a partial frame or an empty frame waiting for the
        // next byte.
        EXPECT_FALSE(reader->frame_ready());
        pair.peer_send(wire.substr(split));
        reader->step();
        for (const auto &f : drain_frames(*reader)) got.push_back(f);
        // After the rest arrives, the combined output matches every payload in order, including
        // the empty one.
        EXPECT_EQ(got, payloads);
        EXPECT_FALSE(reader->frame_ready());
    }
}

TEST(StreamIo, ReadyLengthAndSkipFrameTouchOnlyTheCompleteFrontFrame)
{
    stream_sockets pair;
    make_socket_pair(pair);
    auto reader = std::make_unique<net_stream_frame_reader>();
    activate(*reader, pair.ours, 0);
    std::string wire = frame_bytes(pattern(40)) + frame_bytes("next");
    pair.peer_send(wire.substr(0, 30));  // the first frame only in part
    reader->step();
    // -1 means no complete frame is at the front.
    EXPECT_EQ(reader->ready_length(), -1);
    reader->skip_frame();  // nothing complete: nothing taken
    pair.peer_send(wire.substr(30));
    reader->step();
    EXPECT_EQ(reader->ready_length(), 40);
    // Skipping drops the whole 40-byte frame, leaving "next" at the front.
    reader->skip_frame();
    EXPECT_EQ(reader->ready_length(), 4);
    EXPECT_EQ(drain_frames(*reader), std::vector<std::string>{"next"});
    EXPECT_EQ(reader->ready_length(), -1);
}

TEST(StreamIo, EmptyFrameAloneIsNotReady)
{
    stream_sockets pair;
    make_socket_pair(pair);
    auto reader = std::make_unique<net_stream_frame_reader>();
    activate(*reader, pair.ours, 0);
    pair.peer_send(std::string("\0\0", 2));
    ASSERT_EQ(reader->step(), 2);
    EXPECT_FALSE(reader->frame_ready());
    char out[4] = {'#', '#', '#', '#'};
    int length = -1;
    // With only the empty frame's header held, no frame is delivered and the length is left as it
    // was.
    EXPECT_EQ(reader->read_frame(out, &length), 0);
    EXPECT_EQ(length, -1);
    pair.peer_send(std::string("\0", 1));
    ASSERT_EQ(reader->step(), 1);
    EXPECT_TRUE(reader->frame_ready());
    // One more byte makes the empty frame ready. It is delivered with length 0, and the output
    // buffer is not written.
    EXPECT_EQ(reader->read_frame(out, &length), 1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(out[0], '#');
    EXPECT_FALSE(reader->frame_ready());  // one byte of the next header
    pair.peer_send(std::string("\1z", 2));
    ASSERT_EQ(reader->step(), 2);
    EXPECT_EQ(reader->read_frame(out, &length), 1);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(out[0], 'z');
}

template <typename Writer, typename Reader>
void check_scramble_round_trip(int scramble)
{
    stream_sockets pair;
    make_loopback_tcp(pair);
    auto writer = std::make_unique<Writer>();
    auto reader = std::make_unique<Reader>();
    // The writer uses the other end of the same connection, and both sides use the same scramble
    // setting.
    activate(*writer, pair.theirs, scramble);
    activate(*reader, pair.ours, scramble);
    std::vector<std::string> payloads;
    // The sizes cluster around 1024 and go up to 20000; each payload is seeded by its own size, so
    // all of them differ.
    for (size_t n : {0, 1, 7, 1023, 1024, 1025, 3000, 20000}) payloads.push_back(pattern(n, n));
    for (const auto &p : payloads) ASSERT_EQ(writer->write_frame(p.data(), p.size()), 1);
    std::vector<std::string> got;
    // step_until steps the reader, and the condition also steps the writer and collects the
    // finished frames.
    ASSERT_TRUE(step_until(*reader, [&] {
        writer->step();
        for (const auto &f : drain_frames(*reader)) got.push_back(f);
        return got.size() >= payloads.size();
    }));
    EXPECT_EQ(got, payloads);
}

TEST(StreamIo, FrameRoundTripThroughWriterAndReader)
{
    for (int scramble : {0, 1}) {
        SCOPED_TRACE(scramble);
        check_scramble_round_trip<net_stream_frame_writer, net_stream_frame_reader>(scramble);
        check_scramble_round_trip<net_stream_frame_writer_big, net_stream_frame_reader_big>(scramble);
    }
}

TEST(StreamIo, FrameTooLongForTheCallerIsSkippedWhole)
{
    stream_sockets pair;
    make_socket_pair(pair);
    auto reader = std::make_unique<net_stream_frame_reader>();
    activate(*reader, pair.ours, 0);
    std::string too_long = pattern(51), exact = pattern(50, 9);
    // The long frame's end is still missing: nothing is taken or skipped yet.
    std::string wire = frame_bytes(too_long) + frame_bytes(exact) + frame_bytes("ok");
    // The first 40 bytes cover only part of the 53-byte oversized frame.
    pair.peer_send(wire.substr(0, 40));
    reader->step();
    char out[60];
    memset(out, '#', sizeof out);
    int length = -1;
    // With 50 as the caller's limit, the incomplete oversized frame is neither delivered nor
    // dropped yet.
    EXPECT_EQ(reader->read_frame(out, &length, 50), 0);
    pair.peer_send(wire.substr(40));
    reader->step();
    // Once the oversized frame is complete, it is skipped, and the 50-byte frame behind it is
    // delivered in the same call.
    EXPECT_EQ(reader->read_frame(out, &length, 50), 1);
    EXPECT_EQ(length, 50);
    EXPECT_EQ(std::string(out, 50), exact);
    EXPECT_EQ(std::string(out + 50, 10), std::string(10, '#'));  // nothing past the caller's size
    EXPECT_EQ(reader->read_frame(out, &length, 50), 1);
    EXPECT_EQ(std::string(out, length), "ok");
    EXPECT_EQ(reader->read_frame(out, &length, 50), 0);

    // Only long frames held: all skipped, nothing delivered.
    pair.peer_send(frame_bytes(too_long) + frame_bytes(too_long));
    reader->step();
    // Both oversized frames are skipped and nothing is delivered; the buffer is left with no ready
    // frame.
    EXPECT_EQ(reader->read_frame(out, &length, 50), 0);
    EXPECT_FALSE(reader->frame_ready());
    pair.peer_send(frame_bytes("next"));
    reader->step();
    EXPECT_EQ(reader->read_frame(out, &length, 50), 1);
    EXPECT_EQ(std::string(out, length), "next");
}

// Sends a frame of `payload_size` bytes in two pieces and reports what the reader made of it.
template <typename Reader>
void check_largest_frame(uint32_t payload_size, bool delivered)
{
    stream_sockets pair;
    make_socket_pair(pair);
    auto reader = std::make_unique<Reader>();
    activate(*reader, pair.ours, 0);
    std::string wire = frame_bytes(pattern(payload_size, 5));
    // The first 40000 bytes leave the frame incomplete, so the reader must decide from the header
    // alone whether it can ever fit.
    pair.peer_send(wire.substr(0, 40000));
    std::vector<char> out(65535);
    int length = -1;
    for (int i = 0; i < 5; ++i) {  // enough steps to take the piece and judge the header
        reader->step();
        EXPECT_EQ(reader->read_frame(out.data(), &length), 0);
    }
    if (!delivered) {
        EXPECT_EQ(reader->get_status(), STREAM_ERROR);
        return;
    }
    EXPECT_EQ(reader->get_status(), STREAM_ACTIVE);
    pair.peer_send(wire.substr(40000));
    ASSERT_TRUE(step_until(*reader, [&] { return reader->read_frame(out.data(), &length) == 1; }));
    // The payload is the frame minus its two header bytes.
    EXPECT_EQ(std::string(out.data(), length), wire.substr(2));
    EXPECT_EQ(reader->get_status(), STREAM_ACTIVE);
}

TEST(StreamIo, LargestFramesAtTheCapacityBoundary)
{
    // 64 KiB reader: a 65534-byte payload fills the buffer exactly and completes; a 65535-byte
    // one never can, so the reader gives up with STREAM_ERROR. The big reader takes both.
    {
        SCOPED_TRACE("65534");
        check_largest_frame<net_stream_frame_reader>(65534, true);
    }
    {
        SCOPED_TRACE("65535");
        check_largest_frame<net_stream_frame_reader>(65535, false);
    }
    {
        SCOPED_TRACE("65535 big");
        check_largest_frame<net_stream_frame_reader_big>(65535, true);
    }
}

TEST(StreamIo, FrameWriterRoomAndLengthLimits)
{
    // 64 KiB writer: exact fit, then one frame too many. Big writer: 65535 is the largest
    // payload; room is checked against 131072.
    seam fake_calls;
    fake.fallback = {1000000, 0};
    std::string big = pattern(65535);
    {
        auto writer = std::make_unique<net_stream_frame_writer>();
        activate(*writer, 3, 0);
        // 65535 + 2 header bytes = 65537, one more than the 65536-byte buffer, so the frame is
        // rejected.
        EXPECT_EQ(writer->write_frame(big.data(), 65535), 0);
        // 65534 + 2 fills the buffer exactly.
        EXPECT_EQ(writer->write_frame(big.data(), 65534), 1);
        // Even an empty frame needs 2 bytes, and none are left.
        EXPECT_EQ(writer->write_frame("", 0), 0);
        EXPECT_EQ(writer->step(), 65536);
        EXPECT_EQ(fake.sent, frame_bytes(big.substr(0, 65534)));
    }
    fake.sent.clear();
    {
        auto writer = std::make_unique<net_stream_frame_writer_big>();
        activate(*writer, 3, 0);
        std::string too_long = pattern(65536);
        // 65536 cannot be written in a two-byte length, so the big writer rejects it although the
        // buffer has room.
        EXPECT_EQ(writer->write_frame(too_long.data(), 65536), 0);
        EXPECT_EQ(writer->write_frame(big.data(), 65535), 1);
        // 65537 + 65535 = 131072, so the buffer is exactly full.
        EXPECT_EQ(writer->write_frame(big.data(), 65533), 1);  // 131072 held: full
        EXPECT_EQ(writer->write_frame("", 0), 0);
        EXPECT_EQ(writer->step(), 131072);
        EXPECT_EQ(fake.sent, frame_bytes(big) + frame_bytes(big.substr(0, 65533)));
    }
}

}  // namespace

namespace {

// Stands between a stream object and its socket: hands out scripted results and records what
// was asked of it.
struct scripted_transport : net_stream_transport {
    std::vector<ssize_t> results;  // taken from the front; -1: EAGAIN, the last one `failure`
    int failure = EAGAIN;
    std::string received_by_peer;
    std::vector<short> declared;

    ssize_t next(size_t length)
    {
        // When the list is empty, every call returns -1.
        ssize_t result = results.empty() ? -1 : results.front();
        if (!results.empty()) results.erase(results.begin());
        // A -1 taken from the list gives EAGAIN unless it was the last entry. The last -1, or any
        // call on an empty list, sets `failure`.
        if (result == -1) errno = results.empty() ? failure : EAGAIN;
        // A 0 result passes through unchanged, which stream objects treat as the peer's end.
        return result > static_cast<ssize_t>(length) ? static_cast<ssize_t>(length) : result;
    }
    ssize_t receive(void *buffer, size_t length) override
    {
        ssize_t n = next(length);
        if (n > 0) memset(buffer, 'T', static_cast<size_t>(n));
        return n;
    }
    ssize_t send(const void *buffer, size_t length) override
    {
        ssize_t n = next(length);
        if (n > 0) received_by_peer.append(static_cast<const char *>(buffer), static_cast<size_t>(n));
        return n;
    }
    void declare_wait(net_waiter &, int, short events) const override
    {
        // declare_wait is const in the interface, so recording the requested events needs the
        // const_cast.
        const_cast<scripted_transport *>(this)->declared.push_back(events);
    }
};

}  // namespace

TEST(StreamIo, ATransportCarriesTheBytesInsteadOfTheSocket)
{
    stream_sockets pair;
    make_socket_pair(pair);
    pair.peer_send("from the socket");  // must stay unread while the transport carries
    net_waiter waiter;
    struct ending_case {
        const char *name;
        std::vector<ssize_t> results;
        int failure;
        int reader_status;
        int writer_status;
        bool reported;
    } cases[] = {
        {"bytes, a wait, then the peer's end", {4, -1, 0}, EAGAIN, STREAM_CLOSE, STREAM_ACTIVE, false},
        {"bytes, then a failure", {4, -1}, EPROTO, STREAM_ERROR, STREAM_ERROR, true},
        {"bytes, then the peer gone", {4, -1}, EPIPE, STREAM_ERROR, STREAM_CLOSE, true},
    };
    for (const ending_case &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_transport transport;
        auto reader = std::make_unique<net_stream_reader>();
        reader->set_transport(&transport);
        // The socket is still passed to open, but with a transport set its bytes are not read.
        activate(*reader, pair.ours, 64);
        transport.results = c.results;
        transport.failure = c.failure;
        log_capture log;
        // The idle step was used up by activate, so these four steps consume the script in order
        // and then apply any status change.
        for (int i = 0; i < 4; ++i) reader->step();
        EXPECT_EQ(reader->get_status(), c.reader_status);
        char held[16] = {};
        EXPECT_EQ(reader->read(held, sizeof held), 4u);
        EXPECT_EQ(std::string(held, 4), "TTTT");

        auto writer = std::make_unique<net_stream_writer>();
        writer->set_transport(&transport);
        activate(*writer, pair.ours, 64);
        transport.results = c.results;
        transport.failure = c.failure;
        ASSERT_EQ(writer->write("abcdefgh", 8), 1);
        for (int i = 0; i < 4; ++i) writer->step();
        EXPECT_EQ(writer->get_status(), c.writer_status);
        // Only the first result moves data, so the peer receives the first 4 of the 8 bytes.
        EXPECT_EQ(transport.received_by_peer, "abcd");
        // The other 4 stay held, even after a close or an error.
        EXPECT_EQ(writer->pending(), 4u);
        EXPECT_EQ(log.messages().find("Error: network/system/net_stream_io(") != std::string::npos,
                  c.reported)
            << log.messages();

        // What the steps wait for is asked of the transport, in the object's direction.
        if (c.writer_status == STREAM_ACTIVE) {
            writer->declare_wait(waiter);
            ASSERT_FALSE(transport.declared.empty());
            EXPECT_EQ(transport.declared.back(), POLLOUT);
        }
    }
    auto reader = std::make_unique<net_stream_reader>();
    scripted_transport transport;
    reader->set_transport(&transport);
    activate(*reader, pair.ours, 64);
    // With an empty list this receive fails with the default EAGAIN, so the reader stays active
    // and can declare a wait.
    reader->step();
    reader->declare_wait(waiter);
    // Only one declaration is recorded, and it asks to wait for input.
    ASSERT_EQ(transport.declared.size(), 1u);
    EXPECT_EQ(transport.declared[0], POLLIN);
    // Without the transport the socket's own bytes come in.
    reader->set_transport(nullptr);
    // The bytes sent on the socket at the start were never consumed by the transport cases, so
    // they arrive now.
    EXPECT_TRUE(step_until(*reader, [&] { return reader->has_data(); }));
    char held[32] = {};
    EXPECT_EQ(std::string(held, reader->read(held, sizeof held)), "from the socket");
}
