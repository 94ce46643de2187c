// A file transfer server for tests: listens on TCP (port 32400 unless told otherwise), serves
// one file for every download request and takes uploads, each connection on its own thread.
// A script makes it misbehave: close early, announce a wrong size, stay silent, or hold a
// connection at a given point until the test releases it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What one connection brought, as far as it got.
struct fake_transd_session {
    int command = -1;  // 1 download, 2 upload; -1 while nothing has arrived
    // Download request.
    std::string path;
    uint32_t block_size = 0;
    uint32_t delay_ns = 0;
    uint32_t bytes_sent = 0;  // file bytes written to the client
    bool end_byte = false;    // the client's 0xFF arrived after the file
    // Upload.
    std::string name;
    std::string directory;
    bool size_arrived = false;
    uint32_t size = 0;
    std::string data;
    // The client closed its side (seen by a read returning 0 or a reset).
    bool client_closed = false;
    bool finished = false;  // the server has closed this connection
};

struct fake_transd_script {
    std::string content;  // served for any download path
    // Size announced for a download; -1: the content's size.
    int64_t announce = -1;
    // File bytes sent before the server closes; -1: the whole content, then it waits for the
    // end byte and closes.
    int64_t send_limit = -1;
    // Upload bytes taken before the server closes; -1: the whole file.
    int64_t receive_limit = -1;
    // Send nothing after the request (not even the size); keep the connection until the
    // client closes it.
    bool silent = false;
    // Stop after this many file bytes (-1: never) and wait for release() or the client's close.
    int64_t hold_at = -1;
    // After a complete download and its end byte, or a complete upload, wait for release()
    // or the client's close before closing.
    bool hold_before_close = false;
    size_t chunk = 4096;  // bytes per send call
};

class fake_transd_server {
public:
    explicit fake_transd_server(fake_transd_script script, uint16_t port = 32400);
    ~fake_transd_server();
    fake_transd_server(const fake_transd_server &) = delete;
    fake_transd_server &operator=(const fake_transd_server &) = delete;

    // False when the port could not be bound.
    bool listening() const { return listen_fd >= 0; }
    // Lets one hold (the next one to look, or one that waits now) go on.
    void release();
    // A copy of every connection's record so far, in the order they were accepted.
    std::vector<fake_transd_session> sessions();
    // Waits (at most `timeout`) until `done` holds for the records; returns whether it did.
    bool wait_for(const std::function<bool(const std::vector<fake_transd_session> &)> &done,
                  std::chrono::milliseconds timeout);

private:
    void accept_loop();
    void serve(int fd, size_t index);
    void serve_download(int fd, size_t index);
    void serve_upload(int fd, size_t index);
    bool receive_exact(int fd, void *out, size_t n, size_t index);
    bool send_all(int fd, const void *data, size_t n);
    void hold(int fd, size_t index);
    bool take_release();
    void update(size_t index, const std::function<void(fake_transd_session &)> &change);

    fake_transd_script script;
    int listen_fd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> releases{0};  // hold()s allowed to go on
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<fake_transd_session> records;
    std::vector<std::thread> workers;
    std::thread acceptor;
};
