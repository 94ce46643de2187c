#include "network/system/net_dgram_io.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/uio.h>

#include "network/system/net_crc.h"
#include "network/system/net_logging.h"
#include "network/system/net_socket_calls.h"

static const char source_path[] = "network/system/net_dgram_io";

namespace {

uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put_be16(uint8_t *p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

// Serial window: S is new when it is ahead of L by less than 16384, counting across the wrap.
bool serial_is_new(uint16_t s, uint16_t l)
{
    if (s > l) return s - l < 16384;
    if (s < l) return l - s > 16384;
    return false;
}

// The object's address as the traces print it.
unsigned trace_address(const void *object)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(object));
}

// The length of the run of whole frames at the front of one datagram of `n` bytes. What
// follows (a short tail, or a frame that claims more than the datagram holds) is not a frame.
uint32_t whole_frames_length(const uint8_t *datagram, uint32_t n)
{
    uint32_t total = 0;
    while (n - total >= net_dgram_frame_header) {
        uint32_t frame_size = get_be16(datagram + total + 2) + net_dgram_frame_header;
        if (frame_size > n - total) break;
        total += frame_size;
    }
    return total;
}

}  // namespace

// ---- state machine --------------------------------------------------------------------------

void net_dgram_object::opened_on(int fd)
{
    socket = fd;
    opened = 1;
    machine.request(DGRAM_IDLE);
}

void net_dgram_object::fail() { machine.request(DGRAM_ERROR); }

template <typename Transfer>
int32_t net_dgram_object::step_with(int32_t *did_io, bool reader, Transfer transfer)
{
    if (did_io) *did_io = 0;
    machine.advance();
    switch (machine.status) {
    case DGRAM_IDLE:
        machine.take_entry();
        if (opened) machine.request(DGRAM_ACTIVE);
        return 0;
    case DGRAM_ACTIVE:
        machine.take_entry();
        return transfer();
    case DGRAM_ERROR:
        if (machine.take_entry()) {
            if (reader)
                log_trace("0x%08x, STREAM READ: ERROR", trace_address(this));
            else
                log_trace("0x%08x, STREAM WRITE: ERROR", trace_address(this));
        }
        return 0;
    default:
        return 0;
    }
}

// ---- readers --------------------------------------------------------------------------------

int net_dgram_receiver::open(int fd)
{
    if (fd == -1) return 0;
    opened_on(fd);
    return 1;
}

int32_t net_dgram_receiver::step(int32_t *did_io)
{
    return step_with(did_io, true, [this, did_io] { return receive(did_io); });
}

void net_dgram_receiver::check_senders(net_dgram_sender_check check, void *context)
{
    sender_check = check;
    sender_check_context = context;
}

int32_t net_dgram_receiver::receive(int32_t *did_io)
{
    // The sender's address comes with a message receive: one datagram, the batch's way.
    if (sender_check != nullptr) {
        bool emptied;
        return receive_batch(did_io, &emptied, 1);
    }
    // A full buffer leaves datagrams waiting in the socket until the owner drains it.
    if (store.free_space() < net_dgram_max_datagram) return 0;
    uint8_t *tail = store.tail_for(net_dgram_max_datagram);
    // MSG_TRUNC makes recv return the true length, so an oversized datagram can be told apart.
    ssize_t got = net_socket_calls.recv(socket, tail, net_dgram_max_datagram, MSG_DONTWAIT | MSG_TRUNC);
    int error = errno;
    if (did_io) *did_io = 1;
    if (got == -1) return receive_failed(error);
    counted.datagrams.add();
    if (got > static_cast<ssize_t>(net_dgram_max_datagram)) {
        counted.too_long.add();
        return 0;
    }
    store.append_committed(kept_of(tail, static_cast<uint32_t>(got)));
    return static_cast<int32_t>(got);
}

int32_t net_dgram_receiver::receive_failed(int error)
{
    if (net_call_must_wait(error)) return 0;
    errno = error;
    NET_ERROR_REPORT();
    fail();
    return 0;
}

uint32_t net_dgram_receiver::kept_of(const uint8_t *datagram, uint32_t length)
{
    if (!whole_frames_only) return length;
    const uint32_t kept = whole_frames_length(datagram, length);
    if (kept < length || length == 0) counted.bad_length.add();
    return kept;
}

bool net_dgram_receiver::taken_from(const struct sockaddr_in &sender, socklen_t length)
{
    // An address that is not IPv4 (none given, as a socket pair's) never lies in an IPv4
    // network: the check sees 0.0.0.0 for it.
    struct sockaddr_in checked = sender;
    if (length < sizeof checked || checked.sin_family != AF_INET) {
        memset(&checked, 0, sizeof checked);
        checked.sin_family = AF_INET;
    }
    return sender_check(sender_check_context, &checked);
}

void net_dgram_receiver::note_kernel_drops(const struct msghdr *message)
{
    for (const struct cmsghdr *c = CMSG_FIRSTHDR(message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<struct msghdr *>(message), const_cast<struct cmsghdr *>(c))) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL || c->cmsg_len < CMSG_LEN(sizeof(uint32_t)))
            continue;
        uint32_t dropped;
        memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        // The kernel's count is 32 bits wide and wraps; the difference does not care.
        counted.kernel_drops.add(dropped - kernel_drops_seen);
        kernel_drops_seen = dropped;
    }
}

int32_t net_dgram_receiver::step_batch(int32_t *did_io, bool *emptied)
{
    bool found_empty = true;  // no receive made: the owner's wait finds out
    int32_t result = step_with(did_io, true, [this, did_io, &found_empty] {
        return receive_batch(did_io, &found_empty, net_dgram_batch);
    });
    if (emptied) *emptied = found_empty;
    return result;
}

int32_t net_dgram_receiver::receive_batch(int32_t *did_io, bool *emptied, uint32_t most)
{
    const uint32_t room = store.free_space() / net_dgram_max_datagram;
    const uint32_t asked = room < most ? room : most;
    if (asked == 0) {  // datagrams wait in the socket until the owner drains the buffer
        *emptied = false;
        return 0;
    }
    // Each datagram lands in its own 1406-byte slot; the kept bytes are then packed together.
    uint8_t *slots = store.tail_for(asked * net_dgram_max_datagram);
    struct iovec parts[net_dgram_batch];
    struct mmsghdr messages[net_dgram_batch];
    struct sockaddr_in senders[net_dgram_batch];
    // Room for the kernel's drop count, which comes with a datagram when the socket asks for
    // it. The count only grows, so the first datagram of each batch tells enough: copying it
    // out for every datagram would cost the kernel more than everything else counted here.
    union {
        struct cmsghdr aligned;
        char bytes[CMSG_SPACE(sizeof(uint32_t))];
    } control;
    memset(messages, 0, sizeof messages);
    for (uint32_t i = 0; i < asked; ++i) {
        parts[i].iov_base = slots + static_cast<size_t>(i) * net_dgram_max_datagram;
        parts[i].iov_len = net_dgram_max_datagram;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        // Only a reader that checks senders has the kernel copy their addresses out.
        if (sender_check != nullptr) {
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        }
    }
    messages[0].msg_hdr.msg_control = control.bytes;
    messages[0].msg_hdr.msg_controllen = sizeof control.bytes;
    int got = net_socket_calls.recvmmsg(socket, messages, asked, MSG_DONTWAIT, nullptr);
    int error = errno;
    if (did_io) *did_io = 1;
    if (got == -1) {
        *emptied = net_call_must_wait(error);
        return receive_failed(error);
    }
    *emptied = static_cast<uint32_t>(got) < asked;
    uint32_t kept = 0, received = 0;
    counted.datagrams.add(static_cast<uint32_t>(got));
    for (int i = 0; i < got; ++i) {
        const uint32_t length = messages[i].msg_len;
        if (messages[i].msg_hdr.msg_controllen != 0) note_kernel_drops(&messages[i].msg_hdr);
        if (sender_check != nullptr && !taken_from(senders[i], messages[i].msg_hdr.msg_namelen)) {
            counted.refused_senders.add();
            continue;
        }
        // A datagram longer than 1406 bytes is dropped, as by step.
        if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) || length > net_dgram_max_datagram) {
            counted.too_long.add();
            continue;
        }
        received += length;
        const uint8_t *slot = slots + static_cast<size_t>(i) * net_dgram_max_datagram;
        const uint32_t keep = kept_of(slot, length);
        if (slots + kept != slot) memmove(slots + kept, slot, keep);
        kept += keep;
    }
    store.append_committed(kept);
    return static_cast<int32_t>(received);
}

net_dgram_reader::net_dgram_reader() : net_dgram_receiver(buffer, sizeof buffer, false), buffer{} {}

int net_dgram_frame_receiver::open(int fd, int scramble_flag, int check_serial_flag)
{
    if (fd == -1) return 0;
    scramble = scramble_flag;
    check_serial = check_serial_flag;
    opened_on(fd);
    return 1;
}

void net_dgram_frame_receiver::reset()
{
    store.clear();
    last_serial = 0;
}

int net_dgram_frame_receiver::read_frame(void *destination, int *length, uint32_t destination_size)
{
    const uint32_t limit = destination_size < net_dgram_max_payload ? destination_size : net_dgram_max_payload;
    while (store.held() >= net_dgram_frame_header) {
        const uint8_t *frame = store.front();
        const uint16_t crc = get_be16(frame);
        const uint32_t n = get_be16(frame + 2);
        const uint16_t serial = get_be16(frame + 4);
        const uint8_t *payload = frame + net_dgram_frame_header;
        const uint32_t frame_size = n + net_dgram_frame_header;
        // Only whole frames are kept (see receive); this guards the buffer all the same.
        if (store.held() < frame_size) {
            store.clear();
            return 0;
        }
        if (check_serial && !serial_is_new(serial, last_serial)) {
            log_trace("UDP SER ERROR %d VS %d", serial, last_serial);
            counted.old_serial.add();
            store.consume(frame_size);
            continue;
        }
        // A payload the caller cannot take is as unusable as a damaged one.
        if (n > limit || crc16(payload, n) != crc) {
            log_trace("UDP CRC ERROR");
            (n > limit ? counted.bad_length : counted.bad_crc).add();
            store.consume(frame_size);
            continue;
        }
        if (scramble)
            unscramble_payload(static_cast<uint8_t *>(destination), payload, n);
        else if (n)
            memcpy(destination, payload, n);
        *length = static_cast<int>(n);
        last_serial = serial;
        store.consume(frame_size);
        return 1;
    }
    return 0;
}

// ---- writers --------------------------------------------------------------------------------

int net_dgram_sender::open(int fd, const struct sockaddr_in *to)
{
    memcpy(&destination, to, sizeof destination);
    opened_on(fd);
    return 1;
}

int32_t net_dgram_sender::send_front(uint32_t bytes, int32_t *did_io)
{
    ssize_t sent = net_socket_calls.sendto(socket, store.front(), bytes, MSG_DONTWAIT,
                                           reinterpret_cast<const struct sockaddr *>(&destination),
                                           sizeof destination);
    int error = errno;
    if (did_io) *did_io = 1;
    if (sent == -1) {
        if (net_call_must_wait(error)) return 0;
        errno = error;
        NET_ERROR_REPORT();
        fail();
        return 0;
    }
    if (sent <= 0) return 0;
    store.consume(static_cast<uint32_t>(sent));
    return static_cast<int32_t>(sent);
}

net_dgram_writer::net_dgram_writer() : net_dgram_sender(buffer, sizeof buffer), buffer{} {}

int net_dgram_writer::write(const void *source, uint32_t n)
{
    if (n > store.free_space()) {
        log_trace("send: buffer over");
        return 0;
    }
    store.append(source, n);
    return 1;
}

int32_t net_dgram_writer::step(int32_t *did_io)
{
    return step_with(did_io, false, [this, did_io]() -> int32_t {
        if (store.held() == 0) return 0;
        return send_front(store.held(), did_io);
    });
}

int net_dgram_frame_sender::open(int fd, int scramble_flag, const struct sockaddr_in *to)
{
    scramble = scramble_flag;
    return net_dgram_sender::open(fd, to);
}

void net_dgram_frame_sender::reset()
{
    store.clear();
    next_serial = 1;
}

int net_dgram_frame_sender::write_frame(const void *payload, uint32_t n)
{
    // Such a frame could never leave in one datagram and would block the queue behind it.
    if (n > net_dgram_max_payload) return 0;
    const uint32_t frame_size = n + net_dgram_frame_header;
    if (frame_size > store.free_space()) {
        log_trace("send: buffer over");
        return 0;
    }
    uint8_t *frame = store.tail_for(frame_size);
    uint8_t *body = frame + net_dgram_frame_header;
    put_be16(frame + 2, n);
    put_be16(frame + 4, next_serial);
    ++next_serial;
    if (scramble)
        scramble_payload(body, static_cast<const uint8_t *>(payload), n);
    else if (n)
        memcpy(body, payload, n);
    put_be16(frame, crc16(body, n));
    store.append_committed(frame_size);
    return 1;
}

int32_t net_dgram_frame_sender::step(int32_t *did_io)
{
    return step_with(did_io, false, [this, did_io]() -> int32_t {
        const uint32_t held = store.held();
        if (held == 0) return 0;
        // The longest run of whole frames at the front that fits one datagram.
        const uint8_t *front = store.front();
        uint32_t total = 0;
        while (total < held) {
            uint32_t frame_size = get_be16(front + total + 2) + net_dgram_frame_header;
            if (total + frame_size > net_dgram_max_datagram) break;
            total += frame_size;
        }
        return send_front(total, did_io);
    });
}
