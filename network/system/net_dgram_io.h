// Buffered, non-blocking UDP readers and writers, stepped by their owner's loop. The frame
// pair moves checked frames: crc16 (of the payload as sent), length, serial, payload; all
// big-endian; several whole frames per datagram, at most 1406 bytes a datagram.
//
// Who owns what: the owner creates, binds and closes the socket; these objects only use it.
// Each object is used by one thread at a time (its owner's loop, or under its owner's lock).
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "network/system/net_counter.h"
#include "network/system/net_io_buffer.h"
#include "network/system/net_status.h"

enum net_dgram_status {
    DGRAM_IDLE = 0,
    DGRAM_ACTIVE = 1,
    DGRAM_ERROR = 2,
};

constexpr uint32_t net_dgram_max_datagram = 1406;
constexpr uint32_t net_dgram_frame_header = 6;
constexpr uint32_t net_dgram_max_payload = net_dgram_max_datagram - net_dgram_frame_header;
// Datagrams one step_batch takes at most.
constexpr uint32_t net_dgram_batch = 32;

// The state machine and socket every datagram object shares.
class net_dgram_object {
public:
    // Each object's byte store points into its own buffer: a copy would share the original's.
    net_dgram_object(const net_dgram_object &) = delete;
    net_dgram_object &operator=(const net_dgram_object &) = delete;

    int get_status() const { return machine.status; }

protected:
    net_dgram_object() : machine(DGRAM_IDLE) {}
    // The cores are not polymorphic: objects are deleted only through their concrete class.
    ~net_dgram_object() = default;
    void opened_on(int fd);
    // Steps the machine; runs `transfer` in DGRAM_ACTIVE. `reader` picks the error trace.
    template <typename Transfer>
    int32_t step_with(int32_t *did_io, bool reader, Transfer transfer);
    void fail();  // error report already written: go to DGRAM_ERROR at the next step

    net_status_machine machine;
    uint8_t opened = 0;
    int socket = -1;
};

// What a reader took from its socket and dropped, since it was made. Written by the reader's
// own thread only; any thread may read them.
struct net_dgram_receive_counts {
    net_counter datagrams;  // every datagram a receive call took, dropped ones too
    net_counter too_long;   // datagrams over 1406 bytes, dropped whole
    // Bytes that are not a whole frame: a datagram's tail (or all of an empty datagram), one
    // per datagram; a frame longer than its reader's destination, one per frame.
    net_counter bad_length;
    net_counter bad_crc;     // frames
    net_counter old_serial;  // frames refused by the serial check
    // The kernel's count of datagrams it dropped for this socket (its queue was full), as the
    // first datagram of the last batch reported it (drops while a batch was queued show with
    // the next one): only batch receives on a socket with SO_RXQ_OVFL set learn it.
    net_counter kernel_drops;
    // Datagrams whose sender the owner's check refused, dropped whole before any byte was read.
    net_counter refused_senders;
};

// The owner's word on a datagram's sender: true to take the datagram. Called on the reader's
// thread, once per datagram, with the context given to check_senders.
using net_dgram_sender_check = bool (*)(void *context, const struct sockaddr_in *sender);

// Reader side: receives whole datagrams into a buffer of `capacity` bytes.
class net_dgram_receiver : public net_dgram_object {
public:
    const net_dgram_receive_counts &counts() const { return counted; }

    // 1, or 0 without any change when fd is -1.
    int open(int fd);
    // One step; returns the bytes received by this step's recv, or 0.
    int32_t step(int32_t *did_io = nullptr);
    // A step whose transfer takes up to net_dgram_batch datagrams (as many as the free space
    // holds) in one call, each kept as step keeps one. Returns the bytes received. `emptied`,
    // when given, tells whether the socket had fewer datagrams than were asked for (nothing
    // is left to take now), or is unknown because this step made no receive.
    int32_t step_batch(int32_t *did_io = nullptr, bool *emptied = nullptr);
    // From now on every datagram's sender is given to `check` first (null: every datagram is
    // taken, the default); a refused one is counted and dropped. Set while no step runs.
    void check_senders(net_dgram_sender_check check, void *context);

protected:
    net_dgram_receiver(uint8_t *area, uint32_t capacity, bool whole_frames_only)
        : store(area, capacity), whole_frames_only(whole_frames_only)
    {
    }
    ~net_dgram_receiver() = default;
    int32_t receive(int32_t *did_io);
    // Takes up to `most` datagrams (at most net_dgram_batch) in one call.
    int32_t receive_batch(int32_t *did_io, bool *emptied, uint32_t most);
    // Bytes of one received datagram of `length` bytes that are kept.
    // Counts what is dropped.
    uint32_t kept_of(const uint8_t *datagram, uint32_t length);
    // A receive call that failed with `error`: 0, and DGRAM_ERROR when it was a real failure.
    int32_t receive_failed(int error);
    // Takes the kernel's drop count from one received message's control data.
    void note_kernel_drops(const struct msghdr *message);
    // The sender check's word on one received datagram's sender (`length`: its address size).
    bool taken_from(const struct sockaddr_in &sender, socklen_t length);

    net_io_buffer store;
    net_dgram_receive_counts counted;
    uint32_t kernel_drops_seen = 0;  // the kernel's 32-bit count as last reported
    net_dgram_sender_check sender_check = nullptr;
    void *sender_check_context = nullptr;
    // Frame readers keep of each datagram only its run of whole frames: frames never span
    // datagrams, so whatever a datagram leaves behind is dropped with it and the next one
    // starts clean.
    bool whole_frames_only;
};

// Raw datagram reader: datagram boundaries are not kept.
class net_dgram_reader : public net_dgram_receiver {
public:
    net_dgram_reader();
    void reset() { store.clear(); }
    // Copies and removes min(n, held) bytes from the front; returns the count.
    uint32_t read(void *destination, uint32_t n) { return store.take(destination, n); }

private:
    uint8_t buffer[65536];
};

// Checked-frame reader core, written once for both buffer sizes.
class net_dgram_frame_receiver : public net_dgram_receiver {
public:
    // 1, or 0 without any change when fd is -1. `scramble` nonzero: payloads come scrambled
    // (scramble_payload) and are unscrambled on reading; it must match the sender's setting.
    // `check_serial` nonzero: a frame whose serial is not newer than the last one taken (a
    // duplicate or a late one) is dropped.
    int open(int fd, int scramble, int check_serial);
    void reset();
    // 1 when one frame's payload was copied to `destination` and its length stored; else 0.
    // The buffer holds whole frames only, so an empty frame (6 bytes) is delivered at once with
    // length 0, never kept back for bytes that will not come. Frames longer than `destination_size` (or than 1400 bytes) are dropped like a CRC
    // failure, so nothing is ever written past the destination.
    int read_frame(void *destination, int *length, uint32_t destination_size = net_dgram_max_payload);

protected:
    net_dgram_frame_receiver(uint8_t *area, uint32_t capacity) : net_dgram_receiver(area, capacity, true) {}
    ~net_dgram_frame_receiver() = default;

    int32_t scramble = 0;
    int32_t check_serial = 0;
    uint16_t last_serial = 0;
};

template <uint32_t Size>
class net_dgram_frame_reader_of : public net_dgram_frame_receiver {
public:
    net_dgram_frame_reader_of() : net_dgram_frame_receiver(buffer, Size), buffer{} {}
    net_dgram_frame_reader_of(const net_dgram_frame_reader_of &) = delete;
    net_dgram_frame_reader_of &operator=(const net_dgram_frame_reader_of &) = delete;

private:
    uint8_t buffer[Size];
};

using net_dgram_frame_reader = net_dgram_frame_reader_of<65536>;
using net_dgram_frame_reader_big = net_dgram_frame_reader_of<131072>;

// Writer side: queues bytes and sends them to a fixed destination.
class net_dgram_sender : public net_dgram_object {
public:
    // Always 1; the socket is not tested. Every datagram goes to `destination`.
    int open(int fd, const struct sockaddr_in *destination);

protected:
    net_dgram_sender(uint8_t *area, uint32_t capacity) : store(area, capacity) {}
    ~net_dgram_sender() = default;
    int32_t send_front(uint32_t bytes, int32_t *did_io);

    net_io_buffer store;
    struct sockaddr_in destination {};
};

// Raw datagram writer: the whole buffer goes out as one datagram.
class net_dgram_writer : public net_dgram_sender {
public:
    net_dgram_writer();
    void reset() { store.clear(); }
    // 1 when appended; 0 ("send: buffer over" traced) when n exceeds the free space.
    int write(const void *source, uint32_t n);
    int32_t step(int32_t *did_io = nullptr);

private:
    uint8_t buffer[65536];
};

// Checked-frame writer core, written once for both buffer sizes.
class net_dgram_frame_sender : public net_dgram_sender {
public:
    // Always 1. `scramble` nonzero: each payload is scrambled (scramble_payload) before it is
    // framed; the reader must unscramble. Every datagram goes to `destination`.
    int open(int fd, int scramble, const struct sockaddr_in *destination);
    void reset();
    // 1 when the frame was queued; 0 with nothing changed when it does not fit the free space
    // ("send: buffer over" traced) or could never be sent (payload above 1400 bytes).
    int write_frame(const void *payload, uint32_t n);
    // Sends the longest run of whole frames that fits one datagram.
    int32_t step(int32_t *did_io = nullptr);

protected:
    net_dgram_frame_sender(uint8_t *area, uint32_t capacity) : net_dgram_sender(area, capacity) {}
    ~net_dgram_frame_sender() = default;

    int32_t scramble = 0;
    uint16_t next_serial = 1;
};

template <uint32_t Size>
class net_dgram_frame_writer_of : public net_dgram_frame_sender {
public:
    net_dgram_frame_writer_of() : net_dgram_frame_sender(buffer, Size), buffer{} {}
    net_dgram_frame_writer_of(const net_dgram_frame_writer_of &) = delete;
    net_dgram_frame_writer_of &operator=(const net_dgram_frame_writer_of &) = delete;

private:
    uint8_t buffer[Size];
};

using net_dgram_frame_writer = net_dgram_frame_writer_of<65536>;
using net_dgram_frame_writer_big = net_dgram_frame_writer_of<131072>;
