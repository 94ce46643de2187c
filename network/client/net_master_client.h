// The master-server client: keeps a machine connected to the master server and carries binary
// messages both ways, one stream frame per message, each behind the common header. Answers are
// matched to requests by the header's send_id; server messages of its own accord carry 0.
//
// On every connection the connection thread first asks the enumeration service on the master's
// host for the machine's satellite ID (by the eth0 hardware address text), then queues the
// hello; from then on the ID is stamped into every message sent.
//
// Who calls what: the connection thread runs the hooks; any number of application threads call
// the public operations, which take one lock at a time and return at once. No lock is held
// while a hook of the base runs, and no operation holds two locks.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "network/client/net_connect_thread.h"
#include "network/system/net_data_holder.h"
#include "network/system/net_lock.h"
#include "network/system/net_stream_io.h"
#include "network/system/net_time.h"

class net_master_client : public net_connect_thread {
public:
    static constexpr int message_size = 1408;       // every message sent or taken
    static constexpr int kick_capacity = 64;
    static constexpr long heartbeat_seconds = 10;    // without sending
    static constexpr long idle_seconds = 40;         // more than this without receiving ends it
    static constexpr long kick_expiry_seconds = 150;

    net_master_client();
    // The owner stops the thread first.
    ~net_master_client() override;

    // 1 when the message was queued, with its send_id stored through `send_id_out` (when not
    // null: a request, numbered by next_send_id; null: a notice with send_id 0). 0 when the
    // writer is full (the drawn send_id is lost) or when `format` describes more than 1408
    // bytes (logged; nothing drawn); `*send_id_out` is then untouched.
    int send(int *send_id_out, const char *format, ...);
    int vsend(int *send_id_out, const char *format, va_list args);
    // 1 when the oldest held message with this send_id (nonzero: an answer; 0: a server
    // message) was unpacked with `format` and removed; 0 when none is held or `format`
    // describes more than 1408 bytes (logged). The variables are untouched on 0. A B field
    // longer than 1312 bytes leaves the items behind it zero, as unpack_message says.
    int receive(int send_id, const char *format, ...);
    int vreceive(int send_id, const char *format, va_list args);
    // 1 when a message with this send_id is held, else 0.
    int has_message(int send_id);
    // The type byte (0..255) of the oldest held message with this send_id, or -1.
    int peek_type(int send_id);
    // Gives up a request: its held answer is removed, or a later one will be dropped (for 150 s).
    // Always 1.
    int kick(int send_id);
    // The next send_id: 1..65535, then 1 again; never 0.
    int next_send_id();
    // The send_id the next draw gives.
    int get_send_id();
    // The next draw gives the low 16 bits of n, or 1 when they are 0.
    void set_send_id(int n);

protected:
    int on_connect(int read_fd, int write_fd) override;
    int on_disconnect() override;
    int on_online() override;

private:
    struct kick_entry {
        int send_id;
        net_time given_up;
    };

    net_data_holder &holder_for(int send_id) { return send_id ? reply_holder : server_holder; }
    net_rwlock &holder_lock_for(int send_id) { return send_id ? reply_lock : server_lock; }

    int build_header(uint8_t *message, int send_id);
    int queue_frame(const uint8_t *message, int length);
    int query_satellite_id(int socket);
    void queue_hello();

    void expire_kicks();
    // Takes the next complete frame into `message`; 1 with its length, 0 when none is complete.
    int take_frame(uint8_t *message, int *length);
    void file_message(const uint8_t *message, int length);
    bool take_kick_entry(int send_id);
    bool remove_held_answer(int send_id);
    void remove_kick_entry(int index);
    int step_writer_or_heartbeat(bool reader_did_io);
    void declare_wait();
    // `moment` names when, for the log line that counts what was dropped.
    void empty_buffers(const char *moment);

    net_rwlock reader_lock;
    net_rwlock writer_lock;
    net_rwlock reply_lock;
    net_rwlock server_lock;
    net_rwlock send_id_lock;
    net_rwlock kick_lock;
    net_stream_frame_reader reader;  // reader_lock
    net_stream_frame_writer writer;  // writer_lock
    net_data_holder reply_holder;    // reply_lock: answers (send_id not 0)
    net_data_holder server_holder;   // server_lock: server messages (send_id 0)
    // Connection thread only.
    net_time last_receive;
    net_time last_send;
    // kick_lock: requests given up before their answer came, oldest first.
    kick_entry kick_list[kick_capacity];
    int kick_count;
    uint16_t send_id_counter;  // send_id_lock
    // Written by the connection thread on each connect, read by senders on any thread.
    std::atomic<int32_t> satellite_id;
};
