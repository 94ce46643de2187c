/*
 * Exercises the datagram readers and writers of net_dgram_io: the raw pair, which moves bytes
 * without keeping datagram boundaries, and the frame pair, which sends frames with a 6-byte
 * big-endian header (CRC, length, serial) batched into datagrams of at most 1406 bytes and
 * delivers them one by one after checks. Tests run either over real loopback UDP sockets or with
 * the net_socket_calls table pointed at the scripted recv, recvmmsg and sendto below, and
 * seam_guard puts the table back. Every object must be opened and stepped into ACTIVE before a
 * step moves data, and a socket failure shows as DGRAM_ERROR only at the step after it.
 */
#include "network/system/net_dgram_io.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <ostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "network/system/net_crc.h"
#include "network/system/net_message.h"
#include "network/system/net_socket_calls.h"
#include "support/log_capture.h"
#include "support/report_frames.h"
#include "support/udp_table.h"

namespace {


// ---- wire helpers ---------------------------------------------------------------------------

uint16_t get_be16(const bytes &b, size_t at) { return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1)); }

// Writes the low 16 bits of `value` big-endian; higher bits are dropped.
void set_be16(bytes &b, size_t at, uint32_t value)
{
    b.at(at) = static_cast<uint8_t>(value >> 8);
    b.at(at + 1) = static_cast<uint8_t>(value);
}

// Bytes rise by 13 per index from the seed, wrapping modulo 256, so pattern(3, 0) is {0, 13, 26}
// and different seeds give different payloads.
bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// One checked frame as a correct writer builds it, payload not scrambled.
bytes frame(uint16_t serial, const bytes &payload)
{
    // Header: CRC-16 of the payload at offset 0, payload length at 2, serial at 4, then the
    // payload, so a 10-byte payload makes a 16-byte frame.
    bytes f(6);
    set_be16(f, 0, crc16(payload.data(), static_cast<uint32_t>(payload.size())));
    set_be16(f, 2, static_cast<uint32_t>(payload.size()));
    set_be16(f, 4, serial);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Concatenates frames or stray bytes into one datagram, as a writer batches several frames into
// one send.
bytes joined(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// ---- loopback sockets -----------------------------------------------------------------------

struct udp_socket {
    int fd;
    struct sockaddr_in address {};

    udp_socket()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_NE(fd, -1);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = inet_addr("127.0.0.1");
        address.sin_port = 0;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    }
    ~udp_socket() { close(fd); }
    udp_socket(const udp_socket &) = delete;
    udp_socket &operator=(const udp_socket &) = delete;

    void send_to(const udp_socket &peer, const bytes &datagram) const
    {
        // ASSERT_EQ in this void helper returns only from the helper, not from the calling test.
        ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr *>(&peer.address), sizeof peer.address),
                  static_cast<ssize_t>(datagram.size()));
    }

    // Waits up to two seconds for a datagram to be queued on this socket.
    bool readable() const
    {
        struct pollfd p = {fd, POLLIN, 0};
        // poll returns 1 when the single descriptor has data, and 0 when the 2000 ms timeout
        // passes.
        return poll(&p, 1, 2000) == 1;
    }

    // The next datagram (empty after two seconds without one).
    bytes receive() const
    {
        if (!readable()) return {};
        // 70000 bytes is more than any UDP payload, so recv never cuts a datagram short here.
        bytes b(70000);
        ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
        // A failed recv returns -1, which becomes an empty result rather than a negative size.
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

// ---- socket-call seam -----------------------------------------------------------------------

// Puts the system's calls back at the end of a test, whatever happened.
struct seam_guard {
    // Runs even when an ASSERT returns early from the test, so a scripted call never leaks into
    // the next test.
    ~seam_guard() { net_socket_calls_reset(); }
};

// Scripted recv: hands out queued datagrams (with MSG_TRUNC's true length), then fails with
// `recv_errno`.
std::deque<bytes> recv_script;
int recv_errno = EAGAIN;

ssize_t scripted_recv(int, void *buffer, size_t length, int)
{
    if (recv_script.empty()) {
        errno = recv_errno;
        return -1;
    }
    bytes d = recv_script.front();
    recv_script.pop_front();
    // Copies no more than the destination holds, while the return below still reports the whole
    // datagram length.
    memcpy(buffer, d.data(), std::min(length, d.size()));
    return static_cast<ssize_t>(d.size());
}

// Scripted recvmmsg: hands out up to `count` queued datagrams (as recvmsg would: cut to the
// slot, MSG_TRUNC flagged), then fails with `recv_errno` when none is left.
unsigned int last_batch_asked = 0;

int scripted_recvmmsg(int, struct mmsghdr *messages, unsigned int count, int, struct timespec *)
{
    // Recorded so tests can check how many slots a batch asked for, which the reader derives from
    // its free space.
    last_batch_asked = count;
    // Fails only when nothing is queued; otherwise returns what is there, even fewer than asked,
    // as a nonblocking recvmmsg does.
    if (recv_script.empty()) {
        errno = recv_errno;
        return -1;
    }
    unsigned int n = 0;
    for (; n < count && !recv_script.empty(); ++n) {
        bytes d = recv_script.front();
        recv_script.pop_front();
        struct iovec *slot = messages[n].msg_hdr.msg_iov;
        size_t copied = std::min(slot->iov_len, d.size());
        memcpy(slot->iov_base, d.data(), copied);
        messages[n].msg_len = static_cast<unsigned int>(copied);
        messages[n].msg_hdr.msg_flags = d.size() > copied ? MSG_TRUNC : 0;
        messages[n].msg_hdr.msg_controllen = 0;  // as the kernel leaves it without control data
    }
    return static_cast<int>(n);
}

// Recording sendto: keeps every datagram, or fails with `sendto_errno` when it is set.
std::vector<bytes> sent_datagrams;
int sendto_errno = 0;

ssize_t recording_sendto(int, const void *buffer, size_t length, int, const sockaddr *, socklen_t)
{
    // A nonzero sendto_errno fails every send and records nothing, so a frame whose send failed
    // must go out in a later send.
    if (sendto_errno) {
        errno = sendto_errno;
        return -1;
    }
    const uint8_t *b = static_cast<const uint8_t *>(buffer);
    sent_datagrams.emplace_back(b, b + length);
    return static_cast<ssize_t>(length);
}

// Installs scripted_recv with these datagrams; once they run out each call fails with then_errno,
// and EAGAIN means nothing is waiting.
void script_recv(std::deque<bytes> datagrams, int then_errno = EAGAIN)
{
    recv_script = std::move(datagrams);
    recv_errno = then_errno;
    net_socket_calls.recv = scripted_recv;
}

// Serves the same kind of script through recvmmsg only; the single recv entry is left as it was.
void script_recvmmsg(std::deque<bytes> datagrams, int then_errno = EAGAIN)
{
    recv_script = std::move(datagrams);
    recv_errno = then_errno;
    net_socket_calls.recvmmsg = scripted_recvmmsg;
}

void record_sendto(int fail_errno = 0)
{
    // Clears earlier recordings so that indexes into sent_datagrams count from this call.
    sent_datagrams.clear();
    sendto_errno = fail_errno;
    net_socket_calls.sendto = recording_sendto;
}

// ---- object helpers -------------------------------------------------------------------------

// Two steps after open: IDLE, then ACTIVE (whose first transfer already runs).
template <typename Object>
int32_t step_twice(Object &object)
{
    object.step();
    // Returns the second step's result, the bytes moved by that first transfer.
    return object.step();
}

struct delivered {
    // read_frame's result, 1 for a delivered frame and 0 for none.
    int result;
    bytes payload;
};

// One read_frame into a 1400-byte destination.
delivered take_frame(net_dgram_frame_receiver &reader)
{
    bytes out(1400, 0xEE);
    int length = -1;
    int result = reader.read_frame(out.data(), &length);
    // length is used only when read_frame returned 1; otherwise the payload is emptied.
    out.resize(result ? static_cast<size_t>(length) : 0);
    return {result, out};
}

// A frame reader opened on a loopback socket and already active, fed by a second socket.
struct loopback_frame_reader {
    udp_socket rx, tx;
    std::unique_ptr<net_dgram_frame_reader> reader = std::make_unique<net_dgram_frame_reader>();

    explicit loopback_frame_reader(int scramble = 0, int check_serial = 0)
    {
        // Two steps follow: the first leaves the reader IDLE, and the second makes it ACTIVE and
        // polls the still empty socket, so the reader starts holding nothing.
        EXPECT_EQ(reader->open(rx.fd, scramble, check_serial), 1);
        step_twice(*reader);
        EXPECT_EQ(reader->get_status(), DGRAM_ACTIVE);
    }

    // Sends one datagram and lets one step receive it; returns that step's result.
    int32_t feed(const bytes &datagram)
    {
        tx.send_to(rx, datagram);
        // Waits for loopback delivery before stepping; a step on an empty socket would return 0
        // and leave the datagram for a later step.
        EXPECT_TRUE(rx.readable());
        return reader->step();
    }

    // Re-opens with other flags (the buffer and last serial stay) and makes it active again.
    void reopen(int scramble, int check_serial)
    {
        // open on an active reader puts it back to IDLE, and one step leaves it IDLE, so callers
        // step once more before feeding.
        EXPECT_EQ(reader->open(rx.fd, scramble, check_serial), 1);
        reader->step();
        EXPECT_EQ(reader->get_status(), DGRAM_IDLE);
    }
};

// A frame writer opened towards a loopback socket.
struct loopback_frame_writer {
    udp_socket tx, rx;
    std::unique_ptr<net_dgram_frame_writer> writer = std::make_unique<net_dgram_frame_writer>();

    explicit loopback_frame_writer(int scramble = 0)
    {
        EXPECT_EQ(writer->open(tx.fd, scramble, &rx.address), 1);
        // This step leaves the writer IDLE; the test's first step then makes it ACTIVE and sends
        // in the same call.
        writer->step();
    }
};

// Matches one report line from net_dgram_io with any line number and captures the errno text after
// it.
const std::regex error_report(R"(Error: network/system/net_dgram_io\(\d+\): ([^\n]*)\n)");

// The errno text of the one error report that `log` holds; "" for an empty log.
std::string single_report(const std::string &log)
{
    if (log.empty()) return "";
    std::smatch m;
    // regex_match must cover the whole log, so a second report or any other text fails the
    // comparison and shows the full log.
    return std::regex_match(log, m, error_report) ? m[1].str() : "unexpected log: " + log;
}

// ---- status machine -------------------------------------------------------------------------

// Each class: construct, queue something (or have a datagram waiting), open, then step.
template <typename Object, typename Open, typename Queue>
void check_first_transfer_on_second_step(Open open, Queue queue, int32_t expected)
{
    // The object opens on socket a, and writers send to b.
    udp_socket a, b;
    auto object = std::make_unique<Object>();
    queue(*object, a, b);
    int32_t did_io = -1;
    for (int i = 0; i < 3; ++i) {  // never opened: no transfer, ever
        EXPECT_EQ(object->step(&did_io), 0);
        EXPECT_EQ(did_io, 0);
        EXPECT_EQ(object->get_status(), DGRAM_IDLE);
    }
    // Open returns 1, but the step right after it moves nothing; only the second step after open
    // activates the object and transfers `expected` bytes.
    EXPECT_EQ(open(*object, a, b), 1);
    EXPECT_EQ(object->step(&did_io), 0);
    EXPECT_EQ(did_io, 0);
    EXPECT_EQ(object->get_status(), DGRAM_IDLE);
    EXPECT_EQ(object->step(&did_io), expected);
    EXPECT_EQ(did_io, 1);
    EXPECT_EQ(object->get_status(), DGRAM_ACTIVE);
    EXPECT_EQ(object->step(&did_io), 0);  // nothing more to move, but still a call for readers
}

TEST(DgramStatus, FirstTransferHappensOnTheSecondStepAfterOpen)
{
    const bytes data = pattern(10, 1);
    // The 10-byte payload arrives on a as one 16-byte frame before the reader opens; readers
    // report the 16 datagram bytes they received.
    auto send_waiting = [&](auto &, udp_socket &a, udp_socket &b) {
        b.send_to(a, frame(1, data));
        EXPECT_TRUE(a.readable());
    };
    auto queue_raw = [&](net_dgram_writer &w, udp_socket &, udp_socket &) { EXPECT_EQ(w.write(data.data(), 10), 1); };
    auto queue_frame = [&](auto &w, udp_socket &, udp_socket &) { EXPECT_EQ(w.write_frame(data.data(), 10), 1); };
    auto open_raw_reader = [](net_dgram_reader &r, udp_socket &a, udp_socket &) { return r.open(a.fd); };
    auto open_frame_reader = [](auto &r, udp_socket &a, udp_socket &) { return r.open(a.fd, 0, 0); };
    auto open_raw_writer = [](net_dgram_writer &w, udp_socket &a, udp_socket &b) { return w.open(a.fd, &b.address); };
    auto open_frame_writer = [](auto &w, udp_socket &a, udp_socket &b) { return w.open(a.fd, 0, &b.address); };
    {
        SCOPED_TRACE("net_dgram_reader");
        check_first_transfer_on_second_step<net_dgram_reader>(open_raw_reader, send_waiting, 16);
    }
    {
        SCOPED_TRACE("net_dgram_frame_reader");
        check_first_transfer_on_second_step<net_dgram_frame_reader>(open_frame_reader, send_waiting, 16);
    }
    {
        SCOPED_TRACE("net_dgram_frame_reader_big");
        check_first_transfer_on_second_step<net_dgram_frame_reader_big>(open_frame_reader, send_waiting, 16);
    }
    {
        SCOPED_TRACE("net_dgram_writer");
        // The raw writer sends the 10 bytes as they are, while the frame writers add the 6-byte
        // header and send 16.
        check_first_transfer_on_second_step<net_dgram_writer>(open_raw_writer, queue_raw, 10);
    }
    {
        SCOPED_TRACE("net_dgram_frame_writer");
        check_first_transfer_on_second_step<net_dgram_frame_writer>(open_frame_writer, queue_frame, 16);
    }
    {
        SCOPED_TRACE("net_dgram_frame_writer_big");
        check_first_transfer_on_second_step<net_dgram_frame_writer_big>(open_frame_writer, queue_frame, 16);
    }
}

TEST(DgramStatus, ReaderOpenWithMinusOneChangesNothing)
{
    loopback_frame_reader plain;  // active, scramble off, serial check off
    EXPECT_EQ(plain.reader->open(-1, 1, 1), 0);
    // Still active on its socket, flags unchanged: a repeated serial arrives plainly.
    const bytes payload = pattern(20, 3);
    // Two frames with serial 9 make a 2 × (6 + 20) = 52-byte datagram, and with the serial check
    // still off both are delivered.
    EXPECT_EQ(plain.feed(joined({frame(9, payload), frame(9, payload)})), 52);
    EXPECT_EQ(plain.reader->get_status(), DGRAM_ACTIVE);
    for (int i = 0; i < 2; ++i) {
        delivered d = take_frame(*plain.reader);
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.payload, payload);
    }

    // A reader never opened stays unopened: no step ever calls recv.
    auto fresh = std::make_unique<net_dgram_reader>();
    EXPECT_EQ(fresh->open(-1), 0);
    int32_t did_io = -1;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fresh->step(&did_io), 0);
        EXPECT_EQ(did_io, 0);
        EXPECT_EQ(fresh->get_status(), DGRAM_IDLE);
    }
}

TEST(DgramStatus, WriterOpenWithMinusOneIsAcceptedAndFailsAtTheSend)
{
    udp_socket rx;
    auto writer = std::make_unique<net_dgram_frame_writer>();
    EXPECT_EQ(writer->open(-1, 0, &rx.address), 1);
    ASSERT_EQ(writer->write_frame("abc", 3), 1);
    log_capture log;
    int32_t did_io = 0;
    // The first step only activates the writer; the second tries the send, which counts as I/O,
    // moves 0 bytes and logs one report.
    writer->step(&did_io);
    EXPECT_EQ(writer->step(&did_io), 0);
    EXPECT_EQ(did_io, 1);
    EXPECT_EQ(single_report(log.messages()), "Bad file descriptor");
    // The error state shows at this third step.
    EXPECT_EQ(writer->step(&did_io), 0);
    EXPECT_EQ(writer->get_status(), DGRAM_ERROR);
}

TEST(DgramStatus, SocketFailuresOtherThanAgainAndInterruptEndInError)
{
    seam_guard guard;
    struct {
        int error;
        const char *report;  // "" = no report, stays active
    } cases[] = {{EAGAIN, ""}, {EINTR, ""}, {EIO, "Input/output error"}, {ECONNREFUSED, "Connection refused"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        // A nonempty report text marks an errno that must end in DGRAM_ERROR; EAGAIN and EINTR are
        // treated as try-again.
        const bool fails = c.report[0] != '\0';
        {
            SCOPED_TRACE("reader");
            loopback_frame_reader r;
            // Nothing is scripted, so the reader's next recv fails at once with c.error.
            script_recv({}, c.error);
            log_capture log;
            int32_t did_io = 0;
            EXPECT_EQ(r.reader->step(&did_io), 0);
            EXPECT_EQ(did_io, 1);
            EXPECT_EQ(r.reader->get_status(), DGRAM_ACTIVE);  // the change shows at the next step
            EXPECT_EQ(single_report(log.messages()), c.report);
            EXPECT_EQ(r.reader->step(&did_io), 0);
            // While active, the reader calls recv at every step even with nothing waiting, so
            // did_io stays 1; after an error it drops to 0.
            EXPECT_EQ(did_io, fails ? 0 : 1);
            EXPECT_EQ(r.reader->get_status(), fails ? DGRAM_ERROR : DGRAM_ACTIVE);
            EXPECT_EQ(r.reader->step(&did_io), 0);  // an error is final: no more calls or reports
            EXPECT_EQ(did_io, fails ? 0 : 1);
            EXPECT_EQ(single_report(log.messages()), c.report);
            // Restored before the next case, because that case's reader steps through recv on its
            // real socket while it is built.
            net_socket_calls_reset();
        }
        {
            SCOPED_TRACE("writer");
            loopback_frame_writer w;
            // Every sendto now fails with c.error, so the frame stays queued.
            record_sendto(c.error);
            ASSERT_EQ(w.writer->write_frame("xyz", 3), 1);
            log_capture log;
            int32_t did_io = 0;
            EXPECT_EQ(w.writer->step(&did_io), 0);
            EXPECT_EQ(did_io, 1);
            EXPECT_EQ(single_report(log.messages()), c.report);
            // One more step lets a failing errno show as DGRAM_ERROR; for EAGAIN and EINTR it
            // retries, fails again quietly and stays ACTIVE.
            w.writer->step(&did_io);
            EXPECT_EQ(w.writer->get_status(), fails ? DGRAM_ERROR : DGRAM_ACTIVE);
            // The frame was not lost: once the socket works again it goes out.
            record_sendto(0);
            if (fails) {
                // A writer in DGRAM_ERROR sends nothing until opened again; the step after open
                // leaves it IDLE and the next one sends.
                EXPECT_EQ(w.writer->open(w.tx.fd, 0, &w.rx.address), 1);
                w.writer->step();
            }
            // 9 bytes: the 3-byte payload plus the 6-byte header.
            EXPECT_EQ(w.writer->step(&did_io), 9);
            ASSERT_EQ(sent_datagrams.size(), 1u);
            // The failed attempts used up no serial: the single frame still carries serial 1.
            EXPECT_EQ(get_be16(sent_datagrams[0], 4), 1);
            net_socket_calls_reset();
        }
    }
}

TEST(DgramStatus, OpenLeavesErrorAndKeepsTheBufferedFrames)
{
    seam_guard guard;
    loopback_frame_reader r;
    const bytes payload = pattern(30, 7);
    // 36 = 30-byte payload + 6; the frame is now held in the reader's buffer.
    EXPECT_EQ(r.feed(frame(1, payload)), 36);
    script_recv({}, EBADF);
    log_capture log;
    r.reader->step();
    // The first step's recv fails with EBADF, and the second step shows DGRAM_ERROR.
    r.reader->step();
    EXPECT_EQ(r.reader->get_status(), DGRAM_ERROR);
    net_socket_calls_reset();
    EXPECT_EQ(r.reader->open(r.rx.fd, 0, 0), 1);
    // The second step's recv on the real, empty socket moves nothing, which is why it returns 0.
    EXPECT_EQ(step_twice(*r.reader), 0);
    EXPECT_EQ(r.reader->get_status(), DGRAM_ACTIVE);
    delivered d = take_frame(*r.reader);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.payload, payload);
}

// ---- frame writer ---------------------------------------------------------------------------

TEST(DgramFrameWriter, BatchesWholeFramesUpTo1406Bytes)
{
    loopback_frame_writer w;
    const bytes a = pattern(600, 1), b = pattern(600, 2), c = pattern(300, 3);
    for (const bytes *p : {&a, &b, &c}) ASSERT_EQ(w.writer->write_frame(p->data(), static_cast<uint32_t>(p->size())), 1);
    int32_t did_io = 0;
    // 606 + 606 = 1212; adding the third frame's 306 would make 1518, over 1406, so that frame
    // waits for the next datagram.
    EXPECT_EQ(w.writer->step(&did_io), 1212);
    EXPECT_EQ(w.rx.receive(), joined({frame(1, a), frame(2, b)}));
    EXPECT_EQ(w.writer->step(&did_io), 306);
    EXPECT_EQ(w.rx.receive(), frame(3, c));
    EXPECT_EQ(w.writer->step(&did_io), 0);
    EXPECT_EQ(did_io, 0);  // nothing held: no call
}

TEST(DgramFrameWriter, SizesAroundTheLargestDatagram)
{
    struct {
        std::vector<uint32_t> payloads;
        std::vector<size_t> datagrams;  // sizes, in order
    } cases[] = {
        {{1400}, {1406}},
        {{1400, 0}, {1406, 6}},
        {{700, 694}, {1406}},       // exact fit of two
        {{700, 695}, {706, 701}},   // one byte over
        {{0, 0, 0}, {18}},
    };
    // Frames share a datagram while the total stays within 1406: 706 + 700 fits exactly, 706 + 701
    // = 1407 splits, and three empty 6-byte frames make one 18-byte datagram.
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.payloads));
        loopback_frame_writer w;
        // A fresh writer per case, so serials and buffer start empty.
        for (uint32_t n : c.payloads) ASSERT_EQ(w.writer->write_frame(pattern(n, 5).data(), n), 1);
        for (size_t size : c.datagrams) {
            // Each step sends one datagram, so the expected sizes come back one per step, in
            // order.
            EXPECT_EQ(w.writer->step(), static_cast<int32_t>(size));
            EXPECT_EQ(w.rx.receive().size(), size);
        }
        int32_t did_io = 0;
        EXPECT_EQ(w.writer->step(&did_io), 0);
        EXPECT_EQ(did_io, 0);
    }
}

TEST(DgramFrameWriter, RefusesPayloadsAbove1400AndFramesBeyondTheFreeSpace)
{
    seam_guard guard;
    auto writer = std::make_unique<net_dgram_frame_writer>();
    const bytes big = pattern(1401, 9);
    // 1401 is one byte over the 1400-byte payload limit.
    EXPECT_EQ(writer->write_frame(big.data(), 1401), 0);
    EXPECT_EQ(writer->write_frame(big.data(), 0xFFFFFFFFu), 0);  // no size wrap-around
    // 46 frames of 1400 bytes use 64676 bytes; 860 remain: 854 payload bytes fit, 855 do not.
    for (int i = 0; i < 46; ++i) ASSERT_EQ(writer->write_frame(big.data(), 1400), 1) << i;
    EXPECT_EQ(writer->write_frame(big.data(), 855), 0);
    EXPECT_EQ(writer->write_frame(big.data(), 854), 1);
    // 854 + 6 used the last 860 bytes, so not even an empty 6-byte frame fits.
    EXPECT_EQ(writer->write_frame(big.data(), 0), 0);

    // The refusals changed nothing: 47 frames, serials 1 to 47, go out.
    record_sendto();
    udp_socket rx;
    // Descriptor 7 is never used by the recording sendto, which ignores it.
    writer->open(7, 0, &rx.address);
    writer->step();
    // Each 1400-byte frame fills a datagram alone and the last 860-byte frame cannot join one, so
    // there are 47 sends.
    for (int i = 0; i < 47; ++i) ASSERT_GT(writer->step(), 0);
    EXPECT_EQ(writer->step(), 0);
    ASSERT_EQ(sent_datagrams.size(), 47u);
    EXPECT_EQ(sent_datagrams[45], frame(46, bytes(big.begin(), big.begin() + 1400)));
    EXPECT_EQ(sent_datagrams[46], frame(47, bytes(big.begin(), big.begin() + 854)));
}

TEST(DgramFrameWriter, SerialStartsAtOneWrapsToZeroAndRestartsOnReset)
{
    seam_guard guard;
    record_sendto();
    udp_socket rx;
    auto writer = std::make_unique<net_dgram_frame_writer>();
    writer->open(7, 0, &rx.address);
    writer->step();
    // 65537 empty frames: serials 1 .. 65535, 0, 1. Queue until full, then drain.
    uint32_t queued = 0;
    for (int round = 0; round < 10 && queued < 65537; ++round) {
        while (queued < 65537 && writer->write_frame("", 0)) ++queued;
        // A full buffer holds 65536 / 6 = 10922 empty frames and a 1406-byte datagram carries 234
        // of them, so each round's 100 steps empty what it queued and about seven rounds reach
        // 65537.
        for (int i = 0; i < 100 && writer->step() > 0; ++i) {
        }
    }
    ASSERT_EQ(queued, 65537u);
    std::vector<uint16_t> serials;
    for (const bytes &d : sent_datagrams)
        for (size_t at = 0; at + 6 <= d.size(); at += 6) serials.push_back(get_be16(d, at + 4));
    ASSERT_EQ(serials.size(), 65537u);
    EXPECT_EQ(serials.front(), 1);
    EXPECT_EQ(serials[65533], 65534);
    EXPECT_EQ(serials[65534], 65535);
    // After 65535 the serial wraps to 0, which is used like any other; only the first frame after
    // reset starts at 1.
    EXPECT_EQ(serials[65535], 0);
    EXPECT_EQ(serials[65536], 1);

    // reset restarts numbering at 1 and keeps the writer active, so one step sends the new frame.
    writer->reset();
    ASSERT_EQ(writer->write_frame("q", 1), 1);
    sent_datagrams.clear();
    writer->step();
    ASSERT_EQ(sent_datagrams.size(), 1u);
    EXPECT_EQ(get_be16(sent_datagrams[0], 4), 1);
}

TEST(DgramFrames, ScrambledRoundTripWithTheCrcOverTheWireBytes)
{
    loopback_frame_writer w(1);
    const bytes payload = pattern(500, 11);
    ASSERT_EQ(w.writer->write_frame(payload.data(), 500), 1);
    ASSERT_EQ(w.writer->step(), 506);
    const bytes wire = w.rx.receive();
    ASSERT_EQ(wire.size(), 506u);
    const bytes wire_payload(wire.begin() + 6, wire.end());
    EXPECT_NE(wire_payload, payload);
    // The CRC is computed over the scrambled bytes on the wire, not over the original payload.
    EXPECT_EQ(get_be16(wire, 0), crc16(wire_payload.data(), 500));

    // Both readers accept the frame because its CRC covers wire bytes; only the one opened with
    // scramble 1 restores the payload, while the plain one delivers it still scrambled.
    loopback_frame_reader descrambling(1, 0), plain(0, 0);
    descrambling.feed(wire);
    plain.feed(wire);
    delivered d = take_frame(*descrambling.reader);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.payload, payload);
    d = take_frame(*plain.reader);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.payload, wire_payload);
}

// The whole datagram of the "disk full" report, plain and scrambled, as computed apart from
// this code: every build (32-bit ones too) must put these bytes on the wire.
TEST(DgramFrames, ReportDatagramKnownAnswers)
{
    uint8_t payload[266] = {};
    ASSERT_EQ(pack_message(payload, "2P2P1P2P1P192EC256S", 5, "disk full"), 266);
    const struct {
        int scramble;
        std::string wire;  // hex; the plain one ends in zero bytes
    } cases[] = {
        {0, "1c93010a00010000000000000000c0056469736b2066756c6c"},
        {1, "4204010a00010551b37aeb7ed1f05bc130d5d5e76488b39945e96fd3a97832d09a6ddd6983de3308239b13a948086889"
             "1db6a439ba75e8b02c5d2c09522d46c1375852135999d986a236b71b7938f2ccf6846201a80c05abb6f5f80041ab0589"
             "a591920654ccd8bb9d9265f9fc57322c172f1dd0cf527ddee4cd1890f24b98878e592080738aea87df30bde4b8706a4d"
             "b853aadd3496c075e9c9f260bd1b7560f5833a0fca8a7a16ae0a2bfe6ee9aed5524e7692aaa53a742bd7aea656ef0351"
             "5be8a539fbfe4e9066445ad3bbf5b7639c49aae3756403609da5a7ad705bd962948654ca22f0d5dc7f8820e98d3567b6"
             "4be199401926213932268e8353c25ad51f400fa2c4a5f1ef5b6aa2b82d5bf10c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scramble);
        // The plain case's hex stops before its trailing zeros; resizing to 272 = 266 + 6 adds
        // them back and leaves the 272-byte scrambled case unchanged.
        bytes expected = from_hex(c.wire);
        expected.resize(272, 0);
        loopback_frame_writer w(c.scramble);
        ASSERT_EQ(w.writer->write_frame(payload, 266), 1);
        ASSERT_EQ(w.writer->step(), 272);
        EXPECT_EQ(w.rx.receive(), expected);
    }
}

// ---- frame reader ---------------------------------------------------------------------------

TEST(DgramFrameReader, TakesTheLargestFrameAndDropsLongerDatagrams)
{
    loopback_frame_reader r;
    const bytes largest = pattern(1400, 4);
    bytes too_long = frame(2, pattern(1401, 5));  // 1407 bytes
    int32_t did_io = 0;
    r.tx.send_to(r.rx, too_long);
    ASSERT_TRUE(r.rx.readable());
    // The 1407-byte datagram is received, so did_io is 1, but it is dropped whole: 0 bytes kept
    // and no frame to read.
    EXPECT_EQ(r.reader->step(&did_io), 0);
    EXPECT_EQ(did_io, 1);
    EXPECT_EQ(take_frame(*r.reader).result, 0);

    // 1406 bytes, the largest datagram the reader keeps.
    EXPECT_EQ(r.feed(frame(3, largest)), 1406);
    delivered d = take_frame(*r.reader);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.payload, largest);
}

TEST(DgramFrameReader, EmptyDatagramKeepsNothing)
{
    loopback_frame_reader r;
    int32_t did_io = 0;
    r.tx.send_to(r.rx, {});
    ASSERT_TRUE(r.rx.readable());
    // An empty datagram is still a receive, but it adds 0 bytes.
    EXPECT_EQ(r.reader->step(&did_io), 0);
    EXPECT_EQ(did_io, 1);
    EXPECT_EQ(r.feed(frame(1, pattern(3, 0))), 9);
    delivered d = take_frame(*r.reader);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.payload, pattern(3, 0));
}

TEST(DgramFrameReader, DeliversEveryFrameOfADatagramInOrder)
{
    loopback_frame_reader r;
    std::vector<bytes> payloads;
    bytes datagram;
    // Payloads of 0, 3, …, 57 bytes total 570, plus 20 headers of 6 bytes, makes a 690-byte
    // datagram, well within 1406.
    for (uint8_t i = 0; i < 20; ++i) {
        payloads.push_back(pattern(i * 3, i));
        bytes f = frame(static_cast<uint16_t>(100 + i), payloads.back());
        datagram.insert(datagram.end(), f.begin(), f.end());
    }
    EXPECT_EQ(r.feed(datagram), static_cast<int32_t>(datagram.size()));
    for (const bytes &p : payloads) {
        delivered d = take_frame(*r.reader);
        ASSERT_EQ(d.result, 1);
        EXPECT_EQ(d.payload, p);
    }
    EXPECT_EQ(take_frame(*r.reader).result, 0);
}

// Gives the reader a last serial of `last` (delivered with the check off), then turns it on.
void set_last_serial(loopback_frame_reader &r, uint16_t last)
{
    r.reopen(0, 0);
    // Makes the reader ACTIVE again after the reopen.
    r.reader->step();
    // With the check off this frame is delivered, and its serial becomes the last one.
    r.feed(frame(last, {1}));
    ASSERT_EQ(take_frame(*r.reader).result, 1);
    r.reopen(0, 1);
    r.reader->step();
}

TEST(DgramFrameReader, SerialWindow)
{
    struct {
        uint16_t last;
        uint16_t serial;
        bool accepted;
    } cases[] = {
        {65530, 5, true},        // wrapped
        {10000, 1, false},       // old
        {10000, 10000, false},   // repeated
        {10000, 10001, true},
        {10000, 26383, true},    // ahead by 16383
        {10000, 26384, false},   // ahead by 16384
        {20000, 3616, false},    // behind by 16384
        {20000, 3615, true},     // behind by 16385: taken as wrapped
        {0, 1, true},            // first frame after reset
        {65535, 0, true},
    };
    // Serials are compared modulo 65536: one up to 16383 ahead is new; one equal, 16384 ahead, or
    // 1 to 16384 behind is refused and counted in old_serial; one 16385 behind is taken as a wrap
    // and accepted.
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "last " << c.last << " serial " << c.serial);
        loopback_frame_reader r;
        set_last_serial(r, c.last);
        const bytes payload = pattern(8, static_cast<uint8_t>(c.serial));
        // The frame, then one a step ahead of whatever the last serial now is.
        const uint16_t now_last = c.accepted ? c.serial : c.last;
        // The trailing frame at now_last + 1 is always in the window, so it shows the reader goes
        // on after a refusal and that the last serial moved only on acceptance.
        r.feed(joined({frame(c.serial, payload), frame(static_cast<uint16_t>(now_last + 1), {42})}));
        delivered d = take_frame(*r.reader);
        ASSERT_EQ(d.result, 1);
        EXPECT_EQ(d.payload, c.accepted ? payload : bytes{42});
        if (c.accepted) {
            EXPECT_EQ(take_frame(*r.reader).payload, bytes{42});
        }
        EXPECT_EQ(take_frame(*r.reader).result, 0);
        // A fresh reader per case starts old_serial at 0, and each refusal adds one.
        EXPECT_EQ(r.reader->counts().old_serial.get(), c.accepted ? 0u : 1u);
    }
}

TEST(DgramFrameReader, WithoutTheCheckRepeatsAreDeliveredAndTheLastSerialFollows)
{
    loopback_frame_reader r;
    // With the check off, the repeated 7 and the lower 3 are delivered like any other frame.
    r.feed(joined({frame(7, {1}), frame(7, {2}), frame(3, {3})}));
    for (uint8_t expected = 1; expected <= 3; ++expected) {
        delivered d = take_frame(*r.reader);
        ASSERT_EQ(d.result, 1);
        EXPECT_EQ(d.payload, bytes{expected});
    }
    // The last serial is 3 now (not 7): with the check on, 3 repeats and 4 is new.
    r.reopen(0, 1);
    r.reader->step();
    // With the check on, serial 3 now repeats and is refused, and 4 follows it and is delivered.
    r.feed(joined({frame(3, {9}), frame(4, {4})}));
    delivered d = take_frame(*r.reader);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.payload, bytes{4});
}

TEST(DgramFrameReader, SkipsADamagedFrameAndDeliversTheNextInTheSameCall)
{
    for (int check_serial : {0, 1}) {
        SCOPED_TRACE(check_serial);
        loopback_frame_reader r(0, check_serial);
        bytes damaged = frame(1, pattern(40, 1));
        // Flipping one payload bit makes the CRC no longer match.
        damaged[20] ^= 0x01;
        bytes bad_crc = frame(2, pattern(40, 2));
        // Flips a bit in the CRC field itself.
        bad_crc[0] ^= 0x80;
        const bytes good = pattern(25, 3);
        r.feed(joined({damaged, bad_crc, frame(3, good)}));
        // Both bad frames are skipped inside this one read_frame call, which returns the good
        // frame; with the check on, skipping serials 1 and 2 does not block serial 3.
        delivered d = take_frame(*r.reader);
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.payload, good);
        EXPECT_EQ(take_frame(*r.reader).result, 0);
    }
}

TEST(DgramFrameReader, FrameClaimingMoreThanItsDatagramIsDroppedWithTheRest)
{
    loopback_frame_reader r;
    const bytes first = pattern(12, 1);
    bytes broken = frame(2, pattern(10, 2));
    set_be16(broken, 2, 100);  // claims 100 payload bytes, 10 follow
    r.feed(joined({frame(1, first), broken}));
    delivered d = take_frame(*r.reader);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.payload, first);
    EXPECT_EQ(take_frame(*r.reader).result, 0);
    // Had the broken bytes stayed, their claim would swallow the next datagram.
    const bytes next = pattern(200, 3);
    r.feed(frame(3, next));
    d = take_frame(*r.reader);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.payload, next);
}

TEST(DgramFrameReader, EmptyFrameIsDeliveredAtOnce)
{
    // Six bytes are a whole empty frame: nothing more belongs to it, so it is not kept back.
    loopback_frame_reader r;
    EXPECT_EQ(r.feed(frame(1, {})), 6);
    delivered d = take_frame(*r.reader);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.payload, bytes{});
    EXPECT_EQ(take_frame(*r.reader).result, 0);
    r.feed(frame(2, {5, 6, 7}));
    d = take_frame(*r.reader);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.payload, (bytes{5, 6, 7}));
    EXPECT_EQ(take_frame(*r.reader).result, 0);
}

TEST(DgramFrameReader, BytesADatagramLeavesBehindAreDroppedWithIt)
{
    // A datagram of one good frame and 1 to 6 stray bytes, then a datagram of one good frame:
    // both good frames come out, whether the reader is drained between the two receives or
    // only after both. The stray bytes claim a full frame (0xFF...), so had they stayed, the
    // second datagram's frame would have been read as their payload.
    const bytes first = pattern(20, 1), second = pattern(30, 2);
    for (size_t stray = 1; stray <= 6; ++stray) {
        for (bool drain_between : {true, false}) {
            SCOPED_TRACE(::testing::Message() << stray << " stray bytes, drained between: " << drain_between);
            loopback_frame_reader r;
            const bytes with_tail = joined({frame(1, first), bytes(stray, 0xFF)});
            EXPECT_EQ(r.feed(with_tail), static_cast<int32_t>(with_tail.size()));
            std::vector<bytes> got;
            auto drain = [&] {
                for (delivered d = take_frame(*r.reader); d.result; d = take_frame(*r.reader)) got.push_back(d.payload);
            };
            // Draining between the datagrams or only after both must give the same two frames, so
            // the tail's drop cannot depend on when frames are taken.
            if (drain_between) drain();
            r.feed(frame(2, second));
            drain();
            EXPECT_EQ(got, (std::vector<bytes>{first, second}));

            // The stray bytes alone, as a whole datagram, are dropped the same way.
            r.feed(bytes(stray, 0xFF));
            r.feed(frame(3, first));
            delivered d = take_frame(*r.reader);
            EXPECT_EQ(d.result, 1);
            EXPECT_EQ(d.payload, first);
            EXPECT_EQ(take_frame(*r.reader).result, 0);
        }
    }
}

TEST(DgramFrameReader, FrameSpreadOverTwoDatagramsIsNeverJoined)
{
    // A 2000-byte frame whose first 1406 bytes come in one datagram: its claim is never
    // covered by what a later datagram brings, and nothing is written past the destination.
    loopback_frame_reader r;
    const bytes long_frame = frame(1, pattern(2000, 8));
    const bytes small = pattern(30, 9);
    // The first 1406 bytes of a frame whose header claims 2000 payload bytes; the remainder never
    // arrives.
    r.feed(bytes(long_frame.begin(), long_frame.begin() + 1406));
    r.feed(frame(2, small));

    // The 64 bytes past 1400 must stay 0xEE, proving nothing is written beyond a 1400-byte frame.
    bytes out(1400 + 64, 0xEE);
    int length = -1;
    // Called without a size, read_frame still skips the broken frame and delivers the 30-byte
    // frame from the next datagram.
    EXPECT_EQ(r.reader->read_frame(out.data(), &length), 1);
    EXPECT_EQ(length, 30);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 30), small);
    EXPECT_EQ(bytes(out.begin() + 30, out.end()), bytes(1400 + 64 - 30, 0xEE));
    EXPECT_EQ(r.reader->read_frame(out.data(), &length), 0);
}

TEST(DgramFrameReader, FramesLongerThanTheGivenDestinationAreDropped)
{
    // A 100-byte frame, then a 1-byte one, read into destinations of several sizes.
    const bytes first = pattern(100, 1), second = {77};
    struct {
        uint32_t destination_size;
        int result;
        const bytes *delivered;
    } cases[] = {{101, 1, &first}, {100, 1, &first}, {99, 1, &second}, {0, 0, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.destination_size);
        loopback_frame_reader r;
        r.feed(joined({frame(1, first), frame(2, second)}));
        bytes out(200, 0xEE);
        int length = -1;
        EXPECT_EQ(r.reader->read_frame(out.data(), &length, c.destination_size), c.result);
        const size_t n = c.delivered ? c.delivered->size() : 0;
        EXPECT_EQ(length, c.delivered ? static_cast<int>(n) : -1);
        bytes expected = c.delivered ? *c.delivered : bytes{};
        expected.resize(200, 0xEE);
        EXPECT_EQ(out, expected);
    }
}

TEST(DgramFrameReader, WaitsForRoomBeforeReceiving)
{
    seam_guard guard;
    auto small = std::make_unique<net_dgram_frame_reader>();
    auto big = std::make_unique<net_dgram_frame_reader_big>();
    struct {
        const char *name;
        net_dgram_frame_receiver *reader;
        size_t fitting;  // 1406-byte datagrams that fit before less than 1406 bytes are free
    } cases[] = {{"64 KiB", small.get(), 46}, {"128 KiB", big.get(), 93}};
    // 65536 / 1406 is 46.6 and 131072 / 1406 is 93.2, so 46 and 93 largest datagrams fit; the
    // reader calls recv only while a full 1406 bytes are free.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<bytes> datagrams;
        for (size_t i = 0; i < c.fitting + 2; ++i)
            datagrams.push_back(frame(static_cast<uint16_t>(i + 1), pattern(1400, static_cast<uint8_t>(i))));
        script_recv(datagrams);
        // Descriptor 3 is never touched because recv is scripted; the serial check is on, and
        // serials 1, 2, … all count forward.
        ASSERT_EQ(c.reader->open(3, 0, 1), 1);
        c.reader->step();
        int32_t did_io = 0;
        for (size_t i = 0; i < c.fitting; ++i) ASSERT_EQ(c.reader->step(&did_io), 1406) << i;
        EXPECT_EQ(c.reader->step(&did_io), 0);
        EXPECT_EQ(did_io, 0);  // full: no call
        // The two remaining datagrams were never asked for, since the full reader made no recv
        // call.
        EXPECT_EQ(recv_script.size(), 2u);
        // Taking one frame frees 1406 bytes: the next datagram comes in.
        EXPECT_EQ(take_frame(*c.reader).payload, pattern(1400, 0));
        EXPECT_EQ(c.reader->step(&did_io), 1406);
        EXPECT_EQ(c.reader->step(&did_io), 0);
        EXPECT_EQ(did_io, 0);
        for (size_t i = 1; i < c.fitting + 1; ++i) {
            delivered d = take_frame(*c.reader);
            ASSERT_EQ(d.result, 1) << i;
            ASSERT_EQ(d.payload, pattern(1400, static_cast<uint8_t>(i))) << i;
        }
        EXPECT_EQ(take_frame(*c.reader).result, 0);
        c.reader->reset();
        EXPECT_EQ(c.reader->step(&did_io), 1406);  // reset emptied it: room again
    }
}

// Everything a frame reader holds, frame by frame.
std::vector<bytes> drain_frames(net_dgram_frame_receiver &reader)
{
    std::vector<bytes> got;
    for (delivered d = take_frame(reader); d.result; d = take_frame(reader)) got.push_back(d.payload);
    return got;
}

TEST(DgramFrameReader, BatchKeepsEachDatagramAsOneStepWould)
{
    // Stray bytes behind a datagram's frames and a datagram over 1406 bytes are dropped per
    // datagram; the others' frames come out in order.
    seam_guard guard;
    const bytes a = pattern(10, 1), b = pattern(20, 2), c = pattern(30, 3);
    const bytes first = joined({frame(1, a), bytes(3, 0xFF)});
    const bytes too_long = frame(9, pattern(1401, 4));
    const bytes third = joined({frame(2, b), frame(3, c)});
    script_recvmmsg({first, too_long, third});
    auto reader = std::make_unique<net_dgram_frame_reader>();
    ASSERT_EQ(reader->open(3, 0, 0), 1);
    bool emptied = false;
    int32_t did_io = -1;
    EXPECT_EQ(reader->step_batch(&did_io, &emptied), 0);  // idle -> active
    EXPECT_EQ(did_io, 0);
    EXPECT_TRUE(emptied);  // not known: the owner's wait finds out
    // The total includes the 3 stray bytes of the first datagram but nothing from the dropped
    // 1407-byte one.
    EXPECT_EQ(reader->step_batch(&did_io, &emptied), static_cast<int32_t>(first.size() + third.size()));
    EXPECT_EQ(did_io, 1);
    // Three datagrams came back for a batch with more slots, so the socket counts as emptied.
    EXPECT_TRUE(emptied);
    EXPECT_EQ(drain_frames(*reader), (std::vector<bytes>{a, b, c}));
}

TEST(DgramFrameReader, BatchTellsWhetherTheSocketWasEmptied)
{
    seam_guard guard;
    std::deque<bytes> datagrams;
    std::vector<bytes> payloads;
    for (uint16_t i = 0; i < 40; ++i) {
        payloads.push_back(pattern(8, static_cast<uint8_t>(i)));
        datagrams.push_back(frame(i, payloads.back()));
    }
    script_recvmmsg(datagrams);
    auto reader = std::make_unique<net_dgram_frame_reader>();
    ASSERT_EQ(reader->open(3, 0, 0), 1);
    reader->step_batch();
    bool emptied = true;
    // A batch takes at most 32 datagrams, here 32 of the 40 one-frame datagrams of 8 + 6 = 14
    // bytes.
    EXPECT_EQ(reader->step_batch(nullptr, &emptied), 32 * 14);
    EXPECT_FALSE(emptied);  // as many as asked for: more may wait
    // The last 8 are fewer than asked for, so emptied becomes true.
    EXPECT_EQ(reader->step_batch(nullptr, &emptied), 8 * 14);
    EXPECT_TRUE(emptied);
    EXPECT_EQ(drain_frames(*reader), payloads);
    EXPECT_EQ(reader->step_batch(nullptr, &emptied), 0);  // EAGAIN
    EXPECT_TRUE(emptied);
    // EAGAIN is not an error: the reader stays ACTIVE.
    EXPECT_EQ(reader->get_status(), DGRAM_ACTIVE);
}

TEST(DgramFrameReader, BatchAsksOnlyForWhatTheFreeSpaceHolds)
{
    seam_guard guard;
    std::deque<bytes> datagrams;
    for (uint16_t i = 0; i < 50; ++i) datagrams.push_back(frame(i, pattern(1400, static_cast<uint8_t>(i))));
    script_recvmmsg(datagrams);
    auto reader = std::make_unique<net_dgram_frame_reader>();
    ASSERT_EQ(reader->open(3, 0, 0), 1);
    reader->step_batch();
    bool emptied = true;
    int32_t did_io = 0;
    // Free space allows 46 largest datagrams, more than the 32-slot batch, so 32 are asked for.
    EXPECT_EQ(reader->step_batch(&did_io, &emptied), 32 * 1406);
    EXPECT_EQ(last_batch_asked, 32u);
    EXPECT_EQ(reader->step_batch(&did_io, &emptied), 14 * 1406);  // 46 fit 64 KiB
    EXPECT_EQ(last_batch_asked, 14u);
    // 14 were asked for and 14 came, so emptied stays false.
    EXPECT_FALSE(emptied);
    EXPECT_EQ(reader->step_batch(&did_io, &emptied), 0);
    EXPECT_EQ(did_io, 0);  // full: no call
    // With no call made nothing is known about the socket, so emptied stays false.
    EXPECT_FALSE(emptied);
    EXPECT_EQ(take_frame(*reader).payload, pattern(1400, 0));
    EXPECT_EQ(reader->step_batch(&did_io, &emptied), 1406);  // room for one again
    EXPECT_EQ(last_batch_asked, 1u);
}

TEST(DgramFrameReader, BatchFailureEndsInError)
{
    seam_guard guard;
    script_recvmmsg({}, EIO);
    auto reader = std::make_unique<net_dgram_frame_reader>();
    ASSERT_EQ(reader->open(3, 0, 0), 1);
    reader->step_batch();
    log_capture log;
    bool emptied = true;
    EXPECT_EQ(reader->step_batch(nullptr, &emptied), 0);
    // A failed batch does not count as emptying the socket.
    EXPECT_FALSE(emptied);
    EXPECT_EQ(single_report(log.messages()), "Input/output error");
    // As with step, the error state shows at the following call.
    reader->step_batch();
    EXPECT_EQ(reader->get_status(), DGRAM_ERROR);
}

TEST(DgramFrameReader, BatchOverLoopback)
{
    loopback_frame_reader r;
    const bytes a = pattern(100, 1), b = pattern(200, 2);
    r.tx.send_to(r.rx, joined({frame(1, a), frame(2, b)}));
    ASSERT_TRUE(r.rx.readable());
    bool emptied = false;
    // 312 = (100 + 6) + (200 + 6), one datagram holding both frames.
    EXPECT_EQ(r.reader->step_batch(nullptr, &emptied), 312);
    EXPECT_TRUE(emptied);
    EXPECT_EQ(drain_frames(*r.reader), (std::vector<bytes>{a, b}));
}

// A sender check refuses one of two loopback senders by its port: each of its datagrams is
// counted and dropped whole, in a single step and in a batch alike, and the check sees the
// true sender of every datagram.
struct refusing_check {
    uint16_t refused_port;
    std::vector<uint16_t> seen;  // sender ports, in order

    // Receives the context pointer given to check_senders and the sender's address; returning
    // false refuses that datagram.
    static bool check(void *self, const struct sockaddr_in *sender)
    {
        refusing_check *c = static_cast<refusing_check *>(self);
        EXPECT_EQ(sender->sin_family, AF_INET);
        EXPECT_EQ(ntohl(sender->sin_addr.s_addr), INADDR_LOOPBACK);
        c->seen.push_back(ntohs(sender->sin_port));
        return ntohs(sender->sin_port) != c->refused_port;
    }
};

TEST(DgramFrameReader, SenderCheckDropsRefusedDatagramsWhole)
{
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "step_batch" : "step");
        loopback_frame_reader r;
        udp_socket other;
        // Refuses the reader's own tx socket, so only the datagrams from `other` are taken.
        refusing_check refusing{ntohs(r.tx.address.sin_port), {}};
        r.reader->check_senders(refusing_check::check, &refusing);
        const bytes a = pattern(50, 1), b = pattern(60, 2), c = pattern(70, 3);
        r.tx.send_to(r.rx, joined({frame(1, a), frame(2, a)}));
        other.send_to(r.rx, frame(3, b));
        r.tx.send_to(r.rx, frame(4, c));
        other.send_to(r.rx, frame(5, c));
        // A single step takes one datagram while a batch may take all four; the loop ends once the
        // check has seen four senders.
        for (int i = 0; i < 4 && refusing.seen.size() < 4; ++i) {
            ASSERT_TRUE(r.rx.readable() || refusing.seen.size() == 4);
            if (batch)
                r.reader->step_batch();
            else
                r.reader->step();
        }
        const uint16_t refused = refusing.refused_port, taken = ntohs(other.address.sin_port);
        // The check runs once per datagram, even for the two-frame one, in sending order.
        EXPECT_EQ(refusing.seen, (std::vector<uint16_t>{refused, taken, refused, taken}));
        EXPECT_EQ(drain_frames(*r.reader), (std::vector<bytes>{b, c}));
        // Refused datagrams still count in datagrams and in refused_senders, but not as bad length
        // or bad CRC.
        EXPECT_EQ(r.reader->counts().refused_senders.get(), 2u);
        EXPECT_EQ(r.reader->counts().datagrams.get(), 4u);
        EXPECT_EQ(r.reader->counts().bad_length.get() + r.reader->counts().bad_crc.get(), 0u);

        // Without a check every datagram is taken again.
        r.reader->check_senders(nullptr, nullptr);
        r.tx.send_to(r.rx, frame(6, a));
        ASSERT_TRUE(r.rx.readable());
        batch ? r.reader->step_batch() : r.reader->step();
        EXPECT_EQ(drain_frames(*r.reader), (std::vector<bytes>{a}));
        EXPECT_EQ(refusing.seen.size(), 4u);
    }
}

TEST(DgramFrames, BigTwinsRoundTripOverLoopback)
{
    udp_socket tx, rx;
    auto writer = std::make_unique<net_dgram_frame_writer_big>();
    auto reader = std::make_unique<net_dgram_frame_reader_big>();
    // Both twins scramble and the reader checks serials, so the run also covers descrambling and
    // 93 serials counting forward.
    ASSERT_EQ(writer->open(tx.fd, 1, &rx.address), 1);
    ASSERT_EQ(reader->open(rx.fd, 1, 1), 1);
    step_twice(*reader);
    writer->step();
    // More than the 64 KiB twin could queue.
    const bytes payload = pattern(1400, 6);
    int queued = 0;
    while (queued < 100 && writer->write_frame(payload.data(), 1400)) ++queued;
    // 131072 / 1406 is 93.2, so the 128 KiB writer queues 93 largest frames where the 64 KiB one
    // would hold 46.
    EXPECT_EQ(queued, 93);
    int received = 0;
    for (int i = 0; i < 93; ++i) {
        // One frame per datagram, sent, received and taken in lockstep, so the reader's buffer
        // never fills.
        ASSERT_EQ(writer->step(), 1406);
        ASSERT_TRUE(rx.readable());
        ASSERT_EQ(reader->step(), 1406);
        delivered d = take_frame(*reader);
        ASSERT_EQ(d.result, 1);
        ASSERT_EQ(d.payload, payload);
        ++received;
    }
    EXPECT_EQ(received, 93);
}

// ---- raw reader and writer ------------------------------------------------------------------

TEST(DgramRaw, WriterSendsItsWholeBufferAndReaderKeepsNoBoundaries)
{
    udp_socket tx, rx;
    auto writer = std::make_unique<net_dgram_writer>();
    auto reader = std::make_unique<net_dgram_reader>();
    ASSERT_EQ(writer->open(tx.fd, &rx.address), 1);
    ASSERT_EQ(reader->open(rx.fd), 1);
    writer->step();
    step_twice(*reader);
    const bytes a = pattern(100, 1), b = pattern(50, 2);
    ASSERT_EQ(writer->write(a.data(), 100), 1);
    ASSERT_EQ(writer->write(b.data(), 50), 1);
    // The raw writer sends everything it holds, 100 + 50 bytes, as one datagram.
    EXPECT_EQ(writer->step(), 150);
    ASSERT_TRUE(rx.readable());
    EXPECT_EQ(reader->step(), 150);
    ASSERT_EQ(writer->write(a.data(), 7), 1);
    EXPECT_EQ(writer->step(), 7);
    ASSERT_TRUE(rx.readable());
    EXPECT_EQ(reader->step(), 7);

    bytes out(200, 0xEE);
    // Reads ignore datagram boundaries: 120 bytes span all of a and the first 20 of b.
    EXPECT_EQ(reader->read(out.data(), 120), 120u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 120), joined({a, bytes(b.begin(), b.begin() + 20)}));
    EXPECT_EQ(out[120], 0xEE);
    out.assign(200, 0xEE);
    // What remains, the last 30 of b and 7 of a, comes out in one read up to the size asked.
    EXPECT_EQ(reader->read(out.data(), 200), 37u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 37), joined({bytes(b.begin() + 20, b.end()), bytes(a.begin(), a.begin() + 7)}));
    EXPECT_EQ(reader->read(out.data(), 200), 0u);

    ASSERT_EQ(writer->write(a.data(), 5), 1);
    writer->reset();
    int32_t did_io = 0;
    // reset dropped the 5 queued bytes, so this step makes no send call.
    EXPECT_EQ(writer->step(&did_io), 0);
    EXPECT_EQ(did_io, 0);
}

TEST(DgramRaw, WriterRefusesBeyondItsBufferAndAnOversizedDatagramFails)
{
    udp_socket tx, rx;
    auto writer = std::make_unique<net_dgram_writer>();
    const bytes block = pattern(65536, 3);
    // The raw buffer holds 65536 bytes: 65535 + 2 is refused whole, while 65535 + 1 fits exactly.
    ASSERT_EQ(writer->write(block.data(), 65535), 1);
    EXPECT_EQ(writer->write(block.data(), 2), 0);
    EXPECT_EQ(writer->write(block.data(), 1), 1);
    EXPECT_EQ(writer->write(block.data(), 1), 0);
    ASSERT_EQ(writer->open(tx.fd, &rx.address), 1);
    writer->step();
    log_capture log;
    EXPECT_EQ(writer->step(), 0);  // 65536 bytes cannot be one datagram
    EXPECT_EQ(single_report(log.messages()), "Message too long");
    writer->step();
    EXPECT_EQ(writer->get_status(), DGRAM_ERROR);
}

TEST(DgramRaw, ReaderResetDropsWhatIsHeld)
{
    udp_socket tx, rx;
    auto reader = std::make_unique<net_dgram_reader>();
    ASSERT_EQ(reader->open(rx.fd), 1);
    step_twice(*reader);
    tx.send_to(rx, pattern(10, 1));
    ASSERT_TRUE(rx.readable());
    ASSERT_EQ(reader->step(), 10);
    // reset drops the 10 received bytes before they are read.
    reader->reset();
    bytes out(10);
    EXPECT_EQ(reader->read(out.data(), 10), 0u);
}

// ---- counts ---------------------------------------------------------------------------------

struct counts_seen {
    uint64_t datagrams, too_long, bad_length, bad_crc;
    bool operator==(const counts_seen &o) const
    {
        return datagrams == o.datagrams && too_long == o.too_long && bad_length == o.bad_length && bad_crc == o.bad_crc;
    }
};

std::ostream &operator<<(std::ostream &out, const counts_seen &c)
{
    return out << "{datagrams " << c.datagrams << ", too_long " << c.too_long << ", bad_length " << c.bad_length
               << ", bad_crc " << c.bad_crc << "}";
}

// Copies the four counters the cases compare; kernel_drops, old_serial and refused_senders are
// checked separately.
counts_seen counts_of(const net_dgram_frame_receiver &reader)
{
    const net_dgram_receive_counts &c = reader.counts();
    return {c.datagrams.get(), c.too_long.get(), c.bad_length.get(), c.bad_crc.get()};
}

TEST(DgramFrameReader, CountsEveryDatagramAndEachDropByReason)
{
    bytes damaged = frame(1, pattern(20, 7));
    damaged[0] ^= 0x01;
    bytes claims_more = frame(1, pattern(20, 8));
    // Cutting the last byte leaves a header claiming 20 payload bytes with only 19 present.
    claims_more.resize(claims_more.size() - 1);
    // Each datagram counts once in datagrams; an empty one, one shorter than a header, stray
    // trailing bytes, or a frame claiming too much each add one bad_length, and only a datagram
    // over 1406 bytes counts as too_long.
    struct count_case {
        const char *name;
        bytes datagram;
        uint32_t frames;  // delivered
        counts_seen counted;
    } cases[] = {
        {"one frame", frame(1, pattern(10, 1)), 1, {1, 0, 0, 0}},
        {"three frames", joined({frame(1, {1}), frame(2, {2}), frame(3, {3})}), 3, {1, 0, 0, 0}},
        {"stray bytes behind a frame", joined({frame(1, {1}), bytes(3, 0xFF)}), 1, {1, 0, 1, 0}},
        {"empty datagram", {}, 0, {1, 0, 1, 0}},
        {"shorter than a frame header", bytes(5, 0), 0, {1, 0, 1, 0}},
        {"frame claiming more than the datagram", claims_more, 0, {1, 0, 1, 0}},
        {"damaged frame between two good ones", joined({frame(1, {1}), damaged, frame(2, {2})}), 2, {1, 0, 0, 1}},
        {"largest datagram", frame(1, pattern(1400, 2)), 1, {1, 0, 0, 0}},
        {"one byte too long", frame(1, pattern(1401, 3)), 0, {1, 1, 0, 0}},
        {"largest UDP payload", frame(1, pattern(65000, 4)), 0, {1, 1, 0, 0}},
    };
    // Each case runs on a fresh reader through both receive paths, which must count alike.
    for (bool batch : {false, true}) {
        for (const count_case &c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (batch ? ", batch receive" : ", single receive"));
            loopback_frame_reader r;
            r.tx.send_to(r.rx, c.datagram);
            ASSERT_TRUE(r.rx.readable());
            if (batch)
                r.reader->step_batch();
            else
                r.reader->step();
            EXPECT_EQ(drain_frames(*r.reader).size(), c.frames);
            EXPECT_EQ(counts_of(*r.reader), c.counted);
            EXPECT_EQ(r.reader->counts().kernel_drops.get(), 0u);
        }
    }
}

TEST(DgramFrameReader, FrameLongerThanTheDestinationCountsAsBadLength)
{
    loopback_frame_reader r;
    r.feed(joined({frame(1, pattern(300, 1)), frame(2, pattern(100, 2))}));
    bytes out(200);
    int length = 0;
    // The 300-byte frame does not fit 200 bytes and is dropped as bad_length; the same call goes
    // on to deliver the 100-byte frame.
    ASSERT_EQ(r.reader->read_frame(out.data(), &length, 200), 1);
    EXPECT_EQ(length, 100);
    EXPECT_EQ(counts_of(*r.reader), (counts_seen{1, 0, 1, 0}));
}

// The kernel's own count of what it dropped for the socket comes with the next datagram a batch
// receive takes, and equals what /proc shows for the socket; nothing sent is unaccounted for.
TEST(DgramFrameReader, BatchLearnsTheKernelsDropsForItsSocket)
{
    loopback_frame_reader r;
    const int on = 1, small = 4096;
    // SO_RXQ_OVFL makes the kernel attach its drop counter as control data to received datagrams,
    // which a batch receive can read.
    if (setsockopt(r.rx.fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0 && errno == ENOPROTOOPT)
        GTEST_SKIP() << "SO_RXQ_OVFL is not available here (an emulator?)";
    // A 4096-byte receive buffer overflows after a few 206-byte datagrams, which forces kernel
    // drops.
    ASSERT_EQ(setsockopt(r.rx.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const int port = ntohs(r.rx.address.sin_port);
    const long sent = 300;
    for (long i = 0; i < sent; ++i) r.tx.send_to(r.rx, frame(1, pattern(200, static_cast<uint8_t>(i))));
    // Read before any receive, after all sends, so this count is final for the 300 datagrams.
    const long dropped = udp_port_drops(port);
    ASSERT_GT(dropped, 0) << "the queue of " << small << " bytes held all " << sent << " datagrams";

    // Steps and drains until a batch reports the socket emptied, giving up after 100 rounds.
    auto take_all = [&] {
        for (int i = 0; i < 100; ++i) {
            bool emptied = false;
            r.reader->step_batch(nullptr, &emptied);
            drain_frames(*r.reader);
            if (emptied) return;
        }
    };
    take_all();
    // The count is known from the first datagram queued after a drop on: send one more.
    r.tx.send_to(r.rx, frame(1, {1}));
    ASSERT_TRUE(r.rx.readable());
    take_all();
    const net_dgram_receive_counts &c = r.reader->counts();
    EXPECT_EQ(static_cast<long>(c.kernel_drops.get()), dropped);
    EXPECT_EQ(udp_port_drops(port), dropped) << "nothing dropped after the last datagram";
    // Every datagram sent, the extra one included, was either received or dropped by the kernel.
    EXPECT_EQ(static_cast<long>(c.datagrams.get() + c.kernel_drops.get()), sent + 1);
}

}  // namespace
