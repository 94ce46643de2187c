#include "network/client/net_http_client.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/system/net_logging.h"

static const char source_path[] = "network/client/net_http_client";

namespace {

constexpr int reader_limit = 65536;
constexpr int writer_limit = 1024;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

}  // namespace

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
    if (reader_lock.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
    if (writer_lock.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
}

int net_http_client::format_request(char *buffer, const char *path, const char *user_agent)
{
    int length;
    if (user_agent != nullptr && user_agent[0] != '\0') {
        length = snprintf(buffer, request_capacity, "GET %s HTTP/1.0\nUser-Agent: %s\n\n", path,
                          user_agent);
    } else {
        length = snprintf(buffer, request_capacity, "GET %s HTTP/1.0\n\n", path);
    }
    // A cut request line would ask for another document: refuse it whole.
    if (length < 0 || length >= request_capacity) return -1;
    return length;
}

bool net_http_client::send_request(const char *path, const char *user_agent)
{
    char request[request_capacity];
    int length = format_request(request, path, user_agent);
    if (length < 0) return false;
    bool queued;
    {
        NET_EXCLUSIVE(writer_lock);
        queued = writer.write(request, static_cast<uint32_t>(length)) == 1;
        if (queued) answer_timer.expect();
    }
    if (queued) wake_thread();
    return queued;
}

int net_http_client::get_response(char *out, int *size)
{
    NET_SHARED(reader_lock);
    uint32_t room = *size > 0 ? static_cast<uint32_t>(*size) : 0;
    *size =
        static_cast<int>(extract_body(response, static_cast<uint32_t>(response_length), out, room));
    return status_code;
}

int net_http_client::get_outcome()
{
    NET_SHARED(reader_lock);
    return outcome;
}

void net_http_client::set_answer_timeout(int seconds)
{
    answer_timer.set_timeout(seconds);
    wake_thread();  // a shorter limit may have run out already
}

int net_http_client::parse_status_code(const uint8_t *bytes, uint32_t length)
{
    // Only the status line counts: a number on a later line is no status code.
    uint32_t line_end = 0;
    while (line_end < length && bytes[line_end] != CR && bytes[line_end] != LF) ++line_end;
    const uint8_t *space = static_cast<const uint8_t *>(memchr(bytes, ' ', line_end));
    if (space == nullptr) return 0;
    uint32_t at = static_cast<uint32_t>(space - bytes) + 1;
    // However much blank space stands before the number, the copy starts at the number.
    while (at < line_end && isspace(bytes[at])) ++at;
    // strtoul needs a terminated text; the response itself is not terminated.
    char number[64];
    uint32_t n = line_end - at < sizeof number - 1 ? line_end - at : sizeof number - 1;
    memcpy(number, bytes + at, n);
    number[n] = '\0';
    return static_cast<int>(strtoul(number, nullptr, 10));
}

uint32_t net_http_client::extract_body(const uint8_t *bytes, uint32_t length, char *out,
                                       uint32_t size)
{
    int line_feeds = 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i < length && written < size; ++i) {
        uint8_t byte = bytes[i];
        if (byte == CR) continue;
        if (line_feeds < 2) {
            line_feeds = byte == LF ? line_feeds + 1 : 0;
            continue;
        }
        if (byte == LF) {
            if (size - written < 2) break;  // a line end is written whole or not at all
            out[written++] = static_cast<char>(CR);
        }
        out[written++] = static_cast<char>(byte);
    }
    return written;
}

uint32_t net_http_client::body_start(const uint8_t *bytes, uint32_t length)
{
    int line_feeds = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (bytes[i] == CR) continue;
        line_feeds = bytes[i] == LF ? line_feeds + 1 : 0;
        if (line_feeds == 2) return i + 1;
    }
    return length;
}

int64_t net_http_client::content_length(const uint8_t *bytes, uint32_t header_end)
{
    static const char name[] = "content-length:";
    const uint32_t name_length = sizeof name - 1;
    uint32_t line = 0;
    while (line < header_end) {
        uint32_t end = line;
        while (end < header_end && bytes[end] != LF) ++end;
        bool named = end - line >= name_length;
        for (uint32_t i = 0; named && i < name_length; ++i)
            named = tolower(bytes[line + i]) == name[i];
        if (named) {
            uint32_t at = line + name_length;
            while (at < end && (bytes[at] == ' ' || bytes[at] == '\t')) ++at;
            if (at == end || !isdigit(bytes[at])) return -1;
            int64_t value = 0;
            for (; at < end && isdigit(bytes[at]); ++at) {
                value = value * 10 + (bytes[at] - '0');
                if (value > UINT32_MAX) value = UINT32_MAX;
            }
            return value;
        }
        line = end + 1;
    }
    return -1;
}

bool net_http_client::is_cut(const uint8_t *bytes, uint32_t length, uint32_t *body_bytes,
                             uint32_t *announced)
{
    uint32_t start = body_start(bytes, length);
    int64_t expected = content_length(bytes, start);
    uint32_t got = length - start;
    if (body_bytes) *body_bytes = got;
    if (announced) *announced = expected < 0 ? 0 : static_cast<uint32_t>(expected);
    return expected >= 0 && got < expected;
}

bool net_http_client::set_https(const char *file)
{
    const char *name = file != nullptr ? file : "";
    const size_t length = strlen(name);
    const bool kept = length < sizeof ca_file;
    NET_EXCLUSIVE(reader_lock);
    https_wanted = true;
    ca_file_refused = !kept;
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
        NET_EXCLUSIVE(reader_lock);
        reader.open(read_fd, reader_limit);
        reader.reset();
        response_length = 0;
        status_code = 0;
        received = 0;
        outcome = RESPONSE_NONE;
        tls_failure[0] = '\0';
        https = https_wanted;
        refused = ca_file_refused;
        memcpy(trusted, ca_file, sizeof trusted);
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
    tls.end();
    stage = TLS_NONE;
    if (!https) return;
    connected_at.set_monotonic_now();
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
    if (waited < limit) {
        pass_waiter().wake_after(connected_at, limit);
        return 1;
    }
    {
        NET_EXCLUSIVE(reader_lock);
        drop_response(RESPONSE_TIMED_OUT);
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
    const char *cause = tls.failure()[0] != '\0' ? tls.failure() : "no TLS session";
    NET_EXCLUSIVE(reader_lock);
    snprintf(tls_failure, sizeof tls_failure, "%s", cause);
    drop_response(RESPONSE_TLS_FAILED);
}

int net_http_client::on_disconnect()
{
    // The session ends with the connection; what is left of this pass must not use it.
    tls.end();
    if (stage != TLS_NONE) stage = TLS_ENDED;
    {
        NET_EXCLUSIVE(reader_lock);
        reader.reset();
    }
    NET_EXCLUSIVE(writer_lock);
    writer.reset();
    return 1;
}

bool net_http_client::collect_received()
{
    received += reader.read(response + received, response_capacity - received);
    return received < response_capacity;
}

bool net_http_client::take_response(uint32_t *body_bytes, uint32_t *announced)
{
    if (is_cut(response, received, body_bytes, announced)) {
        drop_response(RESPONSE_CUT);
        return false;
    }
    response_length = static_cast<int32_t>(received);
    status_code = parse_status_code(response, received);
    outcome = RESPONSE_WHOLE;
    return true;
}

void net_http_client::drop_response(int why)
{
    response_length = 0;
    status_code = 0;
    received = 0;
    outcome = why;
}

bool net_http_client::answer_overdue(bool bytes_arrived)
{
    long silent = 0;
    if (!answer_timer.overdue(bytes_arrived, pass_waiter(), &silent)) return false;
    uint32_t got;
    {
        NET_EXCLUSIVE(reader_lock);
        got = received;
        drop_response(RESPONSE_TIMED_OUT);
    }
    char peer[160];
    describe_peer(peer, sizeof peer);
    log_printf("http response from %s: nothing came for %ld s (%u bytes so far)", peer, silent,
               got);
    errno = ETIMEDOUT;
    NET_ERROR_REPORT();
    return true;
}

int net_http_client::on_online()
{
    if (stage == TLS_ENDED) return 0;
    if (stage == TLS_HANDSHAKE || stage == TLS_BROKEN) {
        int going = step_handshake();
        if (going >= 0) return going;
    }
    bool arrived;
    uint32_t body_bytes = 0;
    uint32_t announced = 0;
    {
        NET_EXCLUSIVE(reader_lock);
        arrived = reader.step() > 0;
        // The reader's buffer would fill up before the server's close could be seen: keep it
        // drained, and give up on a response that cannot be held whole.
        if (!collect_received()) {
            log_printf("http response of %u bytes or more dropped", response_capacity);
            drop_response(RESPONSE_FAILED);
            return 0;
        }
        int status = reader.get_status();
        if (status == STREAM_ERROR) {
            drop_response(RESPONSE_FAILED);
            return 0;
        }
        if (status == STREAM_CLOSE && take_response(&body_bytes, &announced)) return 0;
    }
    if (body_bytes < announced) {
        // Like a reset: the body a caller would take is not the one announced.
        char peer[160];
        describe_peer(peer, sizeof peer);
        log_printf("http response from %s cut: %u of %u body bytes", peer, body_bytes, announced);
        return 0;
    }
    if (answer_overdue(arrived)) return 0;
    return finish_stream_pass(reader, reader_lock, writer, writer_lock);
}
