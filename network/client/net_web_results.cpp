#include "network/client/net_web_results.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "network/client/net_http_client.h"
#include "network/system/net_file_replace.h"
#include "network/system/net_logging.h"
#include "network/system/net_text.h"

// Error reports keep the source path these services always printed: log readers match it.
static const char source_path[] = "network/system/net_arcade_misc";

// ---------------------------------------------------------------------------------------------
// Web results fetcher
// ---------------------------------------------------------------------------------------------

net_web_results::net_web_results()
    : machine(WEB_IDLE), host(), path(), file(), user_agent(), client(nullptr), pending(0),
      failed(0), https(0), port_number(port), ca_file(), body()
{}

net_web_results::~net_web_results() { drop_client(); }

int net_web_results::request(const char *new_host, const char *new_path, const char *new_file)
{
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
    https = 0;
    port_number = port;
    pending = 1;
    return 1;
}

int net_web_results::request_https(const char *new_host, const char *new_path,
                                   const char *new_file, const char *new_ca_file)
{
    const char *trusted = new_ca_file != nullptr ? new_ca_file : "";
    // A cut name could name another file: refuse it.
    if (strlen(trusted) >= sizeof ca_file) return 0;
    if (request(new_host, new_path, new_file) == 0) return 0;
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
    bool work_due = machine.entering || ((machine.status == WEB_IDLE || machine.status == WEB_DONE) && pending);
    if (work_due || client == nullptr) return;
    client->wait_status_change();
}

void net_web_results::drop_client()
{
    if (client == nullptr) return;
    client->stop();
    delete client;
    client = nullptr;
}

void net_web_results::step_rest(bool entered)
{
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
        failed = 0;
        drop_client();
        client = new net_http_client;
        // Without TLS in this build the connection fails with its report: never plain text.
        if (https) client->set_https(ca_file);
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
    if (entered && !client->send_request(path, user_agent)) {
        // Nothing asked, so nothing will come: waiting for the server's close would be for ever.
        fail("request not sent");
        return;
    }
    // The client ends the connection once the response is whole, or failed.
    if (client->is_online()) return;
    const int code = client->get_status_code();
    log_trace("GETTING %s RESULTS TO HTTP RET CODE %d", path, code);
    if (client->get_outcome() != net_http_client::RESPONSE_WHOLE) {
        fail_client();
        return;
    }
    take_answer(code);
}

void net_web_results::take_answer(int code)
{
    last_status = code;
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

// true when the fetch goes on at the redirect's target, or failed by the redirect rule.
bool net_web_results::follow_redirect(int code)
{
    if (!follow_redirects || !net_http_target::is_redirect(code)) return false;
    char location[1024];
    net_http_target here;
    net_http_target next;
    if (!client->get_header("Location", location, sizeof location) ||
        !here.set(https != 0, host, port_number, path)) {
        return false;
    }
    const size_t path_room = sizeof path - 1;
    const net_http_target::redirect_verdict verdict =
        here.redirect(location, redirects, path_room, &next);
    if (verdict == net_http_target::REDIRECT_UNREADABLE) return false;
    if (verdict != net_http_target::REDIRECT_FOLLOW) {
        char reason[sizeof location + 64];
        net_http_target::describe_redirect(verdict, location, path_room, reason, sizeof reason);
        fail(reason);
        return true;
    }
    log_trace("WEB REDIRECT %d TO %s", code, location);
    ++redirects;
    copy_text(host, next.host, sizeof host);
    copy_text(path, next.path, sizeof path);
    if (next.https && !https) ca_file[0] = '\0';  // the system's trust for the new server
    https = next.https ? 1 : 0;
    port_number = next.port;
    machine.request(WEB_CONNECT);
    return true;
}

// Text mode: the body with CR LF line ends, whole or not at all.
bool net_web_results::store_text(int code)
{
    int size = body_capacity;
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
    const int outcome = client->get_outcome();
    char cause[net_http_client::failure_capacity];
    client->get_failure(cause, sizeof cause);
    if (raw_fetch && outcome == net_http_client::RESPONSE_NOT_TAKEN)
        snprintf(cause, sizeof cause, "%.200s", raw_file.failure());
    char reason[sizeof cause + 40];
    net_http_client::describe_outcome(outcome, client->get_stop_point(), cause,
                                      net_http_client::VOICE_LOG, host, port_number, reason,
                                      sizeof reason);
    fail(reason);
}

void net_web_results::fail(const char *reason)
{
    log_printf("web results %s from %s not stored: %s", path, host, reason);
    // The client's thread may still hand body bytes to the sink: stopped first, then a raw
    // fetch's ".tmp" file goes; the file stays as it was.
    drop_client();
    raw_file.finish(false);
    failed = 1;
    machine.request(WEB_DONE);
}

// true when the body replaced the file. The temporary file is new to this store: whatever
// already has its name (a file of the user's, a link) is left as it is and nothing is stored.
// On any failure the temporary file is removed, so that nothing half-written stays beside the
// file.
bool net_web_results::store_body(uint32_t size)
{
    char temporary[255];
    snprintf(temporary, sizeof temporary, "%s.tmp", file);
    if (size > body_capacity) size = body_capacity;
    net_file_replace text_file;
    // A body that did not all reach the disk (a full disk) does not replace the last whole one.
    const bool stored = text_file.create_named(file, temporary, 0666) &&
                        text_file.write(body, size) && text_file.commit();
    if (!stored) {
        text_file.report_failure(source_path, __LINE__);
        // The report gives only the errno's text: this one needs the name too.
        if (text_file.error() == EEXIST) log_printf("%s", text_file.failure());
    }
    log_trace("WROTE TO %s", file);
    return stored;
}
