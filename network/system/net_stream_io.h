// Buffered, non-blocking TCP readers and writers, stepped by their owner's loop. The raw pair
// moves bytes; the frame pair moves stream frames: a 2-byte big-endian length, then the
// payload, frames back to back with nothing between them.
//
// Who owns what: the owner connects and closes the socket; these objects only use it. Each
// object belongs to one connection and is called from its owner's thread or under its
// owner's lock.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "network/system/net_io_buffer.h"
#include "network/system/net_status.h"

class net_waiter;

enum net_stream_status {
    STREAM_IDLE = 0,
    STREAM_ACTIVE = 1,
    STREAM_CLOSE = 2,
    STREAM_ERROR = 3,
};

constexpr uint32_t net_stream_buffer_size = 65536;
constexpr uint32_t net_stream_frame_header = 2;
// The length field has 16 bits.
constexpr uint32_t net_stream_max_payload = 65535;

// What carries a stream object's bytes when something stands between it and the socket (an
// encrypted session). Called from the stream object's steps only, so from its owner's thread.
class net_stream_transport {
public:
    // As recv / send with MSG_DONTWAIT: the count moved; 0 from receive when the peer ended
    // the stream; -1 with errno EAGAIN (or EINTR) when the call must wait, any other errno a
    // failure (EPIPE: the peer has gone).
    virtual ssize_t receive(void *buffer, size_t length) = 0;
    virtual ssize_t send(const void *buffer, size_t length) = 0;
    // Declares on `waiter` what the next receive (`events` POLLIN) or send (POLLOUT) needs of
    // the socket `fd`; it may need the other direction, or nothing at all (no wait).
    virtual void declare_wait(net_waiter &waiter, int fd, short events) const = 0;

protected:
    ~net_stream_transport() = default;
};

// The state machine and socket every stream object shares.
class net_stream_object {
public:
    int get_status() const { return machine.status; }
    // The steps move bytes through `carrier` instead of the socket; null (the default) goes
    // back to the socket. Not owned. Set it while the object is not being stepped.
    void set_transport(net_stream_transport *carrier) { transport = carrier; }

    net_stream_object(const net_stream_object &) = delete;
    net_stream_object &operator=(const net_stream_object &) = delete;

protected:
    net_stream_object() : machine(STREAM_IDLE) {}
    // Declares what the owner's wait watches for this object: `active_events` on the socket
    // while active, no wait while a status change is still to be stepped, else nothing.
    void declare_wait_for(net_waiter &waiter, short active_events) const;
    void opened_on(int fd);
    // Steps the machine; runs `transfer` in STREAM_ACTIVE. `reader` picks the trace texts.
    template <typename Transfer>
    int32_t step_with(int32_t *did_io, bool reader, Transfer transfer);

    // A transfer call: through the transport when one is set, else on the socket.
    ssize_t receive_call(void *buffer, size_t length);
    ssize_t send_call(const void *buffer, size_t length);

    net_status_machine machine;
    uint8_t opened = 0;
    int socket = -1;
    net_stream_transport *transport = nullptr;
};

// Reader side: receives whatever the socket has into the buffer.
class net_stream_receiver : public net_stream_object {
protected:
    net_stream_receiver(uint8_t *area, uint32_t capacity) : store(area, capacity) {}
    // One recv of at most `room` bytes; sorts the result into bytes, peer close or failure.
    int32_t receive(uint32_t room, int32_t *did_io);

    net_io_buffer store;

public:
    // The errno of the receive that sent the object to STREAM_ERROR; 0 before one failed.
    int failure_error() const { return failed_with; }

protected:
    int failed_with = 0;
};

// Raw byte reader; never holds more than its fill limit.
class net_stream_reader : public net_stream_receiver {
public:
    net_stream_reader();
    // 1, or 0 without any change when fd is -1. A limit outside 1..65536 means 65536.
    int open(int fd, int limit);
    // One step; returns the bytes received by this step's recv, or 0.
    int32_t step(int32_t *did_io = nullptr);
    void reset() { store.clear(); }
    bool has_data() const { return store.held() > 0; }
    // Copies and removes min(n, held) bytes from the front; returns the count (0 when empty).
    uint32_t read(void *destination, uint32_t n) { return store.take(destination, n); }
    // The held bytes in place, for an owner that hands them on without a copy; `discard`
    // then removes what it took from the front.
    const uint8_t *held_bytes() const { return store.front(); }
    uint32_t held_count() const { return store.held(); }
    void discard(uint32_t n) { store.consume(n); }
    // n when n bytes were copied and removed; 0 with nothing taken when fewer are held.
    uint32_t read_exact(void *destination, uint32_t n);
    // Input while there is room under the limit (see declare_wait_for).
    void declare_wait(net_waiter &waiter) const;

private:
    uint8_t buffer[net_stream_buffer_size];
    uint32_t limit = net_stream_buffer_size;
};

// Stream-frame reader core, written once for both buffer sizes.
class net_stream_frame_receiver : public net_stream_receiver {
public:
    // 1, or 0 without any change when fd is -1. `scramble` nonzero: payloads come scrambled
    // (scramble_payload) and are unscrambled on reading; it must match the writer's setting.
    int open(int fd, int scramble);
    // One step; returns the bytes received by this step's recv, or 0. A frame at the front
    // that could never fit the buffer sends the reader to STREAM_ERROR instead of stalling.
    int32_t step(int32_t *did_io = nullptr);
    void reset() { store.clear(); }
    // True when the frame at the front is complete.
    bool frame_ready() const;
    // 1 when a frame's payload was copied to `destination` and its length stored; else 0 with
    // nothing taken. Complete frames longer than `destination_size` are skipped whole, so
    // nothing is ever written past the destination.
    int read_frame(void *destination, int *length,
                   uint32_t destination_size = net_stream_max_payload);
    // The payload length of the complete frame at the front, or -1 when none is complete.
    int ready_length() const;
    // Removes the complete frame at the front without copying it (nothing when none is
    // complete); for an owner that reports a frame it cannot take before dropping it.
    void skip_frame();
    // Input while the buffer has room (see declare_wait_for).
    void declare_wait(net_waiter &waiter) const;

protected:
    net_stream_frame_receiver(uint8_t *area, uint32_t capacity) : net_stream_receiver(area, capacity) {}

    int32_t scramble = 0;

private:
    uint32_t front_length() const;
};

template <uint32_t Size>
class net_stream_frame_reader_of : public net_stream_frame_receiver {
public:
    net_stream_frame_reader_of() : net_stream_frame_receiver(buffer, Size), buffer{} {}

private:
    uint8_t buffer[Size];
};

using net_stream_frame_reader = net_stream_frame_reader_of<65536>;
using net_stream_frame_reader_big = net_stream_frame_reader_of<131072>;

// Writer side: queues bytes and sends the whole backlog with one send per step.
class net_stream_sender : public net_stream_object {
public:
    // One step; returns the bytes sent by this step's send, or 0. What the socket did not
    // take stays at the front for the next step.
    int32_t step(int32_t *did_io = nullptr);
    void reset() { store.clear(); }
    // Bytes queued and not yet taken by the socket.
    uint32_t pending() const { return store.held(); }
    // Room in the socket while bytes are queued (see declare_wait_for).
    void declare_wait(net_waiter &waiter) const;

protected:
    net_stream_sender(uint8_t *area, uint32_t capacity) : store(area, capacity) {}
    // One send of the whole backlog; `sent(n)` runs while the n bytes that left are still at
    // the front of the buffer.
    template <typename Sent>
    int32_t send_all(int32_t *did_io, Sent sent);

    net_io_buffer store;
};

// Raw byte writer; never holds more than its fill limit.
class net_stream_writer : public net_stream_sender {
public:
    net_stream_writer();
    // Always 1; the socket is not tested. A limit outside 1..65536 means 65536.
    int open(int fd, int limit);
    // 1 when the n bytes were appended; 0 with nothing appended when they exceed the room
    // left under the limit ("SIZ=%d, BUFSIZ=%d, READSIZE=%d" logged).
    int write(const void *source, uint32_t n);

private:
    uint8_t buffer[net_stream_buffer_size];
    uint32_t limit = net_stream_buffer_size;
};

// Stream-frame writer core, written once for both buffer sizes.
class net_stream_frame_sender : public net_stream_sender {
public:
    // Always 1; the socket is not tested. `scramble` nonzero: each payload is scrambled
    // (scramble_payload) before it is framed; the reader must unscramble.
    int open(int fd, int scramble);
    // 1 when the frame was appended; 0 with nothing appended when it does not fit the free
    // space ("send: buffer over" traced) or the payload exceeds 65535 bytes.
    int write_frame(const void *payload, uint32_t n);
    // As the raw writer's step, counting the frames that leave whole.
    int32_t step(int32_t *did_io = nullptr);
    void reset();
    // Frames queued and not yet wholly sent (one that left in part counts), so that an owner
    // that drops the queue can say how many messages it dropped.
    uint32_t pending_frames() const { return frames_pending; }

protected:
    net_stream_frame_sender(uint8_t *area, uint32_t capacity) : net_stream_sender(area, capacity) {}

    int32_t scramble = 0;

private:
    void count_sent(uint32_t n);

    uint32_t frames_pending = 0;
    uint32_t front_left = 0;  // bytes of the front frame still queued; 0: a frame starts there
};

template <uint32_t Size>
class net_stream_frame_writer_of : public net_stream_frame_sender {
public:
    net_stream_frame_writer_of() : net_stream_frame_sender(buffer, Size), buffer{} {}

private:
    uint8_t buffer[Size];
};

using net_stream_frame_writer = net_stream_frame_writer_of<65536>;
using net_stream_frame_writer_big = net_stream_frame_writer_of<131072>;
