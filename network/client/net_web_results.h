// LAN services: small objects without a thread of their own, driven by their owner's calls to
// `step`. Each belongs to the thread that created it and takes no lock.
#pragma once

#include <stdint.h>

#include "network/client/net_http_file.h"
#include "network/system/net_status.h"

// ---------------------------------------------------------------------------------------------
// Web results fetcher: fetches one document from a web server on port 80 (or, asked with
// request_https, over HTTPS on port 443, the server's certificate checked) with an HTTP client
// of its own and, for a whole 2xx answer, replaces a local file with the body, written first
// to "<file>.tmp" and then renamed over the file. A fetch that fails in any way (no
// connection, a server that fails the certificate checks, a response that is not whole (see
// net_http_client), no answer within the HTTP client's answer time-out, a body that cannot be
// stored whole, a file that cannot be written, a status outside 200-299) leaves the file as it
// was and no "<file>.tmp" behind, logs why ("web results <path> from <host> not stored:
// <reason>"), and is_failed() says so; get_last_status() gives the status of the last answer.
//
// Two ways to store the body:
// - text (the default): the body, at most 65536 bytes as sent, with every line end written as
//   CR LF; a body whose CR LF form exceeds 65535 bytes, or that holds a NUL byte, is not
//   stored (never a cut copy).
// - raw (set_raw): the body exactly as sent, of any size and any bytes, streamed from the
//   client's reader straight into "<file>.tmp" in fixed memory.
// Redirects (301, 302, 303, 307, 308) are followed when asked (set_follow_redirects), at most 5
// times and never from HTTPS to HTTP; otherwise a redirect fails with its Location logged.
// ---------------------------------------------------------------------------------------------

class net_http_client;

class net_web_results {
public:
    enum status_value { WEB_IDLE = 0, WEB_CONNECT = 1, WEB_GET = 2, WEB_DONE = 3 };
    static constexpr int port = 80;
    static constexpr int https_port = 443;
    static constexpr int connect_timeout = 180;  // seconds, counted by the connection thread
    static constexpr int body_capacity = 65535;  // text mode: body bytes stored at most
    static constexpr int max_redirects = 5;
    net_web_results();
    // Stops and deletes the client of a fetch in progress.
    ~net_web_results();
    net_web_results(const net_web_results &) = delete;
    net_web_results &operator=(const net_web_results &) = delete;

    // 1 when accepted (the fetch starts at the next step); 0, nothing changed, while a fetch
    // is pending or under way, when a text is missing, or when one is longer than 127
    // characters (logged: a cut name would be another server, document or file).
    int request(const char *host, const char *path, const char *file);
    // As request, over HTTPS: the server must show a certificate for `host` that the system's
    // trust store vouches for, or the CA certificates in `ca_file` when it is given and not
    // empty. 0 also when `ca_file` is longer than 255 characters.
    int request_https(const char *host, const char *path, const char *file, const char *ca_file);
    // Keeps the first 15 characters for the next GET; null or empty keeps the agent as it was.
    void set_user_agent(const char *text);
    // For the fetches that start from now on: true stores the body raw (see above).
    void set_raw(bool on) { raw = on; }
    // For the fetches that start from now on: true follows redirects (see above).
    void set_follow_redirects(bool on) { follow_redirects = on; }
    // One pass: start the client, send the GET once connected, store the body once the
    // response is whole. Waits only inside the client's start and stop.
    void step();
    // Sleeps until the next step may have something to do: the client's status changed, or
    // about 100 ms passed. Returns at once when the next step has work.
    void wait();
    int get_status() const { return machine.status; }
    // true exactly when request() would accept a new fetch.
    bool is_idle() const;
    // true when the last fetch that ended did not replace the file (any failure above, or a
    // status outside 200-299); false before the first one ends and while one runs.
    bool is_failed() const { return failed != 0; }
    // The HTTP status of the last whole answer (after redirects, the last one's); 0 before
    // one came, and for a fetch that brought none.
    int get_last_status() const { return last_status; }

private:
    void step_rest(bool entered);
    void step_connect(bool entered);
    void step_get(bool entered);
    // A whole answer with `code`: stored, followed, or failed.
    void take_answer(int code);
    bool follow_redirect(int code);
    bool store_text(int code);
    bool store_body(uint32_t size);
    void fail(const char *reason);
    void fail_client();
    void drop_client();

    net_status_machine machine;
    char host[128];
    char path[128];
    char file[128];
    char user_agent[16];
    net_http_client *client;
    int32_t pending;
    int32_t failed;
    int32_t https;       // the pending or running fetch goes over HTTPS
    int32_t port_number;  // of the running fetch
    int32_t last_status = 0;
    int32_t redirects = 0;  // followed so far by the running fetch
    bool raw = false;
    bool follow_redirects = false;
    bool raw_fetch = false;  // the running fetch stores raw
    char ca_file[256];  // with https: the CA certificates to trust; empty: the system's
    net_http_file_sink raw_file;
    char body[body_capacity + 1];  // the body of one response, staged for one pass
};
