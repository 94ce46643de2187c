#include "network/client/net_enum_string.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/system/net_logging.h"
#include "network/system/net_socket_calls.h"

// Error reports keep the source path these services always printed: log readers match it.
static const char source_path[] = "network/system/net_arcade_misc";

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

static const net_lan_query::trace_lines enum_trace = {
    "ENUM STR COMES INTO STATUS WAIT",
    "ENUM STR COMES INTO STATUS POLL",
    "ENUM STR COMES INTO STATUS DONE",
    nullptr,
    nullptr,
};

// A socket connected to the server's port, so that only the server's answer is received.
net_enum_string::net_enum_string(const char *server_address)
    : query(enum_trace, answer_timeout), request_text{}, result(-1)
{
    struct sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = inet_addr(server_address);
    query.open(false, &server);
}

int net_enum_string::start(const char *text)
{
    if (query.get_status() != WAIT) return 0;
    snprintf(request_text, sizeof request_text, "%s", text);
    return query.start();
}

int net_enum_string::get_result(int32_t *out) const
{
    if (query.get_status() != DONE) return 0;
    *out = result;
    return 1;
}

void net_enum_string::step()
{
    switch (query.step()) {
    case net_lan_query::PASS_SEND:
        send_request();
        break;
    case net_lan_query::PASS_ANSWER:
        read_answer_number(query.answer(), &result);
        break;
    case net_lan_query::PASS_NOTHING:
        break;
    }
}

void net_enum_string::send_request()
{
    bool sent = net_socket_calls.send(query.get_socket(), request_text, strlen(request_text), 0) != -1;
    if (!sent) NET_ERROR_REPORT();
    query.sent(sent);  // a request that never left ends the query without a result
}

void net_enum_string::declare_wait(net_waiter &waiter) const { query.declare_wait(waiter); }
