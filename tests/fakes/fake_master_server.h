// Test peer: the master server. Listens on TCP (an ephemeral port of one address), takes one
// client connection at a time, splits what the client sends into stream frames (2-byte
// big-endian length, then the message) and records them. A test scripts everything else:
// answers (at once, late, twice), server messages, heartbeats, raw bytes, silence, closing.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using fake_bytes = std::vector<uint8_t>;

// A message with the common header: send_id, 0xFFFF, satellite 0, 0xFFFF, 0xFF, the type byte,
// then `body`.
fake_bytes fake_message(int send_id, int type, const fake_bytes &body = {});
// The header fields of a message the client sent.
int fake_send_id(const fake_bytes &message);
int fake_type(const fake_bytes &message);
int fake_satellite_id(const fake_bytes &message);

class fake_master_server {
public:
    explicit fake_master_server(const char *address = "127.0.0.1");
    ~fake_master_server();
    fake_master_server(const fake_master_server &) = delete;
    fake_master_server &operator=(const fake_master_server &) = delete;

    bool listening() const { return listen_fd != -1; }
    int port() const { return bound_port; }

    // Every request (a frame with a nonzero send_id) is answered with a copy of itself, `copies`
    // times, as soon as it arrives. 0 (the default) answers nothing by itself.
    void set_echo_answers(int copies) { echo_copies = copies; }

    // The messages the client sent, in order, over all its connections.
    std::vector<fake_bytes> frames();
    // True once `count` frames have come, false when `timeout` passed first.
    bool wait_frames(size_t count, std::chrono::milliseconds timeout);
    // Connections accepted so far, and how many of them are over (closed by either side).
    int accepted() const { return accepted_count; }
    int ended() const { return ended_count; }
    bool wait_accepted(int count, std::chrono::milliseconds timeout);
    bool wait_ended(int count, std::chrono::milliseconds timeout);

    // Writes to the current connection; false when there is none or the send failed.
    bool send_frame(const fake_bytes &message);
    bool send_raw(const fake_bytes &bytes);
    bool send_heartbeat() { return send_frame(fake_message(0, 0)); }
    // Ends the current connection from the server's side.
    void close_connection();

private:
    void serve();
    void take_frames();
    bool send_locked(const uint8_t *bytes, size_t length);

    int listen_fd = -1;
    int bound_port = 0;
    std::atomic<int> echo_copies{0};
    std::atomic<int> accepted_count{0};
    std::atomic<int> ended_count{0};
    std::atomic<bool> stopping{false};

    std::mutex mutex;  // the connection's descriptor, sending, and the recorded frames
    int connection_fd = -1;
    fake_bytes pending;
    std::vector<fake_bytes> received;
    std::thread thread;
};
