#include "network/client/net_ip_search.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "network/system/net_logging.h"
#include "network/system/net_socket_calls.h"

// Error reports keep the source path these services always printed: log readers match it.
static const char source_path[] = "network/system/net_arcade_misc";

// "OUTOF" as written: log readers match these lines.
static const net_lan_query::trace_lines ip_search_trace = {
    "IP SEARCH COMES INTO STATUS WAIT",
    "IP SEARCH COMES INTO STATUS POLL",
    "IP SEARCH COMES INTO STATUS DONE",
    "IP SEARCH GOES OUTOF STATUS WAIT",
    "IP SEARCH GOES OUTOF STATUS POLL",
};

net_ip_search::net_ip_search() : query(ip_search_trace, answer_timeout), broadcast_address{}
{
    strcpy(result, "127.0.0.1");
    if (!query.open(true, nullptr)) return;
    broadcast_address.sin_family = AF_INET;
    broadcast_address.sin_port = htons(port);
    broadcast_address.sin_addr.s_addr = inet_addr("255.255.255.255");
}

int net_ip_search::start() { return query.start(); }

void net_ip_search::step()
{
    switch (query.step()) {
    case net_lan_query::PASS_SEND:
        send_broadcast();
        break;
    case net_lan_query::PASS_ANSWER:
        // A blank answer leaves the result as it was.
        sscanf(query.answer(), "%16s", result);  // NOLINT(cert-err33-c): no field is the blank answer
        break;
    case net_lan_query::PASS_NOTHING:
        break;
    }
}

// A broadcast that did not leave is reported; the search still waits out its answer time.
void net_ip_search::send_broadcast()
{
    if (net_socket_calls.sendto(query.get_socket(), "", 0, 0,
                                reinterpret_cast<const struct sockaddr *>(&broadcast_address),
                                sizeof broadcast_address) == -1) {
        NET_ERROR_REPORT();
    }
    query.sent(true);
}

void net_ip_search::declare_wait(net_waiter &waiter) const { query.declare_wait(waiter); }

int net_ip_search::get_result(char *destination, int size)
{
    if (query.get_status() != DONE || destination == nullptr || size < 1) return 0;
    strncpy(destination, result, static_cast<size_t>(size - 1));
    destination[size - 1] = '\0';
    query.restart();
    return 1;
}
