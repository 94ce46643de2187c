// Client of the byte-command (vendle) service: sends single command bytes and, when the
// server closes the connection, queues every byte of its answer as one reply value. The
// server's close does not end the connection; the caller does.
//
// A server that sends nothing for the answer time-out (default 10 s, set_answer_timeout) while
// a command's answer is outstanding ends the connection: "Connection timed out" is reported as
// for a failed connect, what arrived of that answer is dropped, and the caller sees the
// connection go offline without a reply.
//
// Who calls what: send_command and get_reply on any caller thread; the hooks on the
// connection thread. reader_lock guards the reader, the take buffer and the reply queue,
// writer_lock the writer; no operation holds both.
#pragma once

#include <stdint.h>

#include "network/client/net_answer_timer.h"
#include "network/client/net_connect_thread.h"
#include "network/system/net_lock.h"
#include "network/system/net_stream_io.h"

// First-in first-out queue of up to 64 reply values in one heap array.
class reply_array {
public:
    static constexpr int32_t default_capacity = 64;

    reply_array() = default;
    virtual ~reply_array();
    reply_array(const reply_array &) = delete;
    reply_array &operator=(const reply_array &) = delete;

    // Makes the array (once); until then the queue holds nothing and takes nothing.
    void allocate();
    // true when appended; false when there is no array or it is full.
    bool push(int32_t value);
    // true when a value is held. With `value` given, the oldest is stored there and removed;
    // with null nothing is removed.
    bool pop(int32_t *value);

private:
    int32_t *values = nullptr;
    int32_t capacity = 0;
    int32_t count = 0;
};

class net_vendle_client : public net_connect_thread {
public:
    static constexpr int default_answer_timeout = 10;  // seconds

    net_vendle_client();
    ~net_vendle_client() override;

    // true when the byte (the low 8 bits of `value`) was queued; false when the writer has
    // no room left under its 256-byte limit.
    bool send_command(int value);
    // true when a reply value is queued: with `value` given the oldest is stored there and
    // removed; with null it only looks. false when the queue is empty.
    bool get_reply(int *value);
    // Any thread: whole seconds without a byte from the server, while a command's answer is
    // outstanding, after which the connection ends; taken at the next pass. Below 1 means 1.
    void set_answer_timeout(int seconds);

protected:
    int on_connect(int read_fd, int write_fd) override;
    int on_disconnect() override;
    int on_online() override;
    // Connection thread, no lock held: the server's close has completed an answer, which now
    // settles the commands made before it was seen. Nothing here; a test queues a command in
    // this moment to show that it is still timed.
    virtual void after_answer_closed() {}

private:
    void collect_answer();
    // Queues the collected answer's bytes; what does not fit is dropped with a log line.
    void queue_answer();
    void forget_answer();
    // true when the answer time-out has run out (reported); declares its deadline otherwise.
    bool answer_overdue(bool bytes_arrived);

    net_rwlock reader_lock;
    net_rwlock writer_lock;
    // The answer of this connection so far: its first bytes, and how many more came.
    uint8_t take_buffer[65536];
    uint32_t answer_held;
    uint32_t answer_lost;
    net_stream_reader reader;
    net_stream_writer writer;
    reply_array replies;
    net_answer_timer answer_timer{default_answer_timeout};
    bool answer_closed = false;  // connection thread: the server's close has been seen
};
