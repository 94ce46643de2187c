/*
 * Moves bytes without blocking between a store and a socket, or a transport when one is set, under
 * the shared status machine. open() requests IDLE, the next step() sees the opened flag and
 * requests ACTIVE, and only the step after that transfers. A peer close or hard error moves the
 * stream to CLOSE or ERROR, where steps return 0. Readers either hand out exact byte counts under
 * a fill limit or split frames whose first two bytes give the payload length big-endian; writers
 * queue bytes or such frames. declare_wait tells the waiter which events the next step needs.
 */
#include "network/system/net_stream_io.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include "network/system/net_crc.h"
#include "network/system/net_logging.h"
#include "network/system/net_socket_calls.h"
#include "network/system/net_thread.h"

static const char source_path[] = "network/system/net_stream_io";

namespace {

// MSG_DONTWAIT keeps each call non-blocking whatever the socket's mode; MSG_NOSIGNAL makes a write
// to a closed peer fail with EPIPE instead of raising SIGPIPE.
constexpr int transfer_flags = MSG_DONTWAIT | MSG_NOSIGNAL;

// Zero, a negative value or anything past the buffer means the whole buffer, so open(fd, 0) reads
// up to the full capacity.
uint32_t clamp_limit(int limit)
{
    if (limit < 1 || static_cast<uint32_t>(limit) > net_stream_buffer_size) return net_stream_buffer_size;
    return static_cast<uint32_t>(limit);
}

// Room left under a limit. Bytes kept across a re-open may exceed a lowered limit: no room.
uint32_t room_under(uint32_t limit, uint32_t held) { return held < limit ? limit - held : 0; }

}  // namespace

// ---- state machine ----

void net_stream_object::opened_on(int fd)
{
    socket = fd;
    opened = 1;
    machine.request(STREAM_IDLE);
}

template <typename Transfer>
int32_t net_stream_object::step_with(int32_t *did_io, bool reader, Transfer transfer)
{
    // did_io is cleared first and set by the transfer only when a socket call was made, even one
    // that must wait.
    if (did_io) *did_io = 0;
    bool entered = machine.enter_next();
    // The trace names the object by the low 32 bits of its address.
    unsigned self = static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
    switch (machine.status) {
    case STREAM_IDLE:
        if (opened) machine.request(STREAM_ACTIVE);
        return 0;
    case STREAM_ACTIVE:
        return transfer();
    case STREAM_CLOSE:
        if (entered) {
            if (reader)
                log_trace("0x%08x, STREAM READ: CLOSE", self);
            else
                log_trace("0x%08x, STREAM WRITE: CLOSE", self);
        }
        return 0;
    case STREAM_ERROR:
        if (entered) {
            if (reader)
                log_trace("0x%08x, STREAM READ: ERROR", self);
            else
                log_trace("0x%08x, STREAM WRITE: ERROR", self);
        }
        return 0;
    default:
        return 0;
    }
}

void net_stream_object::declare_wait_for(net_waiter &waiter, short active_events) const
{
    // A pending change makes the next step do work without any event, so the waiter must not
    // sleep.
    if (machine.entering) {
        waiter.no_wait();
        return;
    }
    // With no events there is nothing to wait for: a full reader or an empty writer adds no
    // descriptor.
    if (machine.status != STREAM_ACTIVE || active_events == 0) return;
    if (transport != nullptr)
        transport->declare_wait(waiter, socket, active_events);
    else
        waiter.watch(socket, active_events);
}

ssize_t net_stream_object::receive_call(void *buffer, size_t length)
{
    if (transport != nullptr) return transport->receive(buffer, length);
    return net_socket_calls.recv(socket, buffer, length, transfer_flags);
}

ssize_t net_stream_object::send_call(const void *buffer, size_t length)
{
    if (transport != nullptr) return transport->send(buffer, length);
    return net_socket_calls.send(socket, buffer, length, transfer_flags);
}

// ---- readers ----

int32_t net_stream_receiver::receive(uint32_t room, int32_t *did_io)
{
    if (room == 0) return 0;  // full: the bytes wait in the socket
    ssize_t n = receive_call(store.tail_for(room), room);
    // errno is saved at once, before anything else can change it, and put back just before the
    // report, which prints errno's text.
    int error = errno;
    if (did_io) *did_io = 1;
    if (n > 0) {
        store.append_committed(static_cast<uint32_t>(n));
        return static_cast<int32_t>(n);
    }
    if (n == 0) {  // the peer closed the connection
        machine.request(STREAM_CLOSE);
        return 0;
    }
    if (net_call_must_wait(error)) return 0;
    errno = error;
    NET_ERROR_REPORT();
    failed_with = error;
    machine.request(STREAM_ERROR);
    return 0;
}

net_stream_reader::net_stream_reader() : net_stream_receiver(buffer, sizeof buffer), buffer{} {}

int net_stream_reader::open(int fd, int fill_limit)
{
    if (fd == -1) return 0;
    // open leaves the store as it is, so bytes held from before a re-open stay readable;
    // room_under covers a limit now below them.
    limit = clamp_limit(fill_limit);
    failed_with = 0;
    opened_on(fd);
    return 1;
}

int32_t net_stream_reader::step(int32_t *did_io)
{
    return step_with(did_io, true, [&] { return receive(room_under(limit, store.held()), did_io); });
}

void net_stream_reader::declare_wait(net_waiter &waiter) const
{
    declare_wait_for(waiter, room_under(limit, store.held()) > 0 ? POLLIN : 0);
}

uint32_t net_stream_reader::read_exact(void *destination, uint32_t n)
{
    // All or nothing: with fewer than n bytes held, nothing is taken and 0 is returned, so a
    // caller can wait for a whole record.
    if (store.held() == 0 || store.held() < n) return 0;
    return store.take(destination, n);
}

int net_stream_frame_receiver::open(int fd, int scramble_payloads)
{
    if (fd == -1) return 0;
    scramble = scramble_payloads;
    opened_on(fd);
    return 1;
}

uint32_t net_stream_frame_receiver::front_length() const
{
    const uint8_t *front = store.front();
    return static_cast<uint32_t>(front[0]) << 8 | front[1];
}

int32_t net_stream_frame_receiver::step(int32_t *did_io)
{
    return step_with(did_io, true, [&]() -> int32_t {
        // Such a frame could only complete in a larger buffer: end the connection rather than
        // wait forever with a full buffer.
        if (store.held() >= net_stream_frame_header &&
            front_length() + net_stream_frame_header > store.size()) {
            machine.request(STREAM_ERROR);
            return 0;
        }
        return receive(store.free_space(), did_io);
    });
}

void net_stream_frame_receiver::declare_wait(net_waiter &waiter) const
{
    declare_wait_for(waiter, store.free_space() > 0 ? POLLIN : 0);
}

bool net_stream_frame_receiver::frame_ready() const
{
    // Needs more than the header bytes and the whole announced payload; the length is read only
    // after the first check shows the header is in.
    return store.held() > net_stream_frame_header &&
           store.held() >= front_length() + net_stream_frame_header;
}

// Copies out the front frame when its payload fits destination_size and returns 1 with *length
// set; a ready frame that does not fit is dropped and the loop moves on, so 0 means no ready frame
// is left, perhaps after some were dropped. The copy comes before consume because payload points
// into the store.
int net_stream_frame_receiver::read_frame(void *destination, int *length, uint32_t destination_size)
{
    while (frame_ready()) {
        uint32_t payload_length = front_length();
        const uint8_t *payload = store.front() + net_stream_frame_header;
        if (payload_length <= destination_size) {
            uint8_t *out = static_cast<uint8_t *>(destination);
            if (scramble)
                unscramble_payload(out, payload, payload_length);
            else if (payload_length)
                memcpy(out, payload, payload_length);
            *length = static_cast<int>(payload_length);
            store.consume(payload_length + net_stream_frame_header);
            return 1;
        }
        store.consume(payload_length + net_stream_frame_header);  // too long for the caller
    }
    return 0;
}

int net_stream_frame_receiver::ready_length() const
{
    // Gives -1 when no whole frame is held, else the payload length, so a caller can size its
    // buffer before read_frame or drop the frame with skip_frame.
    return frame_ready() ? static_cast<int>(front_length()) : -1;
}

void net_stream_frame_receiver::skip_frame()
{
    if (frame_ready()) store.consume(front_length() + net_stream_frame_header);
}

// ---- writers ----

template <typename Sent>
int32_t net_stream_sender::send_all(int32_t *did_io, Sent sent)
{
    if (store.held() == 0) return 0;
    ssize_t n = send_call(store.front(), store.held());
    int error = errno;
    if (did_io) *did_io = 1;
    if (n > 0) {
        // sent runs before consume because count_sent reads length fields that consume would drop
        // from the front; a partial send leaves the rest at the front for the next step.
        sent(static_cast<uint32_t>(n));
        store.consume(static_cast<uint32_t>(n));
        return static_cast<int32_t>(n);
    }
    if (n == 0 || net_call_must_wait(error)) return 0;
    errno = error;
    NET_ERROR_REPORT();
    // EPIPE, meaning the peer closed, ends the stream as CLOSE; any other hard error ends it as
    // ERROR.
    machine.request(error == EPIPE ? STREAM_CLOSE : STREAM_ERROR);
    return 0;
}

void net_stream_sender::declare_wait(net_waiter &waiter) const
{
    declare_wait_for(waiter, store.held() > 0 ? POLLOUT : 0);
}

int32_t net_stream_sender::step(int32_t *did_io)
{
    return step_with(did_io, false, [&] { return send_all(did_io, [](uint32_t) {}); });
}

net_stream_writer::net_stream_writer() : net_stream_sender(buffer, sizeof buffer), buffer{} {}

int net_stream_writer::open(int fd, int fill_limit)
{
    limit = clamp_limit(fill_limit);
    opened_on(fd);
    return 1;
}

int net_stream_writer::write(const void *source, uint32_t n)
{
    // All or nothing: with limit 4096 and 4000 bytes held, 200 bytes are refused with 0, and the
    // log line gives the three sizes.
    if (n > room_under(limit, store.held())) {
        log_printf("SIZ=%d, BUFSIZ=%d, READSIZE=%d", static_cast<int>(n), static_cast<int>(limit),
                   static_cast<int>(store.held()));
        log_trace("send: buffer over");
        return 0;
    }
    store.append(source, n);
    return 1;
}

int net_stream_frame_sender::open(int fd, int scramble_payloads)
{
    scramble = scramble_payloads;
    opened_on(fd);
    return 1;
}

int32_t net_stream_frame_sender::step(int32_t *did_io)
{
    return step_with(did_io, false,
                     [&] { return send_all(did_io, [&](uint32_t n) { count_sent(n); }); });
}

void net_stream_frame_sender::reset()
{
    net_stream_sender::reset();
    frames_pending = 0;
    front_left = 0;
}

// Walks the frames the n sent bytes end; their length fields are still in the buffer.
void net_stream_frame_sender::count_sent(uint32_t n)
{
    const uint8_t *bytes = store.front();
    uint32_t at = 0;
    // front_left is 0 exactly at a frame's start, where its length field lies; it carries over
    // between calls because after consume the front may be mid-frame. Example: payloads 3 and 5
    // with n = header + 4 complete the first frame and leave front_left at header + 4.
    while (n > 0 && frames_pending > 0) {
        if (front_left == 0)
            front_left = ((static_cast<uint32_t>(bytes[at]) << 8) | bytes[at + 1]) +
                         net_stream_frame_header;
        uint32_t taken = n < front_left ? n : front_left;
        front_left -= taken;
        at += taken;
        n -= taken;
        if (front_left == 0) --frames_pending;
    }
}

int net_stream_frame_sender::write_frame(const void *payload, uint32_t n)
{
    if (n > net_stream_max_payload) return 0;  // the length field could not carry it
    uint32_t frame_size = n + net_stream_frame_header;
    if (frame_size > store.free_space()) {
        log_trace("send: buffer over");
        return 0;
    }
    // The frame is built in place at the tail and committed only once the header and payload are
    // written.
    uint8_t *frame = store.tail_for(frame_size);
    // The length field holds the payload length, big-endian: n = 300 writes 0x01 0x2C.
    frame[0] = static_cast<uint8_t>(n >> 8);
    frame[1] = static_cast<uint8_t>(n);
    const uint8_t *in = static_cast<const uint8_t *>(payload);
    if (scramble)
        scramble_payload(frame + net_stream_frame_header, in, n);
    else if (n)
        memcpy(frame + net_stream_frame_header, in, n);
    store.append_committed(frame_size);
    ++frames_pending;
    return 1;
}
