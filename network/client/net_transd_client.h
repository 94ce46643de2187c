// File transfer client: copies one whole file between the local disk and a file transfer
// server on TCP port 32400, either fetching a remote file into a local directory (RECV) or
// sending a local file into a remote directory (SEND). A download is written to
// "<directory>/<base name>.tmp" and renamed to "<directory>/<base name>" only once every
// announced byte has arrived, is on the disk, and the connection has ended. The temporary file
// is always new to the job (see net_file_replace): anything already of that name (a file, a
// link) is left as it is and the job fails, logging "cannot create <path>: something of that
// name is in the way (left as it is)".
//
// Who owns what: the job parameters are written by the caller before the connect request and
// then read only by the connection thread, which runs the protocol, owns the socket and the
// local file. Callers touch only busy, failed and mode, under job_lock.
//
// An upload succeeds only when the server confirms it: the server closes the connection in
// order once it has the announced size, and only a close that comes after every byte was sent
// and acknowledged (the socket's send queue empty) counts. A reset, a close with bytes still
// unacknowledged or unsent, or 10 s without a close in which no byte was sent and none
// acknowledged (the socket's count of unacknowledged bytes did not go down), fails the job,
// with a log line saying how many bytes of the file were acknowledged. A middle box (a proxy) that
// takes the bytes and then closes in order cannot be told from the server: to this client, that
// is a confirmation.
//
// net_transd_pool owns two clients with their threads running and hands each job to a free one.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "network/client/net_connect_thread.h"
#include "network/system/net_file_replace.h"
#include "network/system/net_lock.h"
#include "network/system/net_stream_io.h"
#include "network/system/net_time.h"

class net_transd_client : public net_connect_thread {
public:
    enum transfer_mode { RECV = 1, SEND = 2 };

    static constexpr int server_port = 32400;
    static constexpr int connect_timeout_seconds = 20;
    static constexpr uint32_t block_max = 16384;  // bytes moved per block and per pass
    static constexpr int text_size = 128;         // every text field; 127 characters kept

    net_transd_client();
    // The thread must have been stopped. A job still running ends as at the connection's end
    // (local file closed, an unfinished download's temporary file removed); the socket closes.
    ~net_transd_client() override;

    // Starts a job: RECV fetches `path` (remote) into `directory` (local); SEND sends `path`
    // (local) into `directory` (remote). `host`: the server's name or address (port 32400).
    // `block_size`: bytes per uploaded block (16384 at most are used), and the block size
    // asked of the server for a download. `delay_ns`: a pause before each uploaded block, in nanoseconds
    // (0: none), also asked of the server for a download, to spare a slow link.
    // `abortable`: nonzero lets abort() end the job. true when the connect request was queued. false, with
    // nothing changed, while a job is busy or the connection has not gone back OFFLINE; false,
    // with failed set, when a RECV's path has an empty base name or "<directory>/<base>.tmp"
    // does not fit 127 characters.
    bool start_job(int mode, const char *host, const char *path, const char *directory,
                   unsigned int block_size, int delay_ns, int abortable);
    // RECV or SEND while a job is busy, else 0.
    int get_mode();
    // 0 when the job is not abortable or no job is busy; otherwise busy and failed are cleared
    // and the result is that of request_disconnect (1 queued, 0 refused).
    int abort();
    bool is_busy();
    bool is_failed();

protected:
    int on_connect(int read_fd, int write_fd) override;
    int on_disconnect() override;
    int on_online() override;
    void on_connect_error() override;

private:
    // Past the last phase of both modes: set when the connection ends, so that an on_online
    // coming after on_disconnect in the same pass does nothing.
    static constexpr int phase_ended = 100;

    void declare_wait(bool moved_on);
    int step_receive();
    int step_send();
    bool block_pause_over();
    void finish_download();
    // At the server's close: true when every byte was sent and acknowledged.
    bool upload_confirmed();
    // "... not confirmed" with the bytes acknowledged of the file's, and why.
    void report_unconfirmed(const char *why);
    // Bytes handed to the socket that the server has not acknowledged; -1 when unknown.
    int unacknowledged_bytes();
    // Upload: true when fewer bytes are unacknowledged than at the last look.
    bool acknowledgements_came();
    void set_flag(int *flag, int value);

    net_rwlock job_lock;
    uint8_t upload_buffer[block_max];
    uint32_t upload_count = 0;
    int busy = 0;    // job_lock
    int failed = 0;  // job_lock
    int phase = 0;
    int mode = 0;  // job_lock for callers; the connection thread reads it during a job
    char host[text_size] = {};
    char file_path[text_size] = {};
    char temp_path[text_size] = {};
    char directory[text_size] = {};
    char base_name[text_size] = {};
    unsigned int block_size = 0;
    int delay_ns = 0;
    int64_t pause_end_ns = 0;  // monotonic end of the pause before the next block; 0: none
    int abortable = 0;
    FILE *file = nullptr;     // an upload's source
    net_file_replace download;  // a download's temporary file, renamed at the end
    uint32_t file_size = 0;
    uint32_t transferred = 0;
    // Upload: whether the server's close confirmed every byte.
    bool confirmed = false;
    int socket_fd = -1;  // connection thread: the connection's socket, for its send queue
    int unacknowledged_seen = -1;  // at the last look; -1: not looked yet
    net_stream_reader reader;
    net_stream_writer writer;
    net_time last_receive;
    net_time last_send;
};

class net_transd_pool {
public:
    static constexpr int client_count = 2;

    // Creates both clients and starts their threads.
    net_transd_pool();
    // Stops both threads, then deletes the clients.
    ~net_transd_pool();
    net_transd_pool(const net_transd_pool &) = delete;
    net_transd_pool &operator=(const net_transd_pool &) = delete;

    // Index of the client that took the download, or -1 (none free, or the job was refused).
    // block_size 0 means 65536; the other parameters are those of net_transd_client::start_job.
    int get_file(const char *host, const char *remote_path, const char *local_dir,
                 unsigned int block_size, int delay_ns, int abortable);
    // Index of the client that took the upload, or -1. block_size 0 means 65536.
    int put_file(const char *host, const char *local_path, const char *remote_dir,
                 unsigned int block_size, int delay_ns, int abortable);
    // The interface whose hardware address names this machine, for both clients
    // (net_connect_thread::set_interface); false, nothing changed, for a name none can have.
    bool set_interface(const char *name);
    // The first client that is neither busy nor connected, or -1.
    int find_free();
    // false for an index that names no client.
    bool is_busy(int index);
    bool is_failed(int index);
    int busy_count();
    // End every abortable running upload (download); always 1.
    int abort_uploads();
    int abort_downloads();

private:
    int start(int mode, const char *host, const char *path, const char *directory,
              unsigned int block_size, int delay_ns, int abortable);
    int abort_mode(int mode);
    net_transd_client *client(int index);

    net_transd_client *clients[client_count];
};
