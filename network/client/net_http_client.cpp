/*
 * Implements the HTTP client. A caller thread formats a GET request and queues it on the writer
 * under writer_lock, then wakes the connection thread. On that thread, on_connect resets every
 * per-connection field under reader_lock and starts TLS when asked. Each on_online pass first
 * drives the handshake, then reads up to eight receives into the parser, and settle_pass turns the
 * parser's verdict into a kept or dropped response. The answer timer may still end the fetch after
 * that, and what is left of the pass goes to finish_stream_pass. Getters read the held response,
 * outcome and failure text under the shared reader_lock.
 */
#include "network/client/net_http_client.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "network/system/net_logging.h"

static const char source_path[] = "network/client/net_http_client";

// The build stops if the two host capacities differ, so a target's host always fits the buffer a
// connect takes.
static_assert(net_http_target::host_capacity == net_connect_thread::host_capacity,
              "a target's host is what a connect takes");

namespace {

// The reader's buffer per connection, in bytes; on_connect passes it to reader.open.
constexpr int reader_limit = 65536;
// Bound on queued request bytes: one request of at most 511 characters always fits an empty
// writer, but a second queued before the first leaves may not.
constexpr int writer_limit = 1024;
// Cap on reads in one on_online pass, so a steady stream still lets the pass reach settle_pass and
// the time-out check.
constexpr int receives_per_pass = 8;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

}  // namespace

// A lock that fails to initialize is reported and construction ends there; the fields above are
// already set.
net_http_client::net_http_client()
    : response(), response_length(0), status_code(0), received(0), outcome(RESPONSE_NONE)
{
    if (reader_lock.init() != 0 || writer_lock.init() != 0) {
        NET_ERROR_REPORT();
        return;
    }
}

net_http_client::~net_http_client()
{
    // A destructor has no result to give, so a failed destroy is only logged.
    if (reader_lock.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
    if (writer_lock.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
}

// Bytes from 0x80 up pass, since they compare above ' ' as unsigned char: "/a b" is refused at the
// blank, "/caf\xC3\xA9" is not.
const char *net_http_client::path_fault(const char *path)
{
    // A blank or a control character would end the request line early or start another
    // line: such a path (say from a redirect's Location) is no path to ask for.
    for (const char *c = path; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7F)
            return "the path holds a blank or a control character";
    return nullptr;
}

int net_http_client::format_request(char *buffer, const char *path, const char *host_field,
                                    const char *user_agent)
{
    // The path is checked before any formatting, so a refused path leaves `buffer` untouched.
    if (path_fault(path) != nullptr) return -1;
    int length;
    if (user_agent != nullptr && user_agent[0] != '\0') {
        length = snprintf(buffer, request_capacity,
                          "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: %s\r\n\r\n", path,
                          host_field, user_agent);
    } else {
        length = snprintf(buffer, request_capacity, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", path,
                          host_field);
    }
    // A cut request line would ask for another document: refuse it whole.
    if (length < 0 || length >= request_capacity) return -1;
    return length;
}

bool net_http_client::format_host_field(char *out, size_t size, const char *host, int port,
                                        bool https)
{
    // Example: host "example.org", port 8080, plain HTTP gives "example.org:8080"; port 443 with
    // HTTPS gives just "example.org".
    const int usual = https ? https_port : http_port;
    int length = port == usual ? snprintf(out, size, "%s", host)
                               : snprintf(out, size, "%s:%d", host, port);
    // snprintf returns the length it wanted, so a length equal to `size` or more means the field
    // was cut and is refused.
    return length >= 0 && static_cast<size_t>(length) < size;
}

bool net_http_client::send_request(const char *path, const char *user_agent)
{
    char host[host_capacity];
    get_host(host, sizeof host);
    int port = 0;
    get_port(&port);
    // Eight bytes beyond the host leave room for ':' and the port's digits.
    char host_field[host_capacity + 8];
    char request[request_capacity];
    if (!format_host_field(host_field, sizeof host_field, host, port, is_https())) return false;
    int length = format_request(request, path, host_field, user_agent);
    if (length < 0) return false;
    bool queued;
    {
        // The timer starts under writer_lock, the lock on_connect holds when it resets the timer.
        // A request and its expectation therefore belong to the same connection.
        NET_EXCLUSIVE(writer_lock);
        queued = writer.write(request, static_cast<uint32_t>(length)) == 1;
        if (queued) answer_timer.expect();
    }
    // Woken after the lock is released, so the connection thread finds the request queued.
    if (queued) wake_thread();
    return queued;
}

int net_http_client::get_response(char *out, int *size)
{
    NET_SHARED(reader_lock);
    // A negative `*size` counts as no room, so only an empty body can be handed out.
    const uint32_t room = *size > 0 ? static_cast<uint32_t>(*size) : 0;
    const uint32_t held = static_cast<uint32_t>(response_length);
    // Example: held bytes "a\nb" need 4 ("a\r\nb"); "a\r\nb" also needs 4, since the CR is dropped
    // and then added back before the LF.
    const uint32_t needed = crlf_length(response, held);
    if (needed > room) {
        *size = static_cast<int>(needed);
        return -1;
    }
    copy_crlf(response, held, out);
    *size = static_cast<int>(needed);
    return status_code;
}

int net_http_client::get_body(uint8_t *out, int *size)
{
    NET_SHARED(reader_lock);
    const uint32_t room = *size > 0 ? static_cast<uint32_t>(*size) : 0;
    const uint32_t held = static_cast<uint32_t>(response_length);
    *size = static_cast<int>(held);
    if (held > room) return -1;
    memcpy(out, response, held);
    return status_code;
}

int net_http_client::get_status_code()
{
    NET_SHARED(reader_lock);
    return status_code;
}

int net_http_client::get_outcome()
{
    NET_SHARED(reader_lock);
    return outcome;
}

void net_http_client::get_failure(char *buffer, int length)
{
    // Returns before taking the lock, so the buffer is left untouched.
    if (length < 1) return;
    NET_SHARED(reader_lock);
    snprintf(buffer, static_cast<size_t>(length), "%s", failure);
}

net_http_response::stop_point net_http_client::get_stop_point()
{
    NET_SHARED(reader_lock);
    return parser.where();
}

void net_http_client::describe_outcome(int outcome, const net_http_response::stop_point &where,
                                       const char *cause, voice how, const char *host, int port,
                                       char *out, size_t size)
{
    // Per outcome: what the log calls it (null: the cause says it all), and the words the
    // summary puts around the cause.
    struct words {
        int outcome;
        const char *log;
        const char *before;
        const char *after;
    };
    static const words table[] = {
        {RESPONSE_CUT, "response cut short", "", ""},
        {RESPONSE_TIMED_OUT, "no answer in time", "nothing came within the answer time-out (", ")"},
        {RESPONSE_TLS_FAILED, nullptr, "", ""},
        {RESPONSE_TOO_LARGE, "response too large", "", ""},
        {RESPONSE_INVALID, "response not readable", "", ""},
        {RESPONSE_NOT_TAKEN, "file not written", "", ""},
        {RESPONSE_FAILED, "connection failed", "", ""},
    };
    static const words cut_short = {RESPONSE_CUT, "response cut short",
                                    "the response ended short of its Content-Length (", ")"};
    const words *w = nullptr;
    // Later rows win on a match. RESPONSE_NONE and RESPONSE_WHOLE are not in the table, so they
    // leave `w` null and get the "no response" words.
    for (const words &row : table)
        if (row.outcome == outcome) w = &row;
    // A cut inside the body short of its Content-Length gets the longer wording; other cuts keep
    // the table's row.
    if (outcome == RESPONSE_CUT && where.short_of_length()) w = &cut_short;
    if (how == VOICE_SUMMARY) {
        if (w == nullptr) {
            snprintf(out, size, "no response from %s:%d", host, port);
        } else {
            snprintf(out, size, "%s:%d: %s%s%s", host, port, w->before, cause, w->after);
        }
        return;
    }
    const char *what = w != nullptr ? w->log : "no response";
    // RESPONSE_TLS_FAILED has no log name, so its cause alone is written. An empty cause writes
    // only the name.
    if (what == nullptr) {
        snprintf(out, size, "%s", cause);
    } else if (cause[0] != '\0') {
        snprintf(out, size, "%s (%s)", what, cause);
    } else {
        snprintf(out, size, "%s", what);
    }
}

bool net_http_client::get_header(const char *name, char *out, int size)
{
    if (size < 1) return false;
    NET_SHARED(reader_lock);
    // Emptied first, so a false result always leaves "" in `out`.
    out[0] = '\0';
    return outcome == RESPONSE_WHOLE && parser.header_value(name, out, static_cast<size_t>(size));
}

void net_http_client::set_answer_timeout(int seconds)
{
    answer_timer.set_timeout(seconds);
    wake_thread();  // a shorter limit may have run out already
}

void net_http_client::set_body_sink(net_http_body_sink *body_sink)
{
    // Exclusive because on_connect reads owner_sink under this lock; the change takes effect at
    // the next connection.
    NET_EXCLUSIVE(reader_lock);
    owner_sink = body_sink;
}

uint32_t net_http_client::crlf_length(const uint8_t *body, uint32_t length)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < length; ++i) {
        // Example: "a\r\nb\n" counts 1 + 2 + 1 + 2 = 6; a lone CR counts 0. At 65536 bytes the
        // count stays at most 131072.
        if (body[i] == CR) continue;
        count += body[i] == LF ? 2 : 1;
    }
    return count;
}

void net_http_client::copy_crlf(const uint8_t *body, uint32_t length, char *out)
{
    uint32_t written = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t byte = body[i];
        if (byte == CR) continue;
        if (byte == LF) out[written++] = static_cast<char>(CR);
        out[written++] = static_cast<char>(byte);
    }
}

bool net_http_client::memory_sink::take_body(const uint8_t *bytes, uint32_t n)
{
    // Written as a subtraction so that received + n cannot wrap; `received` never exceeds
    // response_capacity. A false result makes the parser ask for refusal(), which is always
    // BODY_TOO_LARGE here.
    if (n > response_capacity - client.received) return false;
    memcpy(client.response + client.received, bytes, n);
    client.received += n;
    return true;
}

bool net_http_client::set_https(const char *file)
{
    // A null name becomes "", which means the system's trust store.
    const char *name = file != nullptr ? file : "";
    const size_t length = strlen(name);
    const bool kept = length < sizeof ca_file;
    NET_EXCLUSIVE(reader_lock);
    https_wanted = true;
    ca_file_refused = !kept;
    // A name too long is not kept: ca_file is emptied and ca_file_refused set, while https_wanted
    // stays true. The next connection then fails instead of falling back to plain text.
    if (kept) {
        memcpy(ca_file, name, length + 1);
    } else {
        ca_file[0] = '\0';
    }
    return kept && net_tls_session::available();
}

void net_http_client::set_plain_http()
{
    NET_EXCLUSIVE(reader_lock);
    https_wanted = false;
    ca_file_refused = false;
    ca_file[0] = '\0';
}

bool net_http_client::is_https()
{
    NET_SHARED(reader_lock);
    return https_wanted;
}

void net_http_client::get_tls_failure(char *buffer, int length)
{
    if (length < 1) return;
    NET_SHARED(reader_lock);
    snprintf(buffer, static_cast<size_t>(length), "%s", tls_failure);
}

int net_http_client::on_connect(int read_fd, int write_fd)
{
    bool https;
    bool refused;
    char trusted[ca_file_capacity];
    {
        // Settings are copied to locals under the lock, so begin_tls runs without holding it while
        // callers may change them for later connections.
        NET_EXCLUSIVE(reader_lock);
        reader.open(read_fd, reader_limit);
        reader.reset();
        parser.reset();
        // The sink is chosen once per connection, so a set_body_sink call during a fetch does not
        // switch it midway.
        sink = owner_sink != nullptr ? owner_sink : &memory;
        response_length = 0;
        status_code = 0;
        received = 0;
        outcome = RESPONSE_NONE;
        failure[0] = '\0';
        tls_failure[0] = '\0';
        https = https_wanted;
        refused = ca_file_refused;
        memcpy(trusted, ca_file, sizeof trusted);
        // The transport is set before the handshake starts, so no byte is read on this connection
        // outside the TLS session.
        reader.set_transport(https ? &tls : nullptr);
    }
    begin_tls(read_fd, https, refused, trusted);
    NET_EXCLUSIVE(writer_lock);
    writer.open(write_fd, writer_limit);
    writer.reset();
    writer.set_transport(https ? &tls : nullptr);
    answer_timer.reset();  // under writer_lock: a request queued before now was discarded
    return 1;
}

void net_http_client::begin_tls(int fd, bool https, bool refused, const char *trusted)
{
    // Any session left from an earlier connection ends first; a plain connection keeps TLS_NONE
    // and returns right after.
    tls.end();
    stage = TLS_NONE;
    socket_bytes_seen = 0;
    if (!https) return;
    connected_at.set_monotonic_now();
    // A refused CA file name leaves TLS_BROKEN, which the first on_online pass turns into
    // RESPONSE_TLS_FAILED through step_handshake.
    if (refused) {
        NET_ERROR_TEXT("HTTPS: the CA file's name is longer than 255 characters");
        stage = TLS_BROKEN;
        return;
    }
    char server[128];
    get_host(server, sizeof server);
    stage = tls.begin(fd, server, trusted) ? TLS_HANDSHAKE : TLS_BROKEN;
}

// The handshake is bounded as an answer is: by the answer time-out, counted from the moment
// the connection was made, on the waiter's deadline.
int net_http_client::step_handshake()
{
    // Results: 1 keeps waiting, 0 ends the connection, -1 lets on_online go on with the request in
    // the same pass.
    if (stage == TLS_BROKEN) {
        fail_tls();
        return 0;
    }
    int result = tls.handshake(pass_waiter());
    if (result == net_tls_session::HANDSHAKE_DONE) {
        stage = TLS_READY;
        return -1;
    }
    if (result == net_tls_session::HANDSHAKE_FAILED) {
        fail_tls();
        return 0;
    }
    const int limit = answer_timer.timeout();
    const long waited = net_seconds_since(connected_at);
    // Example: a limit of 30 s with 12 s passed sets the waiter to wake at connected_at + 30 and
    // returns 1; at 30 s the fetch is dropped as timed out.
    if (waited < limit) {
        pass_waiter().wake_after(connected_at, limit);
        return 1;
    }
    {
        NET_EXCLUSIVE(reader_lock);
        // The response is dropped under the lock, and the logging and report happen after it is
        // released.
        drop_response(RESPONSE_TIMED_OUT, "TLS handshake not done after %ld s", waited);
    }
    char peer[160];
    describe_peer(peer, sizeof peer);
    log_printf("TLS handshake with %s not done after %ld s", peer, waited);
    errno = ETIMEDOUT;
    NET_ERROR_REPORT();
    return 0;
}

void net_http_client::fail_tls()
{
    // The cause is read before the lock is taken; "no TLS session" covers a session that never
    // began and left no text.
    const char *cause = tls.failure()[0] != '\0' ? tls.failure() : "no TLS session";
    NET_EXCLUSIVE(reader_lock);
    snprintf(tls_failure, sizeof tls_failure, "%s", cause);
    drop_response(RESPONSE_TLS_FAILED, "TLS: %s", cause);
}

int net_http_client::on_disconnect()
{
    // The session ends with the connection; what is left of this pass must not use it.
    tls.end();
    // Only a connection that used TLS becomes TLS_ENDED, which makes on_online return 0 for the
    // rest of the pass; plain HTTP stays TLS_NONE.
    if (stage != TLS_NONE) stage = TLS_ENDED;
    {
        NET_EXCLUSIVE(reader_lock);
        reader.reset();
    }
    NET_EXCLUSIVE(writer_lock);
    writer.reset();
    return 1;
}

void net_http_client::absorb_received()
{
    const uint32_t held = reader.held_count();
    if (held == 0) return;
    const uint32_t taken = parser.feed(reader.held_bytes(), held, sink);
    // Example: 100 bytes held, the response became whole after 60, so 40 are traced as ignored.
    // All 100 are discarded, since the reader holds nothing more for this response.
    if (taken < held && parser.verdict() == net_http_response::WHOLE)
        log_trace("http response: %u bytes after the whole response ignored", held - taken);
    reader.discard(held);
}

void net_http_client::keep_response()
{
    // The length comes from `received`, the count the memory sink stored; with an owner's sink
    // that count stays 0.
    response_length = static_cast<int32_t>(received);
    status_code = parser.status();
    outcome = RESPONSE_WHOLE;
    failure[0] = '\0';
}

void net_http_client::drop_response(int why, const char *reason, ...)
{
    // `received` is cleared too, so a dropped fetch shows no body and nothing of it counts toward
    // the next.
    response_length = 0;
    status_code = 0;
    received = 0;
    outcome = why;
    va_list arguments;
    va_start(arguments, reason);
    vsnprintf(failure, sizeof failure, reason, arguments);
    va_end(arguments);
}

int net_http_client::settle_pass()
{
    // The stream's state matters only while the parser is undecided; a verdict already reached
    // stands whatever the socket did afterwards.
    if (parser.verdict() == net_http_response::PENDING) {
        const int stream = reader.get_status();
        if (stream == STREAM_ERROR) {
            const unsigned long long got = static_cast<unsigned long long>(parser.bytes_taken());
            const int error = reader.failure_error();
            if (error == ECONNRESET) {
                drop_response(RESPONSE_FAILED, "reset by the peer after %llu bytes", got);
            } else if (error == EPROTO && stage == TLS_READY) {
                drop_response(RESPONSE_FAILED, "TLS session failed after %llu bytes: %s", got,
                              tls.failure());
            } else {
                char text[128];
                drop_response(RESPONSE_FAILED, "connection failed after %llu bytes: %s", got,
                              strerror_r(error, text, sizeof text));
            }
            return 0;
        }
        // Anything but an error or a close means the response goes on: result 1.
        if (stream != STREAM_CLOSE) return 1;
        // A close is clean for plain HTTP; over TLS it is clean only with the server's
        // close_notify.
        parser.end_of_stream(stage != TLS_READY || tls.closed_cleanly());
    }
    switch (parser.verdict()) {
    case net_http_response::WHOLE: keep_response(); return 0;
    case net_http_response::CUT: drop_response(RESPONSE_CUT, "%s", parser.reason()); return 0;
    case net_http_response::BROKEN: drop_response(RESPONSE_INVALID, "%s", parser.reason()); return 0;
    default: break;
    }
    // No whole, cut or broken verdict after a close or a refusal means the sink refused the body;
    // the memory sink always names BODY_TOO_LARGE.
    if (parser.refusal() == net_http_body_sink::BODY_TOO_LARGE) {
        drop_response(RESPONSE_TOO_LARGE, "too large: the body exceeds %u bytes",
                      response_capacity);
    } else {
        drop_response(RESPONSE_NOT_TAKEN, "the body was not stored after %llu bytes",
                      static_cast<unsigned long long>(parser.body_bytes()));
    }
    return 0;
}

void net_http_client::log_failure()
{
    char reason[failure_capacity];
    {
        NET_SHARED(reader_lock);
        // A whole response and a TLS failure are not logged here.
        if (outcome == RESPONSE_WHOLE || outcome == RESPONSE_TLS_FAILED) return;
        snprintf(reason, sizeof reason, "%s", failure);
    }
    char peer[160];
    describe_peer(peer, sizeof peer);
    log_printf("http response from %s: %s", peer, reason);
}

bool net_http_client::answer_overdue(bool bytes_arrived)
{
    long silent = 0;
    // When not overdue, the timer declares its deadline on the waiter; `silent` receives the
    // seconds without a byte.
    if (!answer_timer.overdue(bytes_arrived, pass_waiter(), &silent)) return false;
    unsigned long long got;
    {
        NET_EXCLUSIVE(reader_lock);
        got = static_cast<unsigned long long>(parser.bytes_taken());
        drop_response(RESPONSE_TIMED_OUT, "nothing came for %ld s (%llu bytes so far)", silent,
                      got);
    }
    char peer[160];
    describe_peer(peer, sizeof peer);
    log_printf("http response from %s: nothing came for %ld s (%llu bytes so far)", peer, silent,
               got);
    errno = ETIMEDOUT;
    NET_ERROR_REPORT();
    return true;
}

int net_http_client::on_online()
{
    // After on_disconnect in this pass the session is gone: nothing more is read.
    if (stage == TLS_ENDED) return 0;
    if (stage == TLS_HANDSHAKE || stage == TLS_BROKEN) {
        // -1 means the handshake finished, so the pass falls through to reading.
        int going = step_handshake();
        if (going >= 0) return going;
    }
    bool arrived = false;
    int going;
    {
        NET_EXCLUSIVE(reader_lock);
        // While bytes keep coming, a few receives per pass: a large body needs fewer passes.
        for (int i = 0; i < receives_per_pass; ++i) {
            const int32_t got = reader.step();
            if (got > 0) arrived = true;
            absorb_received();
            // The loop stops on no bytes, a stream error or close, or a decided verdict.
            if (got <= 0 || parser.verdict() != net_http_response::PENDING) break;
        }
        // Part of a TLS record is no byte for the reader, but the server is sending.
        if (stage == TLS_READY && tls.socket_bytes() != socket_bytes_seen) {
            socket_bytes_seen = tls.socket_bytes();
            arrived = true;
        }
        going = settle_pass();
    }
    if (going == 0) {
        log_failure();
        return 0;
    }
    if (answer_overdue(arrived)) return 0;
    // The rest of the pass, with the queued request written, goes to the base class with both
    // streams and their locks.
    return finish_stream_pass(reader, reader_lock, writer, writer_lock);
}
