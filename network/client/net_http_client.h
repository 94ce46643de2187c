// Fetches one document over HTTP/1.0 per connection. The caller queues a GET request once the
// connection is online; the response is judged by net_http_response as it arrives, and once
// it is whole the body is kept for get_response, which hands it out with every line end as
// CR LF, or handed to the owner's body sink as it comes (set_body_sink).
//
// What is sent: "GET <path> HTTP/1.0", a Host line (the connect request's host, with ":port"
// when the port is not the scheme's default, 80 or 443) and, when one is given, a User-Agent
// line; every line ends in CR LF, and an empty line ends the request. HTTP/1.0 because the
// server then ends the connection after its answer and does not chunk it, which is all a
// one-document fetch needs; the Host line lets a server with several sites on one address
// answer with the one asked for.
//
// What counts as whole: see net_http_response (the announced Content-Length met, at which
// point the fetch is done even if the server keeps the connection open, and bytes past it
// are not body; a chunked body decoded to its last chunk; without either, the server's close,
// over TLS only with its close_notify). A fetch that did not bring a whole response never
// looks like one: get_response then gives status 0 and no body, get_outcome says what
// happened and get_failure why ("cut at 10000 of 30000 bytes", "too large: ...", "reset by
// the peer after 512 bytes", "closed without TLS close_notify ...").
//
// Size limits: held in memory, a body may have 65536 bytes (a larger one fails the fetch as
// RESPONSE_TOO_LARGE); get_response refuses to hand out a cut copy when the CR LF form does
// not fit the caller's buffer. With a body sink, the body may have any size and never passes
// through memory beyond the reader's 64 KiB buffer. The header may have 16384 bytes.
//
// While the answer to a queued request is outstanding, a server that sends nothing for the
// answer time-out (default 30 s, set_answer_timeout) fails the fetch (RESPONSE_TIMED_OUT): the
// connection ends and "Connection timed out" is reported as for a failed connect. Every byte
// from the server counts, also the parts of a TLS record that is not complete yet.
//
// HTTPS, when the owner asks for it with set_https before connecting: the connection's bytes
// then go through a TLS session (net_tls_session: TLS 1.2 or newer, the connect request's host
// sent and checked against the server's certificate, the chain against the system's trust
// store or the owner's CA file). The handshake runs on the connection thread before the
// request leaves, on the same waiter, and is bounded by the answer time-out from the moment
// the connection was made. A failed handshake ends the connection with the cause reported
// (get_tls_failure; outcome RESPONSE_TLS_FAILED); nothing is ever sent in plain text on such
// a connection.
//
// Who calls what: send_request, get_response and the other getters on any caller thread; the
// hooks, and the body sink, on the connection thread. reader_lock guards the reader, the
// parser and the held response, writer_lock the writer; no operation holds both.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "network/client/net_answer_timer.h"
#include "network/client/net_connect_thread.h"
#include "network/client/net_http_response.h"
#include "network/client/net_http_target.h"
#include "network/client/net_tls_session.h"
#include "network/system/net_lock.h"
#include "network/system/net_stream_io.h"
#include "network/system/net_time.h"

class net_http_client : public net_connect_thread {
public:
    static constexpr uint32_t response_capacity = 65536;  // body bytes held in memory
    static constexpr int request_capacity = 512;  // 511 characters and a NUL
    static constexpr int default_answer_timeout = 30;  // seconds
    static constexpr int http_port = 80;
    static constexpr int https_port = 443;  // the owner passes it to request_connect
    static constexpr int ca_file_capacity = 256;  // 255 characters and a NUL
    static constexpr int failure_capacity = 256;

    // How the last fetch on this object ended.
    enum response_outcome {
        RESPONSE_NONE = 0,        // none ended yet on this connection, or the caller ended it
        RESPONSE_WHOLE = 1,       // a whole response came
        RESPONSE_CUT = 2,         // the connection ended before the response was whole
        RESPONSE_TIMED_OUT = 3,   // nothing arrived for the answer time-out
        RESPONSE_FAILED = 4,      // a reset or socket error
        RESPONSE_TLS_FAILED = 5,  // no checked TLS session came about (get_tls_failure says why)
        RESPONSE_TOO_LARGE = 6,   // the body does not fit in memory (65536 bytes)
        RESPONSE_INVALID = 7,     // not a response that can be taken (bad framing, a coding
                                  // other than chunked, a header over 16384 bytes)
        RESPONSE_NOT_TAKEN = 8,   // the owner's body sink refused the body
    };

    net_http_client();
    ~net_http_client() override;

    // true when the request was queued; false when its text would exceed 511 characters or
    // the room left under the writer's 1024-byte limit (nothing queued either way). Without a
    // user agent (null or empty) no User-Agent line is sent.
    bool send_request(const char *path, const char *user_agent);
    // The held response's status code (0 when there is none). The body, its line ends as
    // CR LF, is copied to `out` (no NUL added) when it fits `*size` bytes, and `*size` is set to
    // the count written. When it does not fit, nothing is copied, `*size` is set to the size it
    // needs and the result is -1: a document is never handed out cut. With a body sink the
    // body went there: `*size` is 0.
    int get_response(char *out, int *size);
    // The held response's body exactly as the server sent it, with the same results as
    // get_response: the status code, or -1 with the size it needs when it does not fit.
    int get_body(uint8_t *out, int *size);
    // The held response's status code (0 when there is none), whatever its body.
    int get_status_code();
    // One of response_outcome: why get_response gives what it gives.
    int get_outcome();
    // Why the last fetch failed, in words ("cut at 5 of 30 bytes"), cut to `length` - 1
    // characters; "" when it did not. Nothing for length 0.
    void get_failure(char *buffer, int length);
    // Where the last fetch's response stopped: the facts behind get_failure's words (whether
    // it was cut inside its body short of its Content-Length, and where).
    net_http_response::stop_point get_stop_point();
    // The value of the held response's header field `name` (any case) into `out`; false when
    // there is none, it does not fit, or no response is held.
    bool get_header(const char *name, char *out, int size);
    // Any thread: whole seconds without a byte from the server, while an answer is
    // outstanding, after which the fetch fails; taken at the next pass. Below 1 means 1.
    void set_answer_timeout(int seconds);
    // Any thread, before request_connect: the body of the following fetches goes to `sink`
    // (on the connection thread, as it arrives, raw: no line end conversion, any size),
    // instead of memory; null goes back to memory. The sink must outlive those connections.
    void set_body_sink(net_http_body_sink *sink);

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

    // How a caller speaks of a fetch that did not end whole (describe_outcome).
    enum voice {
        // One sentence that names the server: "127.0.0.1:80: the response ended short of its
        // Content-Length (cut at 5 of 30 bytes)", as netbench gives its reason.
        VOICE_SUMMARY,
        // What went wrong and its cause: "response cut short (cut at 5 of 30 bytes)", as the
        // web results fetcher logs it.
        VOICE_LOG,
    };
    // Words for a fetch that ended with `outcome` (not RESPONSE_WHOLE) into `out`: `cause` is
    // the failure's own text (get_failure, or the body sink's), `where` the stop point,
    // `host` and `port` the server's (named by VOICE_SUMMARY).
    static void describe_outcome(int outcome, const net_http_response::stop_point &where,
                                 const char *cause, voice how, const char *host, int port,
                                 char *out, size_t size);

    // Why `path` cannot go into a request line ("the path holds a blank or a control
    // character"), or null when it can.
    static const char *path_fault(const char *path);
    // The request text into `buffer` (request_capacity bytes): its length, or -1 when it does
    // not fit or the path cannot go into a request line (path_fault). `host_field`: the Host line's value (format_host_field).
    static int format_request(char *buffer, const char *path, const char *host_field,
                              const char *user_agent);
    // "host" or "host:port" (when the port is not the scheme's default) into `out`; false when
    // it does not fit.
    static bool format_host_field(char *out, size_t size, const char *host, int port, bool https);
    // The count of bytes the body takes with every line end as CR LF (every CR dropped, every
    // LF written as CR LF).
    static uint32_t crlf_length(const uint8_t *body, uint32_t length);
    // Writes that form of the body to `out`, which must hold crlf_length bytes.
    static void copy_crlf(const uint8_t *body, uint32_t length, char *out);

protected:
    int on_connect(int read_fd, int write_fd) override;
    int on_disconnect() override;
    int on_online() override;

private:
    // Keeps the body in `response`, up to its capacity.
    class memory_sink : public net_http_body_sink {
    public:
        explicit memory_sink(net_http_client &client) : client(client) {}
        bool begin_body(int) override { return true; }
        bool take_body(const uint8_t *bytes, uint32_t n) override;
        refusal_value refusal() const override { return BODY_TOO_LARGE; }

    private:
        net_http_client &client;
    };

    // Hands what the reader holds to the parser (reader_lock held); all of it is taken off the
    // reader, as bytes past a whole response are no part of it.
    void absorb_received();
    // Keeps a whole response (reader_lock held).
    void keep_response();
    // Ends a held response: no status, no body, `why` as given, `reason` for get_failure
    // (a printf format). reader_lock held.
    void drop_response(int why, const char *reason, ...) __attribute__((format(printf, 3, 4)));
    // After a pass's reading (reader_lock held): 1 while the response goes on, 0 when it ended
    // (whole or failed), with the failure logged.
    int settle_pass();
    // true when the answer time-out has run out (the response is dropped and the failure
    // reported); declares its deadline otherwise.
    bool answer_overdue(bool bytes_arrived);
    // The connection's TLS session, from on_connect: whether it was asked for and could start.
    void begin_tls(int fd, bool https, bool refused, const char *trusted);
    // One pass of the handshake: 1 while it goes on, 0 when it failed or timed out (the
    // connection ends), -1 when it is done and the pass goes on with the request.
    int step_handshake();
    void fail_tls();
    void log_failure();

    net_rwlock reader_lock;
    net_rwlock writer_lock;
    net_stream_reader reader;
    net_stream_writer writer;
    net_http_response parser;  // reader_lock
    memory_sink memory{*this};
    uint8_t response[response_capacity];  // the body, as it came
    int32_t response_length;
    int32_t status_code;
    uint32_t received;  // body bytes of the current connection in `response` so far
    int32_t outcome;    // reader_lock
    char failure[failure_capacity] = "";  // reader_lock
    net_answer_timer answer_timer{default_answer_timeout};
    // reader_lock: what the owner asked for the next connections, and the last TLS failure.
    net_http_body_sink *owner_sink = nullptr;
    net_http_body_sink *sink = nullptr;  // this connection's: the owner's or `memory`
    bool https_wanted = false;
    bool ca_file_refused = false;  // a name too long to keep: no connection may start
    char ca_file[ca_file_capacity] = "";
    char tls_failure[256] = "";
    // Connection thread only: this connection's session and where its handshake stands.
    // TLS_BROKEN: the session could not start; TLS_ENDED: on_disconnect ended it.
    enum tls_stage { TLS_NONE, TLS_HANDSHAKE, TLS_READY, TLS_BROKEN, TLS_ENDED };
    tls_stage stage = TLS_NONE;
    net_time connected_at;
    uint64_t socket_bytes_seen = 0;  // the TLS session's socket bytes at the last pass
    net_tls_session tls;
};
