#include "network/client/net_lan_query.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/system/net_logging.h"
#include "network/system/net_socket_calls.h"
#include "network/system/net_thread.h"
#include "network/system/net_udp_socket.h"

// Error reports keep the source path these services always printed: log readers match it.
static const char source_path[] = "network/system/net_arcade_misc";

net_lan_query::net_lan_query(const trace_lines &trace_texts, long answer_timeout_seconds)
    : lines(trace_texts), answer_timeout(answer_timeout_seconds), requested(0), socket(-1),
      machine(WAIT), poll_start(), answer_text{}
{}

net_lan_query::~net_lan_query()
{
    if (socket != -1) close(socket);
}

bool net_lan_query::open(bool broadcast, const struct sockaddr_in *peer)
{
    struct sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    socket = net_udp_open(&any, broadcast, peer);
    if (socket == -1) {
        NET_ERROR_REPORT();
        // Without a socket the query can only hand out its default result.
        machine.status = machine.next_status = DONE;
    }
    machine.entering = 1;
    return socket != -1;
}

int net_lan_query::start()
{
    if (machine.status != WAIT) return 0;
    requested = 1;
    return 1;
}

void net_lan_query::trace(const char *line) const
{
    if (line != nullptr) log_trace("%s", line);
}

net_lan_query::pass_result net_lan_query::step()
{
    bool entered = machine.enter_next();
    switch (machine.status) {
    case WAIT:
        return step_wait(entered);
    case POLL:
        return step_poll(entered);
    case DONE:
        if (entered) trace(lines.into_done);
        break;
    }
    return PASS_NOTHING;
}

net_lan_query::pass_result net_lan_query::step_wait(bool entered)
{
    if (entered) trace(lines.into_wait);
    return requested ? PASS_SEND : PASS_NOTHING;
}

void net_lan_query::sent(bool poll)
{
    if (!poll) {
        // An owner stepping the query until DONE must not wait for ever on a request that
        // never left.
        requested = 0;
        machine.request(DONE);
        return;
    }
    machine.request(POLL);
    trace(lines.out_of_wait);
}

net_lan_query::pass_result net_lan_query::step_poll(bool entered)
{
    if (entered) {
        trace(lines.into_poll);
        poll_start.set_monotonic_now();
    }
    memset(answer_text, 0, sizeof answer_text);
    ssize_t received = net_socket_calls.recv(socket, answer_text, sizeof answer_text, MSG_DONTWAIT);
    if (received >= 0) {
        answer_text[answer_size - 1] = '\0';
        finish_poll();
        return PASS_ANSWER;
    }
    if (net_call_must_wait(errno)) {
        if (net_seconds_since(poll_start) >= answer_timeout) finish_poll();
        return PASS_NOTHING;
    }
    NET_ERROR_REPORT();
    finish_poll();
    return PASS_NOTHING;
}

void net_lan_query::finish_poll()
{
    machine.request(DONE);
    trace(lines.out_of_poll);
}

void net_lan_query::declare_wait(net_waiter &waiter) const
{
    if (machine.entering || (machine.status == WAIT && requested)) {
        waiter.no_wait();
    } else if (machine.status == POLL) {
        waiter.watch(socket, POLLIN);
        waiter.wake_after(poll_start, answer_timeout);
    }
}
