// Fetches one document over HTTP/1.0 per connection. The caller queues a GET request once the
// connection is online; the server ends its response by closing the connection, and the whole
// response (at most 65535 bytes) is then kept for get_response, which hands out the body with
// every line end as CR LF.
//
// A fetch that did not bring a whole response never looks like one: get_response then gives
// status 0 and no body, and get_outcome says why. A response whose header announces a
// Content-Length and whose connection ends before that many body bytes came is cut
// (RESPONSE_CUT); one without Content-Length ends at the close, as HTTP/1.0 allows. While the
// answer to a queued request is outstanding, a server that sends nothing for the answer
// time-out (default 30 s, set_answer_timeout) fails the fetch (RESPONSE_TIMED_OUT): the
// connection ends and "Connection timed out" is reported as for a failed connect.
//
// Who calls what: send_request and get_response on any caller thread; the hooks on the
// connection thread. reader_lock guards the reader and the held response, writer_lock the
// writer; no operation holds both.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "network/client/net_connect_thread.h"
#include "network/system/net_lock.h"
#include "network/system/net_stream_io.h"
#include "network/system/net_time.h"

class net_http_client : public net_connect_thread {
public:
    static constexpr uint32_t response_capacity = 65536;
    static constexpr int request_capacity = 512;  // 511 characters and a NUL
    static constexpr int default_answer_timeout = 30;  // seconds

    // How the last fetch on this object ended.
    enum response_outcome {
        RESPONSE_NONE = 0,       // none ended yet on this connection, or the caller ended it
        RESPONSE_WHOLE = 1,      // the server closed after a whole response
        RESPONSE_CUT = 2,        // the connection ended short of the announced Content-Length
        RESPONSE_TIMED_OUT = 3,  // nothing arrived for the answer time-out
        RESPONSE_FAILED = 4,     // a reset or socket error, or a response too long to hold
    };

    net_http_client();
    ~net_http_client() override;

    // true when the request was queued; false when its text would exceed 511 characters or
    // the room left under the writer's 1024-byte limit (nothing queued either way). Without a
    // user agent (null or empty) no User-Agent line is sent.
    bool send_request(const char *path, const char *user_agent);
    // The held response's status code (0 when there is none). `*size` bytes of body at most
    // are copied to `out` (no NUL added); `*size` is set to the count written.
    int get_response(char *out, int *size);
    // One of response_outcome: why get_response gives what it gives.
    int get_outcome();
    // Any thread: whole seconds without a byte from the server, while an answer is
    // outstanding, after which the fetch fails; taken at the next pass. Below 1 means 1.
    void set_answer_timeout(int seconds);

    // The decimal number after the first space of the status line (the bytes before the first
    // CR or LF), however much blank space stands before it; 0 without such a space or number.
    static int parse_status_code(const uint8_t *bytes, uint32_t length);
    // Copies the body (everything after the first empty line) to `out`, dropping every CR and
    // writing each LF as CR LF, never more than `size` bytes and never half a line end;
    // returns the count written (0 when there is no empty line).
    static uint32_t extract_body(const uint8_t *response, uint32_t length, char *out,
                                 uint32_t size);
    // The request text into `buffer` (request_capacity bytes): its length, or -1 when it does
    // not fit.
    static int format_request(char *buffer, const char *path, const char *user_agent);
    // Where the body starts: just past the first empty line (CRs skipped as extract_body
    // does), or `length` when the header never ended.
    static uint32_t body_start(const uint8_t *response, uint32_t length);
    // The value of the first Content-Length header line before `header_end` (the name in any
    // case, blanks around the number), capped at UINT32_MAX; -1 when there is none or it holds
    // no number.
    static int64_t content_length(const uint8_t *response, uint32_t header_end);
    // true when the header announces more body bytes than the response holds; the counts are
    // stored when given.
    static bool is_cut(const uint8_t *response, uint32_t length, uint32_t *body_bytes,
                       uint32_t *announced);

protected:
    int on_connect(int read_fd, int write_fd) override;
    int on_disconnect() override;
    int on_online() override;

private:
    // Moves what the reader holds behind what this connection received so far; false when the
    // response has reached the buffer's size and so cannot be held whole.
    bool collect_received();
    // At the server's close: keeps the response when it is whole; false when it was cut.
    bool take_response(uint32_t *body_bytes, uint32_t *announced);
    // Ends a held response: no status, no body, `outcome` as given.
    void drop_response(int outcome);
    // true when the answer time-out has run out; declares its deadline otherwise.
    bool answer_overdue(bool bytes_arrived);
    void describe_peer(char *out, size_t size);

    net_rwlock reader_lock;
    net_rwlock writer_lock;
    net_stream_reader reader;
    net_stream_writer writer;
    uint8_t response[response_capacity];
    int32_t response_length;
    int32_t status_code;
    uint32_t received;  // bytes of the current connection moved into `response` so far
    int32_t outcome;    // reader_lock
    // Set by send_request under writer_lock, cleared by on_connect: an answer is due.
    std::atomic<bool> answer_awaited{false};
    std::atomic<int> answer_timeout{default_answer_timeout};
    // Connection thread only: the answer is being timed, from this moment on.
    bool timing_answer = false;
    net_time last_arrival;
};
