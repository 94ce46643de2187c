#include "network/client/net_enum_string.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/client/net_lan_query.h"
#include "network/system/net_logging.h"
#include "network/system/net_socket_calls.h"

// Error reports keep the source path these services always printed: log readers match it.
static const char source_path[] = "network/system/net_arcade_misc";

// ---------------------------------------------------------------------------------------------
// Enumeration query
// ---------------------------------------------------------------------------------------------

// The decimal number at the start of the answer (white space and a sign allowed); a number
// that does not fit 32 bits gives -1; no number leaves `number` as it was.
static void read_answer_number(const char *answer, int32_t *number)
{
    char *end = nullptr;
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
        ready = connect(socket, reinterpret_cast<struct sockaddr *>(&server), sizeof server) == 0;
        if (!ready) NET_ERROR_REPORT();
    }

    if (ready) {
        machine.status = machine.next_status = WAIT;
    } else {
        if (socket != -1) close(socket);
        socket = -1;
        machine.status = machine.next_status = DONE;
    }
    machine.entering = 1;
}

int net_enum_string::start(const char *text)
{
    if (machine.status != WAIT) return 0;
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

void net_enum_string::declare_wait(net_waiter &waiter) const
{
    declare_query_wait(waiter, machine.entering || (machine.status == WAIT && requested),
                       machine.status == POLL, socket, poll_start, answer_timeout);
}

void net_enum_string::step_poll(bool entered)
{
    if (entered) {
        log_trace("ENUM STR COMES INTO STATUS POLL");
        poll_start.set_monotonic_now();
    }

    char answer[answer_size];
    memset(answer, 0, sizeof answer);
    ssize_t received = net_socket_calls.recv(socket, answer, sizeof answer, MSG_DONTWAIT);
    if (received >= 0) {
        answer[answer_size - 1] = '\0';
        read_answer_number(answer, &result);
        machine.request(DONE);
        return;
    }
    if (net_call_must_wait(errno)) {
        if (net_seconds_since(poll_start) >= answer_timeout) machine.request(DONE);
        return;
    }
    NET_ERROR_REPORT();
    machine.request(DONE);
}
