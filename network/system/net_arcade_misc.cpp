/*
 * Holds three small state machines: a UDP number query, a UDP broadcast address search and an
 * HTTP/HTTPS fetcher. The owner drives each one by calling step repeatedly and blocking as
 * declare_wait or wait tells it between steps. net_enum_string sends one text to a server over a
 * connected UDP socket and parses a number from the answer within answer_timeout. net_ip_search
 * broadcasts an empty datagram and takes the first word of any reply as an address text,
 * defaulting to 127.0.0.1. net_web_results drives a net_http_client through connect, request and
 * response, follows redirects, and stores the body either as text through a temporary file or raw
 * through a file sink. Both UDP queries go straight to DONE when their socket cannot be set up, so
 * an owner stepping them until DONE is never stuck.
 */
#include "network/system/net_arcade_misc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/client/net_http_client.h"
#include "network/system/net_logging.h"
#include "network/system/net_socket_calls.h"
#include "network/system/net_thread.h"

static const char source_path[] = "network/system/net_arcade_misc";

// ---------------------------------------------------------------------------------------------
// Enumeration query
// ---------------------------------------------------------------------------------------------

// The decimal number at the start of the answer (white space and a sign allowed); a number
// that does not fit 32 bits gives -1; no number leaves `number` as it was.
static void read_answer_number(const char *answer, int32_t *number)
{
    char *end = nullptr;
    // errno is cleared first because strtol reports overflow only through ERANGE. For example, "
    // 42abc" gives 42, "99999999999" gives -1, and "abc" keeps the old value.
    errno = 0;
    long value = strtol(answer, &end, 10);
    if (end == answer) return;
    bool fits = errno != ERANGE && value >= INT32_MIN && value <= INT32_MAX;
    *number = fits ? static_cast<int32_t>(value) : -1;
}

net_enum_string::net_enum_string(const char *server_address)
    : requested(0), socket(-1), machine(WAIT), poll_start(), request_text{}, result(-1)
{
    open_socket(server_address);
}

net_enum_string::~net_enum_string()
{
    if (socket != -1) close(socket);
}

// A socket connected to the server's port, so that only the server's answer is received.
void net_enum_string::open_socket(const char *server_address)
{
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    bool ready = socket != -1;
    if (!ready) NET_ERROR_REPORT();

    if (ready) {
        struct sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = 0;
        ready = bind(socket, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0;
        if (!ready) NET_ERROR_REPORT();
    }
    if (ready) {
        struct sockaddr_in server {};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = inet_addr(server_address);
        // Connecting also lets step_wait use send without naming a destination.
        ready = connect(socket, reinterpret_cast<struct sockaddr *>(&server), sizeof server) == 0;
        if (!ready) NET_ERROR_REPORT();
    }

    if (ready) {
        machine.status = machine.next_status = WAIT;
    } else {
        if (socket != -1) close(socket);
        socket = -1;
        // A failed setup ends in DONE at once, so get_result answers -1 and the owner's loop ends.
        machine.status = machine.next_status = DONE;
    }
    // entering is set so that the first step logs the status and declare_wait asks for an
    // immediate step.
    machine.entering = 1;
}

int net_enum_string::start(const char *text)
{
    // Nothing moves an enum query back from DONE to WAIT, so each object carries a single query.
    if (machine.status != WAIT) return 0;
    // A text longer than request_text is cut to fit, and snprintf keeps the terminating NUL.
    snprintf(request_text, sizeof request_text, "%s", text);
    requested = 1;
    return 1;
}

int net_enum_string::get_result(int32_t *out) const
{
    if (machine.status != DONE) return 0;
    *out = result;
    return 1;
}

void net_enum_string::step()
{
    // enter_next applies any requested status and tells whether this is the first step in it.
    bool entered = machine.enter_next();
    switch (machine.status) {
    case WAIT:
        step_wait(entered);
        break;
    case POLL:
        step_poll(entered);
        break;
    case DONE:
        if (entered) log_trace("ENUM STR COMES INTO STATUS DONE");
        break;
    }
}

void net_enum_string::step_wait(bool entered)
{
    if (entered) log_trace("ENUM STR COMES INTO STATUS WAIT");
    if (!requested) return;
    // The whole text goes out as one datagram, without its NUL.
    if (net_socket_calls.send(socket, request_text, strlen(request_text), 0) == -1) {
        // Ends the query without a result: an owner stepping it until DONE must not wait for
        // ever on a request that never left.
        NET_ERROR_REPORT();
        requested = 0;
        machine.request(DONE);
        return;
    }
    machine.request(POLL);
}

// The shared shape of both LAN queries: work due at once, or the answer and its time-out.
static void declare_query_wait(net_waiter &waiter, bool work_due, bool polling, int socket,
                               const net_time &poll_start, long timeout_seconds)
{
    // A status just entered or a start waiting in WAIT needs a step at once. While polling, the
    // wait ends on an answer or when timeout_seconds have passed since poll_start, whichever comes
    // first.
    if (work_due) {
        waiter.no_wait();
    } else if (polling) {
        waiter.watch(socket, POLLIN);
        waiter.wake_after(poll_start, timeout_seconds);
    }
}

void net_enum_string::declare_wait(net_waiter &waiter) const
{
    // In WAIT without a request, and in DONE, nothing is declared, so the owner's wait is left as
    // it was.
    declare_query_wait(waiter, machine.entering || (machine.status == WAIT && requested),
                       machine.status == POLL, socket, poll_start, answer_timeout);
}

void net_enum_string::step_poll(bool entered)
{
    if (entered) {
        log_trace("ENUM STR COMES INTO STATUS POLL");
        // The time-out counts from the first poll step, not from the send.
        poll_start.set_monotonic_now();
    }

    char answer[answer_size];
    memset(answer, 0, sizeof answer);
    ssize_t received = net_socket_calls.recv(socket, answer, sizeof answer, MSG_DONTWAIT);
    if (received >= 0) {
        // recv may fill the whole buffer, so the last byte is overwritten with NUL: an answer of
        // full size loses its final character.
        answer[answer_size - 1] = '\0';
        // Any datagram ends the query, even an empty one; an answer without a number leaves result
        // at -1.
        read_answer_number(answer, &result);
        machine.request(DONE);
        return;
    }
    // Nothing queued yet: stay in POLL until answer_timeout seconds have passed since poll_start,
    // then end with the result unchanged.
    if (net_call_must_wait(errno)) {
        if (net_seconds_since(poll_start) >= answer_timeout) machine.request(DONE);
        return;
    }
    // Any other receive error ends the query, such as a refusal reported on the connected socket.
    NET_ERROR_REPORT();
    machine.request(DONE);
}

// ---------------------------------------------------------------------------------------------
// IP search
// ---------------------------------------------------------------------------------------------

net_ip_search::net_ip_search() : requested(0), socket(-1), machine(WAIT), broadcast_address{}
{
    // The default answer, kept when no reply comes or setup fails.
    strcpy(result, "127.0.0.1");
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (socket == -1) {
        NET_ERROR_REPORT();
        fail_setup();
        return;
    }
    struct sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (bind(socket, reinterpret_cast<struct sockaddr *>(&any), sizeof any) == -1) {
        NET_ERROR_REPORT();
        fail_setup();
        return;
    }
    int on = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == -1) {
        NET_ERROR_REPORT();
        fail_setup();
        return;
    }
    broadcast_address.sin_family = AF_INET;
    broadcast_address.sin_port = htons(port);
    broadcast_address.sin_addr.s_addr = inet_addr("255.255.255.255");
}

// Without a socket the search can only hand out its default result.
void net_ip_search::fail_setup()
{
    if (socket != -1) close(socket);
    socket = -1;
    machine.status = machine.next_status = DONE;
    machine.entering = 1;
}

net_ip_search::~net_ip_search()
{
    if (socket != -1) close(socket);
}

int net_ip_search::start()
{
    if (machine.status != WAIT) return 0;
    requested = 1;
    return 1;
}

void net_ip_search::step()
{
    bool entered = machine.enter_next();
    switch (machine.status) {
    case WAIT:
        step_wait(entered);
        break;
    case POLL:
        step_poll(entered);
        break;
    case DONE:
        if (entered) log_trace("IP SEARCH COMES INTO STATUS DONE");
        break;
    }
}

void net_ip_search::step_wait(bool entered)
{
    if (entered) log_trace("IP SEARCH COMES INTO STATUS WAIT");
    if (!requested) return;
    // Sends an empty datagram to every host of the local network on the port. A failed send is
    // reported but still moves to POLL, which then ends by time-out with the default result.
    if (net_socket_calls.sendto(socket, "", 0, 0,
                                reinterpret_cast<const struct sockaddr *>(&broadcast_address),
                                sizeof broadcast_address) == -1) {
        NET_ERROR_REPORT();
    }
    machine.request(POLL);
    log_trace("IP SEARCH GOES OUTOF STATUS WAIT");
}

void net_ip_search::step_poll(bool entered)
{
    if (entered) {
        log_trace("IP SEARCH COMES INTO STATUS POLL");
        poll_start.set_monotonic_now();
    }
    char answer[256];
    memset(answer, 0, sizeof answer);
    // Unlike the enum query's socket, this one is not connected, so the first datagram from any
    // sender is taken as the answer.
    ssize_t n = net_socket_calls.recv(socket, answer, sizeof answer, MSG_DONTWAIT);
    if (n >= 0) {
        answer[sizeof answer - 1] = '\0';
        // A blank answer leaves the result as it was.
        sscanf(answer, "%16s", result);  // NOLINT(cert-err33-c): no field is the blank answer
        finish_poll();
        return;
    }
    if (net_call_must_wait(errno)) {
        if (net_seconds_since(poll_start) >= answer_timeout) finish_poll();
        return;
    }
    NET_ERROR_REPORT();
    finish_poll();
}

void net_ip_search::declare_wait(net_waiter &waiter) const
{
    declare_query_wait(waiter, machine.entering || (machine.status == WAIT && requested),
                       machine.status == POLL, socket, poll_start, answer_timeout);
}

void net_ip_search::finish_poll()
{
    machine.request(DONE);
    log_trace("IP SEARCH GOES OUTOF STATUS POLL");
}

int net_ip_search::get_result(char *destination, int size)
{
    if (machine.status != DONE || destination == nullptr || size < 1) return 0;
    strncpy(destination, result, static_cast<size_t>(size - 1));
    destination[size - 1] = '\0';
    // Taking the result sends the search back to WAIT.
    machine.request(WAIT);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Web results fetcher
// ---------------------------------------------------------------------------------------------

namespace {

void copy_text(char *to, const char *from, size_t size)
{
    // Copies at most size-1 bytes and always writes a NUL, so size must be at least 1.
    const size_t length = strnlen(from, size - 1);
    memcpy(to, from, length);
    to[length] = '\0';
}

}  // namespace

net_web_results::net_web_results()
    : machine(WEB_IDLE), host(), path(), file(), user_agent(), client(nullptr), pending(0),
      failed(0), https(0), port_number(port), ca_file(), body()
{}

net_web_results::~net_web_results() { drop_client(); }

int net_web_results::request(const char *new_host, const char *new_path, const char *new_file)
{
    // Refused while a fetch is pending or running. A finished fetch in WEB_DONE may be replaced.
    if (!is_idle() || new_host == nullptr || new_path == nullptr || new_file == nullptr) return 0;
    // A cut text would name another server, document or file: refuse it whole.
    if (strlen(new_host) >= sizeof host || strlen(new_path) >= sizeof path ||
        strlen(new_file) >= sizeof file) {
        log_printf("web results request refused: host, path or file longer than %zu characters",
                   sizeof host - 1);
        return 0;
    }
    copy_text(host, new_host, sizeof host);
    copy_text(path, new_path, sizeof path);
    copy_text(file, new_file, sizeof file);
    // A plain request clears any HTTPS setting left by an earlier request_https, which sets it
    // again after this call returns.
    https = 0;
    port_number = port;
    pending = 1;
    return 1;
}

int net_web_results::request_https(const char *new_host, const char *new_path,
                                   const char *new_file, const char *new_ca_file)
{
    // A null CA file becomes the empty name, the same one follow_redirect sets for a new HTTPS
    // server.
    const char *trusted = new_ca_file != nullptr ? new_ca_file : "";
    // A cut name could name another file: refuse it.
    if (strlen(trusted) >= sizeof ca_file) return 0;
    if (request(new_host, new_path, new_file) == 0) return 0;
    // ca_file is written only after request accepted the fetch, so a refused call leaves the old
    // name.
    memcpy(ca_file, trusted, strlen(trusted) + 1);
    https = 1;
    port_number = https_port;
    return 1;
}

void net_web_results::set_user_agent(const char *text)
{
    if (text == nullptr || text[0] == '\0') return;
    copy_text(user_agent, text, sizeof user_agent);
}

bool net_web_results::is_idle() const
{
    return (machine.status == WEB_IDLE || machine.status == WEB_DONE) && !pending;
}

void net_web_results::step()
{
    // advance applies a requested status; take_entry then tells whether this step is the first in
    // it.
    machine.advance();
    bool entered = machine.take_entry();
    switch (machine.status) {
    case WEB_IDLE:
    case WEB_DONE:
        step_rest(entered);
        break;
    case WEB_CONNECT:
        step_connect(entered);
        break;
    case WEB_GET:
        step_get(entered);
        break;
    }
}

void net_web_results::wait()
{
    // Returns at once when a step is due, or when no client exists (idle or finished). Otherwise
    // it blocks until the client's status changes, which is what step_connect and step_get
    // examine.
    bool work_due = machine.entering || ((machine.status == WEB_IDLE || machine.status == WEB_DONE) && pending);
    if (work_due || client == nullptr) return;
    client->wait_status_change();
}

void net_web_results::drop_client()
{
    if (client == nullptr) return;
    // The client is stopped before it is deleted, so its thread no longer writes to the body sink.
    client->stop();
    delete client;
    client = nullptr;
}

void net_web_results::step_rest(bool entered)
{
    // Entering IDLE or DONE drops the client and its connection, after success or failure alike.
    if (entered) drop_client();
    if (pending) machine.request(WEB_CONNECT);
}

void net_web_results::step_connect(bool entered)
{
    if (entered) {
        if (pending) {  // a new fetch, not a redirect of the running one
            pending = 0;
            redirects = 0;
            last_status = 0;
            raw_fetch = raw;
        }
        // failed is cleared on every connect, a redirect's included, so it reflects only the
        // fetch's last outcome.
        failed = 0;
        drop_client();
        client = new net_http_client;
        // Without TLS in this build the connection fails with its report: never plain text.
        if (https) client->set_https(ca_file);
        // A raw fetch streams the body into raw_file instead of the body buffer. raw_fetch is
        // taken once per fetch, so a change of raw only affects the next fetch.
        if (raw_fetch) {
            if (!raw_file.open(file)) {
                fail(raw_file.failure());
                return;
            }
            client->set_body_sink(&raw_file);
        }
        client->start();
        client->request_connect(host, port_number, connect_timeout, 1);
    }
    // Stays here across steps until the client reports the connect attempt done.
    if (client == nullptr || !client->is_connect_done()) return;
    if (client->is_online()) {
        log_trace("WEB CONNECT OK");
        machine.request(WEB_GET);
    } else if (client->get_outcome() == net_http_client::RESPONSE_TLS_FAILED) {
        // The session failed on the connection's first pass: not a connection that never came.
        log_trace("WEB CONNECT OK");
        fail_client();
    } else {
        log_trace("WEB CONNECT TIMED OUT");
        fail("no connection");
    }
}

void net_web_results::step_get(bool entered)
{
    // The request is sent once, on entry; later steps only watch the connection.
    if (entered && !client->send_request(path, user_agent)) {
        // Nothing asked, so nothing will come: waiting for the server's close would be for ever.
        fail("request not sent");
        return;
    }
    // The client ends the connection once the response is whole, or failed.
    if (client->is_online()) return;
    const int code = client->get_status_code();
    log_trace("GETTING %s RESULTS TO HTTP RET CODE %d", path, code);
    // Anything but a whole response (cut, timed out, too large, and the like) is reported through
    // fail_client with the client's own cause.
    if (client->get_outcome() != net_http_client::RESPONSE_WHOLE) {
        fail_client();
        return;
    }
    take_answer(code);
}

void net_web_results::take_answer(int code)
{
    last_status = code;
    // Only a 2xx status is stored. With redirects off, a 301 fails as "status 301, Location: ..."
    // and a 404 fails as "status 404".
    if (code / 100 != 2) {
        if (follow_redirect(code)) return;
        char location[256];
        char reason[sizeof location + 40];
        if (net_http_target::is_redirect(code) &&
            client->get_header("Location", location, sizeof location)) {
            snprintf(reason, sizeof reason, "status %d, Location: %s", code, location);
        } else {
            snprintf(reason, sizeof reason, "status %d", code);
        }
        fail(reason);
        return;
    }
    if (raw_fetch) {
        if (!raw_file.finish(true)) {
            fail(raw_file.failure());
            return;
        }
        log_trace("WROTE TO %s", file);
    } else if (!store_text(code)) {
        return;
    }
    machine.request(WEB_DONE);
}

// true when the fetch goes on at the redirect's target.
bool net_web_results::follow_redirect(int code)
{
    if (!follow_redirects || !net_http_target::is_redirect(code)) return false;
    char location[1024];
    net_http_target here;
    net_http_target next;
    if (!client->get_header("Location", location, sizeof location) ||
        !here.set(https != 0, host, port_number, path) || !here.follow(location, &next)) {
        return false;
    }
    char reason[sizeof location + 64];
    // With a maximum of 5, five redirects are followed and the sixth fails.
    if (redirects == max_redirects) {
        snprintf(reason, sizeof reason, "more than %d redirects", max_redirects);
    } else if (https && !next.https) {
        snprintf(reason, sizeof reason, "redirect from HTTPS to HTTP refused: %s", location);
    } else if (strlen(next.path) >= sizeof path) {
        snprintf(reason, sizeof reason, "redirect to a path longer than %zu characters",
                 sizeof path - 1);
    } else {
        log_trace("WEB REDIRECT %d TO %s", code, location);
        ++redirects;
        copy_text(host, next.host, sizeof host);
        copy_text(path, next.path, sizeof path);
        if (next.https && !https) ca_file[0] = '\0';  // the system's trust for the new server
        https = next.https ? 1 : 0;
        port_number = next.port;
        // Back to WEB_CONNECT with pending at 0, so step_connect keeps the redirect count and the
        // raw choice.
        machine.request(WEB_CONNECT);
        return true;
    }
    // true is returned after fail too, so take_answer does not report the status a second time.
    fail(reason);
    return true;
}

// Text mode: the body with CR LF line ends, whole or not at all.
bool net_web_results::store_text(int code)
{
    int size = body_capacity;
    // Any return other than code is taken as the body not fitting; the size the call left behind
    // goes into the reason.
    if (client->get_response(body, &size) != code) {
        char reason[96];
        snprintf(reason, sizeof reason, "too large: %d bytes with CR LF line ends, at most %d",
                 size, body_capacity);
        fail(reason);
        return false;
    }
    if (memchr(body, '\0', static_cast<size_t>(size)) != nullptr) {
        fail("the body holds a NUL byte, which text mode does not store");
        return false;
    }
    if (!store_body(static_cast<uint32_t>(size))) {
        fail("file not written");
        return false;
    }
    return true;
}

void net_web_results::fail_client()
{
    char cause[net_http_client::failure_capacity];
    client->get_failure(cause, sizeof cause);
    const char *what;
    switch (client->get_outcome()) {
    case net_http_client::RESPONSE_CUT: what = "response cut short"; break;
    case net_http_client::RESPONSE_TIMED_OUT: what = "no answer in time"; break;
    case net_http_client::RESPONSE_TLS_FAILED: what = nullptr; break;  // the cause says "TLS: "
    case net_http_client::RESPONSE_TOO_LARGE: what = "response too large"; break;
    case net_http_client::RESPONSE_INVALID: what = "response not readable"; break;
    case net_http_client::RESPONSE_NOT_TAKEN: what = "file not written"; break;
    case net_http_client::RESPONSE_FAILED: what = "connection failed"; break;
    default: what = "no response"; break;
    }
    // For a raw fetch, the sink's own failure replaces the client's cause, cut to 200 characters.
    if (raw_fetch && client->get_outcome() == net_http_client::RESPONSE_NOT_TAKEN)
        snprintf(cause, sizeof cause, "%.200s", raw_file.failure());
    char reason[sizeof cause + 40];
    // A TLS failure uses the cause alone, since the cause already names TLS.
    if (what == nullptr) {
        snprintf(reason, sizeof reason, "%s", cause);
    } else if (cause[0] != '\0') {
        snprintf(reason, sizeof reason, "%s (%s)", what, cause);
    } else {
        snprintf(reason, sizeof reason, "%s", what);
    }
    fail(reason);
}

void net_web_results::fail(const char *reason)
{
    log_printf("web results %s from %s not stored: %s", path, host, reason);
    // The client's thread may still hand body bytes to the sink: stopped first, then a raw
    // fetch's ".tmp" file goes; the file stays as it was.
    drop_client();
    raw_file.finish(false);
    // failed stays set until the next connect clears it, so the owner can read it in WEB_DONE.
    failed = 1;
    machine.request(WEB_DONE);
}

// true when the body replaced the file. On any failure the temporary file is removed, so that
// nothing half-written stays beside the file.
bool net_web_results::store_body(uint32_t size)
{
    char temporary[255];
    // The temporary file sits beside the target, so rename replaces it in one step on the same
    // file system.
    snprintf(temporary, sizeof temporary, "%s.tmp", file);
    // The "e" flag opens the file close-on-exec, so a program started meanwhile does not inherit
    // it.
    FILE *out = fopen64(temporary, "we");
    if (out == nullptr) {
        NET_ERROR_REPORT();
        return false;
    }
    if (size > body_capacity) size = body_capacity;
    // A body that did not all reach the file (a full disk) does not replace the last whole one.
    bool written = fwrite(body, 1, size, out) == size;
    // fclose flushes buffered data, so its failure can also mean a short write. rename runs only
    // after both the write and the close succeeded.
    bool stored = fclose(out) == 0 && written && rename(temporary, file) == 0;
    if (!stored) {
        NET_ERROR_REPORT();
        remove(temporary);  // NOLINT(cert-err33-c): gone or not, the file keeps its contents
    }
    log_trace("WROTE TO %s", file);
    return stored;
}
