#include "network/client/net_ip_search.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/client/net_lan_query.h"
#include "network/system/net_logging.h"
#include "network/system/net_socket_calls.h"

// Error reports keep the source path these services always printed: log readers match it.
static const char source_path[] = "network/system/net_arcade_misc";

// ---------------------------------------------------------------------------------------------
// IP search
// ---------------------------------------------------------------------------------------------

net_ip_search::net_ip_search() : requested(0), socket(-1), machine(WAIT), broadcast_address{}
{
    // Handed out until an answer brings a word; a failed set-up below leaves it for good.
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
    // Bound to an ephemeral local port on every interface, so that the server's answer comes back
    // to this socket.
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
    // Setting entering makes the next step treat DONE as just entered, and keeps declare_wait from
    // letting the owner sleep.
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
    // True on the first step after a status change, so each handler logs and sets up its status
    // once.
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
    // A failed broadcast is reported yet still leads to POLL, which can then end by the time-out.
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
    // Non-blocking: with no datagram waiting, errno tells waiting from failure. Bytes past 255 are
    // lost, and the last byte is forced to NUL.
    ssize_t n = net_socket_calls.recv(socket, answer, sizeof answer, MSG_DONTWAIT);
    if (n >= 0) {
        answer[sizeof answer - 1] = '\0';
        // A blank answer leaves the result as it was.
        sscanf(answer, "%16s", result);  // NOLINT(cert-err33-c): no field is the blank answer
        finish_poll();
        return;
    }
    if (net_call_must_wait(errno)) {
        // Whole seconds since POLL was entered; at 20 the search gives up with the result
        // unchanged.
        if (net_seconds_since(poll_start) >= answer_timeout) finish_poll();
        return;
    }
    NET_ERROR_REPORT();
    finish_poll();
}

void net_ip_search::declare_wait(net_waiter &waiter) const
{
    // No sleep while a status is being entered or a request waits in WAIT; in POLL, sleep on the
    // socket until the answer time-out.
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
    machine.request(WAIT);
    return 1;
}
