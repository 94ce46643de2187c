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
// HTTPS, when the owner asks for it with set_https before connecting: the connection's bytes
// then go through a TLS session (net_tls_session: TLS 1.2 or newer, the connect request's host
// sent and checked against the server's certificate, the chain against the system's trust
// store or the owner's CA file). The handshake runs on the connection thread before the
// request leaves, on the same waiter, and is bounded by the answer time-out from the moment
// the connection was made. A failed handshake ends the connection with the cause reported
// (get_tls_failure; outcome RESPONSE_TLS_FAILED); nothing is ever sent in plain text on such
// a connection. Response limits, the Content-Length rule and the answer time-out are those of
// plain HTTP. Plain HTTP (the default) sends and receives exactly what it did without TLS.
//
// Who calls what: send_request and get_response on any caller thread; the hooks on the
// connection thread. reader_lock guards the reader and the held response, writer_lock the
// writer; no operation holds both.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "network/client/net_answer_timer.h"
#include "network/client/net_connect_thread.h"
#include "network/client/net_tls_session.h"
#include "network/system/net_lock.h"
#include "network/system/net_stream_io.h"
#include "network/system/net_time.h"

class net_http_client : public net_connect_thread {
public:
    static constexpr uint32_t response_capacity = 65536;
    static constexpr int request_capacity = 512;  // 511 characters and a NUL
    static constexpr int default_answer_timeout = 30;  // seconds
    static constexpr int https_port = 443;  // the owner passes it to request_connect
    static constexpr int ca_file_capacity = 256;  // 255 characters and a NUL

    // How the last fetch on this object ended.
    enum response_outcome {
        RESPONSE_NONE = 0,       // none ended yet on this connection, or the caller ended it
        RESPONSE_WHOLE = 1,      // the server closed after a whole response
        RESPONSE_CUT = 2,        // the connection ended short of the announced Content-Length
        RESPONSE_TIMED_OUT = 3,  // nothing arrived for the answer time-out
        RESPONSE_FAILED = 4,     // a reset or socket error, or a response too long to hold
        RESPONSE_TLS_FAILED = 5,  // no checked TLS session came about (get_tls_failure says why)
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

    // Any thread, before request_connect: the connections that follow speak HTTPS, checked
    // against the CA certificates in `ca_file` when it is given and not empty, else against
    // the system's trust store. false when this build has no TLS or the file name is longer
    // than 255 characters: HTTPS stays asked for, and each connection then fails with its
    // report instead of sending anything in plain text.
    bool set_https(const char *ca_file);
    // Any thread, before request_connect: the connections that follow speak plain HTTP.
    void set_plain_http();
    bool is_https();
    // The cause of the last connection's TLS failure ("certificate expired (certificate has
    // expired)"), cut to `length` - 1 characters; "" when it had none. Nothing for length 0.
    void get_tls_failure(char *buffer, int length);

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
    // true when the answer time-out has run out (the response is dropped and the failure
    // reported); declares its deadline otherwise.
    bool answer_overdue(bool bytes_arrived);
    // The connection's TLS session, from on_connect: whether it was asked for and could start.
    void begin_tls(int fd, bool https, bool refused, const char *trusted);
    // One pass of the handshake: 1 while it goes on, 0 when it failed or timed out (the
    // connection ends), -1 when it is done and the pass goes on with the request.
    int step_handshake();
    void fail_tls();

    net_rwlock reader_lock;
    net_rwlock writer_lock;
    net_stream_reader reader;
    net_stream_writer writer;
    uint8_t response[response_capacity];
    int32_t response_length;
    int32_t status_code;
    uint32_t received;  // bytes of the current connection moved into `response` so far
    int32_t outcome;    // reader_lock
    net_answer_timer answer_timer{default_answer_timeout};
    // reader_lock: what the owner asked for the next connections, and the last TLS failure.
    bool https_wanted = false;
    bool ca_file_refused = false;  // a name too long to keep: no connection may start
    char ca_file[ca_file_capacity] = "";
    char tls_failure[256] = "";
    // Connection thread only: this connection's session and where its handshake stands.
    // TLS_BROKEN: the session could not start; TLS_ENDED: on_disconnect ended it.
    enum tls_stage { TLS_NONE, TLS_HANDSHAKE, TLS_READY, TLS_BROKEN, TLS_ENDED };
    tls_stage stage = TLS_NONE;
    net_time connected_at;
    net_tls_session tls;
};
